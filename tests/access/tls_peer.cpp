/*
 * Drives an in-process OpenSSL client and a TlsSession server over one non-blocking socket pair
 * from a single thread. Each loop calls whichever side can progress. When neither moves, it polls
 * both sockets for the readiness each last asked for, at most 20 ms at a time, giving up after 10
 * seconds. handshake runs both handshakes in turn until the server's ends. server_to_client and
 * client_to_server wrap each side's write and read as Step values and share the transfer loop. The
 * client context trusts and presents certificates only as ClientOptions asks.
 */
#include "tls_peer.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <stdexcept>

namespace kelvane::access::testing {

namespace {

// A safety bound against a hung test, far beyond what any step takes.
constexpr auto kGiveUpAfter = std::chrono::seconds(10);
// Each poll waits at most this long, so a side whose readiness was misjudged is retried soon.
constexpr int kPollMs = 20;

// Any status other than WantWrite, including Done and Failed, waits for readability.
short events_for(TlsIo::Status status) { return status == TlsIo::Status::WantWrite ? POLLOUT : POLLIN; }

short client_events(SSL* ssl, int result) {
  return SSL_get_error(ssl, result) == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN;
}

// A negative client_fd polls only the server's socket. The poll result is ignored because the
// caller retries both sides either way.
void wait_both(int server_fd, short server_events, int client_fd, short client_events) {
  pollfd fds[2] = {{server_fd, server_events, 0}, {client_fd, client_events, 0}};
  ::poll(fds, client_fd >= 0 ? 2 : 1, kPollMs);
}

// What one side's call did: bytes moved, else the readiness it waits for.
struct Step {
  std::size_t bytes = 0;
  short wait = POLLIN;
  bool stop = false;
};

Step client_step(SSL* ssl, int result) {
  // A positive result is a byte count; otherwise only WANT_READ and WANT_WRITE keep going, and any
  // other error stops the loop.
  if (result > 0) return Step{static_cast<std::size_t>(result), POLLIN, false};
  const int error = SSL_get_error(ssl, result);
  // Clears the thread's OpenSSL error queue so the client's errors don't stay queued for the next
  // OpenSSL call on this thread.
  ERR_clear_error();
  return Step{0, error == SSL_ERROR_WANT_WRITE ? short{POLLOUT} : short{POLLIN},
              error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE};
}

// Sends `total` bytes with `send` (from an offset) and collects them with `receive`,
// polling both sockets whenever neither side can go on.
template <typename Send, typename Receive>
std::vector<std::uint8_t> transfer(std::size_t total, Send send, Receive receive, int sender_fd,
                                   int receiver_fd) {
  const auto give_up = std::chrono::steady_clock::now() + kGiveUpAfter;
  std::vector<std::uint8_t> received;
  std::size_t sent = 0;
  std::uint8_t buffer[4096];
  // Ends when every byte has arrived, either side stops, or the time limit passes; the caller
  // compares what came back with what was sent.
  while (received.size() < total && std::chrono::steady_clock::now() < give_up) {
    short send_wait = POLLIN;
    // Once all bytes are sent, the sender is not called again and its wait falls back to POLLIN.
    if (sent < total) {
      const Step step = send(sent);
      if (step.stop) break;
      sent += step.bytes;
      send_wait = step.wait;
    }
    const Step step = receive(std::span(buffer));
    if (step.stop) break;
    if (step.bytes > 0) {
      received.insert(received.end(), buffer, buffer + step.bytes);
      // After progress the loop retries at once without polling, since more decrypted data may
      // already be held inside TLS.
      continue;
    }
    wait_both(sender_fd, send_wait, receiver_fd, step.wait);
  }
  return received;
}

}  // namespace

bool wait_for(int fd, short events, int ms) {
  pollfd p{fd, events, 0};
  return ::poll(&p, 1, ms) == 1 && (p.revents & events) != 0;
}

TlsPeer::TlsPeer(const ClientOptions& options) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0) {
    throw std::runtime_error("socketpair failed");
  }
  server_.reset(fds[0]);
  client_.reset(fds[1]);
  // max_version is set only by tests of older protocols. Minimum 0 and security level 0 let the
  // client offer versions and suites that default settings would refuse.
  ctx_ = SSL_CTX_new(TLS_client_method());
  if (options.max_version != 0) {
    SSL_CTX_set_max_proto_version(ctx_, options.max_version);
    SSL_CTX_set_min_proto_version(ctx_, 0);
    SSL_CTX_set_cipher_list(ctx_, "DEFAULT:@SECLEVEL=0");
  }
  if (options.trusted_ca != nullptr) {
    X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx_), options.trusted_ca->cert());
    // The client verifies only when given a trusted CA; without one, the handshake proceeds
    // whatever the server sends.
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
  }
  if (options.certificate != nullptr) {
    SSL_CTX_use_certificate(ctx_, options.certificate->cert());
    SSL_CTX_use_PrivateKey(ctx_, options.certificate->key());
  }
  ssl_ = SSL_new(ctx_);
  SSL_set_fd(ssl_, client_.get());
  // The host name is checked only when verification is on.
  SSL_set1_host(ssl_, "localhost");
  SSL_set_connect_state(ssl_);
}

TlsPeer::~TlsPeer() {
  SSL_free(ssl_);
  SSL_CTX_free(ctx_);
}

TlsIo TlsPeer::handshake(TlsSession& server) {
  const auto give_up = std::chrono::steady_clock::now() + kGiveUpAfter;
  TlsIo result;
  short client_wait = POLLIN;
  // With the client socket closed, only the server side is driven.
  bool client_running = client_.valid();
  while (std::chrono::steady_clock::now() < give_up) {
    if (client_running) {
      const int r = SSL_do_handshake(ssl_);
      // The client keeps running only while it wants I/O; once it succeeds or fails, only the
      // server is driven.
      client_running = r < 0 && (SSL_get_error(ssl_, r) == SSL_ERROR_WANT_READ ||
                                 SSL_get_error(ssl_, r) == SSL_ERROR_WANT_WRITE);
      if (client_running) client_wait = client_events(ssl_, r);
      ERR_clear_error();
    }
    result = server.handshake();
    // Stops on the server's outcome; WantRead or WantWrite polls for what the server needs.
    if (result.status == TlsIo::Status::Done || result.status == TlsIo::Status::Failed) break;
    wait_both(server_.get(), events_for(result.status), client_running ? client_.get() : -1, client_wait);
  }
  // With TLS 1.2 the server's Finished comes last: let the client read it.
  while (result.status == TlsIo::Status::Done && client_running &&
         std::chrono::steady_clock::now() < give_up) {
    // Here the client wants only to read; this loop reads until its handshake is done.
    const int r = SSL_do_handshake(ssl_);
    client_running = r < 0 && SSL_get_error(ssl_, r) == SSL_ERROR_WANT_READ;
    ERR_clear_error();
    if (client_running) wait_both(client_.get(), POLLIN, -1, 0);
  }
  return result;
}

std::vector<std::uint8_t> TlsPeer::server_to_client(TlsSession& server,
                                                    const std::vector<std::uint8_t>& bytes) {
  const auto send = [&](std::size_t offset) {
    const TlsIo w = server.write(std::span(bytes).subspan(offset));
    // Bytes count only when the write is Done; otherwise the status gives the readiness to wait
    // for.
    return Step{w.status == TlsIo::Status::Done ? w.bytes : 0, events_for(w.status),
                w.status == TlsIo::Status::Failed};
  };
  const auto receive = [&](std::span<std::uint8_t> buffer) {
    return client_step(ssl_, SSL_read(ssl_, buffer.data(), static_cast<int>(buffer.size())));
  };
  return transfer(bytes.size(), send, receive, server_.get(), client_.get());
}

std::vector<std::uint8_t> TlsPeer::client_to_server(TlsSession& server,
                                                    const std::vector<std::uint8_t>& bytes) {
  const auto send = [&](std::size_t offset) {
    return client_step(ssl_, SSL_write(ssl_, bytes.data() + offset, static_cast<int>(bytes.size() - offset)));
  };
  const auto receive = [&](std::span<std::uint8_t> buffer) {
    const TlsIo r = server.read(buffer);
    // Closed also stops the receive, since no more data can arrive.
    return Step{r.status == TlsIo::Status::Done ? r.bytes : 0, events_for(r.status),
                r.status == TlsIo::Status::Failed || r.status == TlsIo::Status::Closed};
  };
  return transfer(bytes.size(), send, receive, client_.get(), server_.get());
}

std::vector<std::uint8_t> TlsPeer::server_certificate() const {
  // Empty when the handshake gave the client no peer certificate.
  X509* cert = SSL_get0_peer_certificate(ssl_);
  if (cert == nullptr) return {};
  const int length = i2d_X509(cert, nullptr);
  std::vector<std::uint8_t> der(static_cast<std::size_t>(length));
  unsigned char* cursor = der.data();
  i2d_X509(cert, &cursor);
  return der;
}

}  // namespace kelvane::access::testing
