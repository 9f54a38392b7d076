// wss:// on the running daemon: certificates made here with the openssl command, an
// independent TLS WebSocket client (Boost.Beast), client certificates, reloads on SIGHUP
// and clients that never finish their handshake.
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "e2e/support/admin_scrape.hpp"
#include "e2e/support/cert_dir.hpp"
#include "e2e/support/daemon_process.hpp"

namespace kelvane::e2e {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using WssStream = beast::websocket::stream<asio::ssl::stream<tcp::socket>>;

// The certificate in a PEM file.
std::shared_ptr<X509> read_certificate(const std::string& path) {
  FILE* file = std::fopen(path.c_str(), "r");
  if (file == nullptr) return nullptr;
  X509* cert = PEM_read_X509(file, nullptr, nullptr, nullptr);
  std::fclose(file);
  return {cert, X509_free};
}

// A TLS WebSocket client (certificates of the server are not verified: the tests compare
// the one presented with the file instead).
class WssClient {
 public:
  explicit WssClient(std::uint16_t port, const std::string& cert = {}, const std::string& key = {})
      : tls_(asio::ssl::context::tls_client), ws_(io_, tls_) {
    // The session exists already: it is configured directly.
    SSL* ssl = ws_.next_layer().native_handle();
    SSL_set_verify(ssl, SSL_VERIFY_NONE, nullptr);
    if (!cert.empty()) {
      (void)SSL_use_certificate_chain_file(ssl, cert.c_str());
      (void)SSL_use_PrivateKey_file(ssl, key.c_str(), SSL_FILETYPE_PEM);
    }
    beast::get_lowest_layer(ws_).connect(tcp::endpoint(asio::ip::address_v4::loopback(), port),
                                         connect_error_);
  }

  // The TLS handshake; the error, if any.
  beast::error_code tls_handshake() {
    beast::error_code error = connect_error_;
    if (!error) ws_.next_layer().handshake(asio::ssl::stream_base::client, error);
    return error;
  }

  // TLS handshake and upgrade; the HTTP status of the answer (0: no answer).
  unsigned upgrade(const std::string& target, const std::string& authorization = {}) {
    if (tls_handshake()) return 0;
    ws_.set_option(
        beast::websocket::stream_base::decorator([authorization](beast::websocket::request_type& request) {
          if (!authorization.empty()) request.set(http::field::authorization, authorization);
        }));
    beast::websocket::response_type response;
    beast::error_code error;
    ws_.handshake(response, "localhost", target, error);
    return error ? 0 : response.result_int();
  }

  // TLS handshake and an upgrade request the server is expected to refuse; the HTTP
  // status of its answer (0: no answer).
  unsigned refused_upgrade(const std::string& target, const std::string& authorization = {}) {
    if (tls_handshake()) return 0;
    http::request<http::empty_body> request(http::verb::get, target, 11);
    request.set(http::field::host, "localhost");
    request.set(http::field::upgrade, "websocket");
    request.set(http::field::connection, "Upgrade");
    request.set(http::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ==");
    request.set(http::field::sec_websocket_version, "13");
    if (!authorization.empty()) request.set(http::field::authorization, authorization);
    beast::error_code error;
    http::write(ws_.next_layer(), request, error);
    beast::flat_buffer buffer;
    http::response<http::string_body> response;
    if (!error) http::read(ws_.next_layer(), buffer, response, error);
    return error ? 0 : response.result_int();
  }

  // The server's certificate equals the one in the file.
  bool server_presented(const std::string& pem_path) {
    const std::shared_ptr<X509> expected = read_certificate(pem_path);
    X509* seen = SSL_get1_peer_certificate(ws_.next_layer().native_handle());
    const bool same = expected && seen != nullptr && X509_cmp(seen, expected.get()) == 0;
    X509_free(seen);
    return same;
  }

  // Sends a Ping and a text, and returns the pong payload and the next text message.
  std::pair<std::string, std::string> ping_then(const std::string& text) {
    std::string pong;
    ws_.control_callback([&pong](beast::websocket::frame_type kind, beast::string_view payload) {
      if (kind == beast::websocket::frame_type::pong) pong = std::string(payload);
    });
    beast::error_code error;
    ws_.ping("probe", error);
    if (!error) ws_.write(asio::buffer(text), error);
    beast::flat_buffer buffer;
    if (!error) ws_.read(buffer, error);
    return {pong, error ? "read failed: " + error.message() : beast::buffers_to_string(buffer.data())};
  }

 private:
  asio::io_context io_;
  asio::ssl::context tls_;
  WssStream ws_;
  beast::error_code connect_error_;
};

// A TLS 1.2 client straight on OpenSSL over a blocking socket, for what the Beast
// stream does not offer: renegotiating an established session.
class RenegotiatingClient {
 public:
  explicit RenegotiatingClient(const std::string& address)
      : fd_(connect_tcp(address)), ctx_(SSL_CTX_new(TLS_client_method()), SSL_CTX_free) {
    SSL_CTX_set_max_proto_version(ctx_.get(), TLS1_2_VERSION);
    SSL_CTX_set_verify(ctx_.get(), SSL_VERIFY_NONE, nullptr);
    ssl_.reset(SSL_new(ctx_.get()));
    const timeval wait{10, 0};
    (void)::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    if (fd_ >= 0) SSL_set_fd(ssl_.get(), fd_);
  }
  ~RenegotiatingClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  RenegotiatingClient(const RenegotiatingClient&) = delete;
  RenegotiatingClient& operator=(const RenegotiatingClient&) = delete;

  bool handshake() {
    return fd_ >= 0 && SSL_connect(ssl_.get()) == 1 && SSL_version(ssl_.get()) == TLS1_2_VERSION;
  }

  // Sends an upgrade request; the status line of the answer.
  std::string upgrade() {
    constexpr std::string_view kRequest =
        "GET / HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    if (SSL_write(ssl_.get(), kRequest.data(), static_cast<int>(kRequest.size())) <= 0) return "write failed";
    std::string answer;
    char buffer[512];
    while (answer.find("\r\n\r\n") == std::string::npos) {
      const int n = SSL_read(ssl_.get(), buffer, sizeof buffer);
      if (n <= 0) return "read failed";
      answer.append(buffer, static_cast<std::size_t>(n));
    }
    return answer.substr(0, answer.find("\r\n"));
  }

  // Asks for a new handshake; true when the server took it up (it must not).
  bool renegotiate() { return SSL_renegotiate(ssl_.get()) == 1 && SSL_do_handshake(ssl_.get()) == 1; }

  [[nodiscard]] int fd() const { return fd_; }

 private:
  int fd_;
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx_;
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl_{nullptr, SSL_free};
};

// Anyone may connect; only bob may read Secret, so subscribing to it gets an answer.
constexpr std::string_view kSecretForBob = "acl:\n  Secret:\n    read: \"bob\"\ntopics:\n  - name: Secret\n";
constexpr std::string_view kSubscribeSecret = R"({"op":"subscribe","topic":"Secret"})";
constexpr std::string_view kDeniedSecret =
    R"({"op":"error","code":403,"topic":"Secret","reason":"acl-deny-read"})";

class TlsDaemon : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(certs_.self_signed("server"));
    ASSERT_TRUE(certs_.self_signed("ca"));
    ASSERT_TRUE(certs_.issued("client", "ca"));
  }

  void start(const std::string& body, bool mtls = false) {
    std::string text = "tls:\n  enabled: true\n  cert_file: " + certs_.file("server.pem") +
                       "\n  key_file: " + certs_.file("server.key") + "\n";
    if (mtls) text += "  client_ca_file: " + certs_.file("ca.pem") + "\n";
    config_.emplace(text + body);
    daemon_.emplace(DaemonProcess::start_listening({"--config", config_->path()}));
    ASSERT_TRUE(daemon_->running()) << daemon_->stderr_text();
  }

  // Lines up to "running on" are read by the start.
  bool logged_at_start(std::string_view line) {
    return daemon_->stderr_text().find(std::string(kLogPrefix) + std::string(line) + "\n") !=
           std::string::npos;
  }
  bool logged(std::string_view line) {
    return daemon_->wait_for_stderr_line(line, 10s).value_or("") ==
           std::string(kLogPrefix) + std::string(line);
  }
  // The next line that starts with prefix, without the log prefix.
  std::string line_starting(std::string_view prefix) {
    const auto line = daemon_->wait_for_stderr_line(prefix, 10s).value_or("");
    return line.substr(std::min(line.size(), kLogPrefix.size()));
  }

  std::uint16_t port() { return daemon_->port(); }

  CertDir certs_;
  std::optional<TempFile> config_;
  std::optional<DaemonProcess> daemon_;
};

TEST_F(TlsDaemon, WssUpgradePingAndAccessErrors) {
  // alice may read Chat and write nothing; Secret is bob's.
  start(
      "auth:\n  mode: bearer\n  bearer_token: tok-alice\n  bearer_subject: alice\nacl:\n  Chat:\n    read: "
      "\"alice\"\n"
      "    write: \"\"\n  Secret:\n    read: \"bob\"\ntopics:\n  - name: Chat\n  - name: Secret\n");
  EXPECT_TRUE(logged_at_start("TLS active (cert=" + certs_.file("server.pem") + ", mtls=false)"));
  {
    WssClient client(port());
    EXPECT_EQ(client.refused_upgrade("/", "Bearer wrong"), 401U);
  }
  WssClient client(port());
  ASSERT_EQ(client.upgrade("/", "Bearer tok-alice"), 101U);
  EXPECT_TRUE(client.server_presented(certs_.file("server.pem")));
  EXPECT_EQ(client.ping_then(std::string(kSubscribeSecret)),
            std::pair(std::string("probe"), std::string(kDeniedSecret)));
  EXPECT_TRUE(logged("acl-deny conn=2 subject=alice read Secret"));
  EXPECT_EQ(client.ping_then(R"({"op":"publish","topic":"Chat","data":"hi"})").second,
            R"({"op":"error","code":403,"topic":"Chat","reason":"acl-deny-write"})");
  EXPECT_TRUE(logged("acl-deny conn=2 subject=alice write Chat"));
}

TEST_F(TlsDaemon, ClientCertificateIsTheSubjectOfAccessDecisions) {
  const std::string subject = certs_.mtls_subject("client");
  ASSERT_EQ(subject.size(), 5U + 64U);
  start("auth:\n  mode: mtls\nacl:\n  Chat:\n    read: \"" + subject +
            "\"\n  Secret:\n    read: \"bob\"\ntopics:\n  - name: Chat\n  - name: Secret\n",
        true);
  EXPECT_TRUE(logged_at_start("TLS active (cert=" + certs_.file("server.pem") + ", mtls=true)"));

  WssClient client(port(), certs_.file("client.pem"), certs_.file("client.key"));
  ASSERT_EQ(client.upgrade("/topics/chat"), 101U);
  EXPECT_EQ(client.ping_then(std::string(kSubscribeSecret)).second, kDeniedSecret);
  EXPECT_TRUE(logged("acl-deny conn=1 subject=" + subject + " read Secret"));

  // The same certificate proves the same subject on the next connection.
  WssClient again(port(), certs_.file("client.pem"), certs_.file("client.key"));
  EXPECT_EQ(again.refused_upgrade("/topics/secret"), 403U);
  EXPECT_TRUE(logged("acl reject conn=2 subject=" + subject + " topic=Secret"));

  // Without a certificate the handshake fails, with one line.
  WssClient anonymous(port());
  EXPECT_EQ(anonymous.upgrade("/topics/chat"), 0U);
  EXPECT_EQ(line_starting("tls handshake err conn=3: ").rfind("tls handshake err conn=3: ", 0), 0U);
}

TEST_F(TlsDaemon, SighupServesTheNewCertificateAndKeepsTheOldOneWhenBroken) {
  start(std::string(kSecretForBob));
  WssClient open(port());
  ASSERT_EQ(open.upgrade("/"), 101U);
  ASSERT_TRUE(open.server_presented(certs_.file("server.pem")));

  ASSERT_TRUE(certs_.self_signed("renewed"));
  std::filesystem::copy_file(certs_.file("renewed.pem"), certs_.file("server.pem"),
                             std::filesystem::copy_options::overwrite_existing);
  std::filesystem::copy_file(certs_.file("renewed.key"), certs_.file("server.key"),
                             std::filesystem::copy_options::overwrite_existing);
  daemon_->send_signal(SIGHUP);
  EXPECT_TRUE(logged("SIGHUP TLS-cert reloaded"));
  {
    WssClient fresh(port());
    ASSERT_EQ(fresh.upgrade("/"), 101U);
    EXPECT_TRUE(fresh.server_presented(certs_.file("renewed.pem")));
  }
  // The connection made before the reload goes on with its session.
  EXPECT_EQ(open.ping_then(std::string(kSubscribeSecret)),
            std::pair(std::string("probe"), std::string(kDeniedSecret)));

  std::ofstream(certs_.file("server.pem"), std::ios::trunc) << "-----BEGIN CERTIFICATE-----\nbroken\n";
  daemon_->send_signal(SIGHUP);
  const std::string failed = line_starting("SIGHUP TLS-cert reload FAILED: ");
  EXPECT_TRUE(failed.ends_with(" (keeping old cert)")) << failed;
  WssClient after(port());
  ASSERT_EQ(after.upgrade("/"), 101U);
  EXPECT_TRUE(after.server_presented(certs_.file("renewed.pem")));
}

// Reads until the peer ends the connection; false when it stays open past the wait.
bool closed_by_peer(int fd) {
  const timeval wait{15, 0};
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  char buffer[256];
  for (;;) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n == 0) return true;
    if (n < 0) return errno == ECONNRESET;
  }
}

// A whole ClientHello of a fresh OpenSSL client, as it would go on the wire.
std::string client_hello() {
  const std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  const std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), SSL_free);
  BIO* out = BIO_new(BIO_s_mem());
  SSL_set_bio(ssl.get(), BIO_new(BIO_s_mem()), out);
  SSL_set_connect_state(ssl.get());
  (void)SSL_do_handshake(ssl.get());  // wants the server's answer
  char* bytes = nullptr;
  const long length = BIO_get_mem_data(out, &bytes);
  return length > 0 ? std::string(bytes, static_cast<std::size_t>(length)) : std::string();
}

TEST_F(TlsDaemon, StalledAndGarbageHandshakesHoldUpNoOne) {
  start("metrics:\n  enabled: true\n  address: \"127.0.0.1:0\"\n" + std::string(kSecretForBob));
  const std::string admin = admin_address(daemon_->stderr_text());
  ASSERT_FALSE(admin.empty()) << daemon_->stderr_text();
  constexpr int kStalled = 100;
  // Half send the header of a record they never complete; the others a whole hello, after
  // which they leave the server waiting for the rest of their handshake.
  constexpr std::string_view kRecordHeader("\x16\x03\x01\x02\x00", 5);
  const std::string hello = client_hello();
  ASSERT_GT(hello.size(), 100U);
  std::vector<int> stalled;
  for (int i = 0; i < kStalled; ++i) {
    stalled.push_back(connect_tcp(daemon_->address()));
    ASSERT_GE(stalled.back(), 0);
    const std::string_view first = i % 2 == 0 ? kRecordHeader : std::string_view(hello);
    ASSERT_EQ(::send(stalled.back(), first.data(), first.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(first.size()));
  }
  const int garbage = connect_tcp(daemon_->address());
  ASSERT_GE(garbage, 0);
  constexpr std::string_view kPlainRequest = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_GT(::send(garbage, kPlainRequest.data(), kPlainRequest.size(), MSG_NOSIGNAL), 0);
  EXPECT_TRUE(closed_by_peer(garbage));
  ::close(garbage);
  EXPECT_EQ(line_starting("tls handshake err conn=").rfind("tls handshake err conn=101: ", 0), 0U);

  // Served while every stalled handshake is still waiting.
  WssClient served(port());
  ASSERT_EQ(served.upgrade("/"), 101U);
  EXPECT_EQ(served.ping_then(std::string(kSubscribeSecret)),
            std::pair(std::string("probe"), std::string(kDeniedSecret)));

  std::vector<bool> reported(kStalled + 1, false);
  for (int i = 0; i < kStalled; ++i) {
    const std::string line = line_starting("tls handshake err conn=");
    constexpr std::string_view kTail = ": Resource temporarily unavailable (os error 11)";
    ASSERT_TRUE(line.ends_with(kTail)) << line;
    const int id = std::stoi(line.substr(std::string_view("tls handshake err conn=").size()));
    ASSERT_TRUE(id >= 1 && id <= kStalled) << line;
    EXPECT_FALSE(reported[id]) << line;
    reported[id] = true;
  }
  for (const int fd : stalled) {
    EXPECT_TRUE(closed_by_peer(fd));
    ::close(fd);
  }
  // One error per failed handshake, and the served client's denied subscription.
  EXPECT_TRUE(metrics_show(admin, "kelvane_ws_errors_total " + std::to_string(kStalled + 2)));
}

// A client that asks for a second handshake, before or after its upgrade, is refused
// and cut off with one line and one error, like a failed first handshake.
TEST_F(TlsDaemon, RenegotiationEndsTheConnectionWithOneLine) {
  start("metrics:\n  enabled: true\n  address: \"127.0.0.1:0\"\n" + std::string(kSecretForBob));
  const std::string admin = admin_address(daemon_->stderr_text());
  ASSERT_FALSE(admin.empty()) << daemon_->stderr_text();
  for (const bool upgraded : {false, true}) {
    SCOPED_TRACE(upgraded ? "after the upgrade" : "before the upgrade");
    const std::string id = upgraded ? "2" : "1";
    RenegotiatingClient client(daemon_->address());
    ASSERT_TRUE(client.handshake());
    if (upgraded) {
      ASSERT_EQ(client.upgrade(), "HTTP/1.1 101 Switching Protocols");
    }
    EXPECT_FALSE(client.renegotiate());
    EXPECT_TRUE(closed_by_peer(client.fd()));
    EXPECT_EQ(line_starting(""), "tls err conn=" + id + ": tls renegotiation refused");
    EXPECT_TRUE(metrics_show(admin, "kelvane_ws_errors_total " + id));
    EXPECT_TRUE(metrics_show(admin, "kelvane_ws_connections_active 0"));
  }
  // Nothing else was said about them: the next line is the next connection's.
  WssClient after(port());
  ASSERT_EQ(after.upgrade("/"), 101U);
  EXPECT_EQ(after.ping_then(std::string(kSubscribeSecret)).second, kDeniedSecret);
  EXPECT_EQ(line_starting(""), "acl-deny conn=3 subject=anonymous read Secret");
  EXPECT_TRUE(metrics_show(admin, "kelvane_ws_errors_total 3"));
}

}  // namespace
}  // namespace kelvane::e2e
