/*
 * Opens WebSocket client connections for load tests, over plain TCP or TLS, and reads and writes
 * frames on them. resolve turns a numeric "host:port" into a socket address. open_websocket and
 * ClientStream::open connect and send the HTTP upgrade request, accepting only a 101 answer whose
 * Sec-WebSocket-Accept matches the random key; ClientStream then switches the socket to
 * non-blocking. From then on, read returns 0 when nothing is ready, while write_all waits until
 * every byte is out. masked_text_frame and send_close build client frames, and FrameCounter
 * follows frame boundaries in the received bytes, however they are split across reads.
 */
#include "ws_client.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>

#include "access/aes_gcm_provider.hpp"
#include "common/encoding.hpp"
#include "common/os_error.hpp"

namespace kelvane::load {

namespace {

// The fixed GUID that RFC 6455 appends to the client's key before hashing it for
// Sec-WebSocket-Accept.
constexpr std::string_view kAcceptGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
// Sixteen random bytes, which base64 encodes into a 24-character key.
constexpr std::size_t kKeyBytes = 16;
// An upgrade answer is a few hundred bytes; anything this long is not one.
constexpr std::size_t kMaxAnswer = 8192;
// A TLS client's socket reads: four full records with their headers and tags.
constexpr std::size_t kTlsReadBuffer = 4 * (SSL3_RT_MAX_PLAIN_LENGTH + SSL3_RT_MAX_ENCRYPTED_OVERHEAD);

// Loops over partial sends and retries EINTR. MSG_NOSIGNAL makes a closed peer an error return
// instead of SIGPIPE. On false, errno still holds the cause, which open_websocket reports.
bool send_all(int socket, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(socket, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string lower(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(),
                         [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Reads until the blank line that ends the answer's head.
std::expected<std::string, std::string> read_answer_head(int socket, std::chrono::milliseconds timeout) {
  // The deadline is fixed once, so the timeout bounds the whole wait for the head, not each read.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string answer;
  char buffer[1024];
  while (answer.find("\r\n\r\n") == std::string::npos) {
    // The size is checked before each read, so a head can grow up to one buffer (1024 bytes) past
    // kMaxAnswer before it is rejected.
    if (answer.size() > kMaxAnswer)
      return std::unexpected("answer head longer than " + std::to_string(kMaxAnswer));
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{socket, POLLIN, 0};
    // A deadline already past is clamped to 0, so poll returns at once with 0 and the timeout
    // error follows.
    const int ready = ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
    // An interrupted poll goes round again with the remaining time recomputed.
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) return std::unexpected("no answer within " + std::to_string(timeout.count()) + " ms");
    const ssize_t n = ::recv(socket, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected("read: " + os_error_text(errno));
    if (n == 0) return std::unexpected("closed before the end of the answer");
    answer.append(buffer, static_cast<std::size_t>(n));
  }
  return answer;
}

// The status line must begin with "HTTP/1.1 101 ". Header names are compared case-insensitively
// and the value is trimmed of spaces and tabs. The first Sec-WebSocket-Accept line decides the
// result.
std::expected<void, std::string> check_answer(std::string_view head, std::string_view key) {
  const std::size_t status_end = head.find("\r\n");
  const std::string_view status_line = head.substr(0, status_end);
  if (!status_line.starts_with("HTTP/1.1 101 "))
    return std::unexpected("answer: " + std::string(status_line));
  const std::string accept = expected_accept(key);
  std::string_view rest = head.substr(status_end + 2);
  while (!rest.empty()) {
    const std::size_t end = rest.find("\r\n");
    const std::string_view line = rest.substr(0, end);
    // A last line without CRLF consumes the rest, which ends the loop.
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 2);
    const std::size_t colon = line.find(':');
    // Lines without a colon, such as the empty line that ends the head, are skipped.
    if (colon == std::string_view::npos || lower(line.substr(0, colon)) != "sec-websocket-accept") continue;
    if (trim(line.substr(colon + 1)) == accept) return {};
    return std::unexpected("wrong Sec-WebSocket-Accept");
  }
  return std::unexpected("101 answer without Sec-WebSocket-Accept");
}

std::string random_key() {
  std::array<std::uint8_t, kKeyBytes> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    // Any 16 bytes make a valid key; only their uniqueness is lost.
    bytes.fill(0x5A);
  }
  return base64_encode(bytes);
}

}  // namespace

// Splits at the last colon, so "[::1]:8080" gives host "::1" (brackets stripped) and port "8080".
// AI_NUMERICHOST and AI_NUMERICSERV make getaddrinfo reject names instead of looking them up. Only
// the first result is kept.
std::expected<ServerAddress, std::string> resolve(std::string_view address) {
  const std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return std::unexpected("no port in " + std::string(address));
  std::string host(address.substr(0, colon));
  const std::string port(address.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* list = nullptr;
  if (const int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &list); rc != 0) {
    return std::unexpected(std::string(address) + ": " + ::gai_strerror(rc));
  }
  ServerAddress server;
  std::memcpy(&server.storage, list->ai_addr, list->ai_addrlen);
  server.length = list->ai_addrlen;
  ::freeaddrinfo(list);
  return server;
}

// The SHA-1 of key plus GUID, in base64; on a digest failure the result is empty.
std::string expected_accept(std::string_view key) {
  const std::string input = std::string(key) + std::string(kAcceptGuid);
  std::array<std::uint8_t, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (EVP_Digest(input.data(), input.size(), digest.data(), &length, EVP_sha1(), nullptr) != 1) return {};
  return base64_encode(std::span(digest.data(), length));
}

std::expected<UniqueFd, std::string> open_websocket(const ServerAddress& server,
                                                    std::chrono::milliseconds timeout) {
  UniqueFd socket(::socket(server.storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket.valid()) return std::unexpected("socket: " + os_error_text(errno));
  // connect gets no time limit here; the timeout applies only to waiting for the upgrade answer.
  if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&server.storage), server.length) != 0) {
    return std::unexpected("connect: " + os_error_text(errno));
  }
  const std::string key = random_key();
  // The Host header is always "localhost", whatever the server address.
  const std::string request =
      "GET / HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: " +
      key + "\r\nSec-WebSocket-Version: 13\r\n\r\n";
  if (!send_all(socket.get(), request)) return std::unexpected("send: " + os_error_text(errno));
  const auto head = read_answer_head(socket.get(), timeout);
  if (!head) return std::unexpected(head.error());
  if (auto checked = check_answer(*head, key); !checked) return std::unexpected(checked.error());
  return socket;
}

// A client's frames must be masked, so the two payload bytes are the big-endian code 1000 (0x03E8)
// XORed with the first two mask bytes: 0x03^0x1F=0x1C and 0xE8^0x2E=0xC6.
bool send_close(int socket) {
  // FIN + Close with a two-byte masked payload, as a client must send it.
  constexpr std::array<std::uint8_t, 4> kMask = {0x1F, 0x2E, 0x3D, 0x4C};
  constexpr std::uint16_t kNormalClosure = 1000;
  // 0x88 is FIN plus opcode 8 (Close); 0x82 is the mask bit plus a payload length of 2.
  const std::array<char, 8> frame = {static_cast<char>(0x88),
                                     static_cast<char>(0x82),
                                     static_cast<char>(kMask[0]),
                                     static_cast<char>(kMask[1]),
                                     static_cast<char>(kMask[2]),
                                     static_cast<char>(kMask[3]),
                                     static_cast<char>((kNormalClosure >> 8) ^ kMask[0]),
                                     static_cast<char>((kNormalClosure & 0xFF) ^ kMask[1])};
  return send_all(socket, std::string_view(frame.data(), frame.size()));
}

namespace {

// Waits until the socket has the readiness (POLLIN or POLLOUT); false when poll fails.
bool wait_for(int socket, short events) {
  pollfd p{socket, events, 0};
  while (true) {
    // A timeout of -1 waits without limit; EINTR loops, and any other failure returns false.
    const int ready = ::poll(&p, 1, -1);
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return false;
  }
}

// What the blocked TLS call waits for.
short events_wanted(int ssl_error) { return ssl_error == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN; }

// Takes the oldest queued OpenSSL error and clears the rest of the queue. When the queue is empty,
// the failure came from the socket (for example an SO_RCVTIMEO timeout), so errno is reported.
std::string tls_error_text() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return os_error_text(errno);
  const char* reason = ERR_reason_error_string(code);
  return reason != nullptr ? reason : "error " + std::to_string(code);
}

// The upgrade over a TLS session on a blocking socket with time-outs: the same request
// and the same checks as open_websocket.
std::expected<void, std::string> upgrade_over_tls(SSL* ssl) {
  const std::string key = random_key();
  const std::string request =
      "GET / HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: " +
      key + "\r\nSec-WebSocket-Version: 13\r\n\r\n";
  // The socket is still blocking here, so one SSL_write either sends the whole request or fails.
  if (SSL_write(ssl, request.data(), static_cast<int>(request.size())) <= 0) {
    return std::unexpected("send: " + tls_error_text());
  }
  std::string answer;
  char buffer[1024];
  while (answer.find("\r\n\r\n") == std::string::npos) {
    if (answer.size() > kMaxAnswer)
      return std::unexpected("answer head longer than " + std::to_string(kMaxAnswer));
    // Each blocking SSL_read is limited by the socket's SO_RCVTIMEO, so the timeout bounds each
    // read rather than the whole head.
    const int n = SSL_read(ssl, buffer, sizeof buffer);
    if (n <= 0) return std::unexpected("read: " + tls_error_text());
    answer.append(buffer, static_cast<std::size_t>(n));
  }
  return check_answer(answer, key);
}

}  // namespace

// Certificate verification is turned off, so any server certificate is accepted. A failed
// SSL_CTX_new_ex yields a null pointer, which is returned as is.
std::shared_ptr<SSL_CTX> tls_client_context() {
  // The client opens records with the AES-GCM the daemon seals them with: with OpenSSL
  // 3.0's own it needs more time per notify than the daemon, and would be the limit.
  std::shared_ptr<SSL_CTX> context(
      SSL_CTX_new_ex(nullptr, access::tls_fetch_properties(), TLS_client_method()), SSL_CTX_free);
  if (!context) return context;
  SSL_CTX_set_verify(context.get(), SSL_VERIFY_NONE, nullptr);
  // The order in which browsers offer the TLS 1.3 suites (the server takes the client's).
  SSL_CTX_set_ciphersuites(context.get(),
                           "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256");
  // Records are read many at a time, not header and body apart: two system calls per
  // record would make the client, not the server, the measured limit. The read buffer
  // holds several full records, so one read takes what a plain connection's read takes.
  SSL_CTX_set_read_ahead(context.get(), 1);
  SSL_CTX_set_default_read_buffer_len(context.get(), kTlsReadBuffer);
  return context;
}

void ClientStream::SslFree::operator()(SSL* ssl) const { SSL_free(ssl); }

// A null tls selects the plain path through open_websocket. Otherwise the socket gets receive and
// send timeouts before connecting, so the blocking TLS handshake and the upgrade cannot wait
// forever.
std::expected<ClientStream, std::string> ClientStream::open(const ServerAddress& server, SSL_CTX* tls,
                                                            std::chrono::milliseconds timeout) {
  UniqueFd socket;
  std::unique_ptr<SSL, SslFree> ssl;
  if (tls == nullptr) {
    auto plain = open_websocket(server, timeout);
    if (!plain) return std::unexpected(plain.error());
    socket = std::move(*plain);
  } else {
    socket.reset(::socket(server.storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket.valid()) return std::unexpected("socket: " + os_error_text(errno));
    // For example, 1500 ms is 1500000 µs, which gives the timeval {1, 500000}.
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(timeout).count();
    const timeval limit{static_cast<time_t>(micros / 1000000), static_cast<suseconds_t>(micros % 1000000)};
    (void)::setsockopt(socket.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    (void)::setsockopt(socket.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&server.storage), server.length) != 0) {
      return std::unexpected("connect: " + os_error_text(errno));
    }
    ssl.reset(SSL_new(tls));
    // SSL_set_fd only borrows the descriptor; the UniqueFd still owns it.
    if (!ssl || SSL_set_fd(ssl.get(), socket.get()) != 1) return std::unexpected("tls: " + tls_error_text());
    if (SSL_connect(ssl.get()) != 1) return std::unexpected("tls handshake: " + tls_error_text());
    if (auto upgraded = upgrade_over_tls(ssl.get()); !upgraded) return std::unexpected(upgraded.error());
  }
  // Frames are written one at a time; none should wait for the last one's acknowledgement.
  const int on = 1;
  (void)::setsockopt(socket.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  // Non-blocking mode is set only after the blocking handshake and upgrade. From here, read
  // reports 0 and write_all polls instead of blocking.
  const int flags = ::fcntl(socket.get(), F_GETFL);
  if (flags < 0 || ::fcntl(socket.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
    return std::unexpected("fcntl: " + os_error_text(errno));
  }
  return ClientStream(std::move(socket), std::move(ssl));
}

// A result of 0 means nothing is ready yet; a closed connection is an error, not 0.
std::expected<std::size_t, std::string> ClientStream::read(std::span<std::uint8_t> buffer) {
  if (!ssl_) {
    while (true) {
      const ssize_t n = ::recv(socket_.get(), buffer.data(), buffer.size(), 0);
      if (n > 0) return static_cast<std::size_t>(n);
      if (n == 0) return std::unexpected("closed by the server");
      // Nothing to read on the non-blocking socket.
      if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
      if (errno != EINTR) return std::unexpected("read: " + os_error_text(errno));
    }
  }
  const int n =
      SSL_read(ssl_.get(), buffer.data(), static_cast<int>(std::min<std::size_t>(buffer.size(), INT_MAX)));
  if (n > 0) return static_cast<std::size_t>(n);
  switch (SSL_get_error(ssl_.get(), n)) {
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE:
      // Either blocked direction means no application data is available now, so the caller sees 0
      // as on the plain path.
      return 0;
    case SSL_ERROR_ZERO_RETURN:
      return std::unexpected("closed by the server");
    default:
      return std::unexpected("read: " + tls_error_text());
  }
}

// Does not return until every byte is written or an error occurs. On a full socket buffer it polls
// for the readiness it needs; the cause of a false return is not kept.
bool ClientStream::write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    const int length = static_cast<int>(std::min<std::size_t>(bytes.size(), INT_MAX));
    if (!ssl_) {
      const ssize_t n = ::send(socket_.get(), bytes.data(), static_cast<std::size_t>(length), MSG_NOSIGNAL);
      if (n > 0) {
        bytes.remove_prefix(static_cast<std::size_t>(n));
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)) {
        return false;
      } else if (errno != EINTR && !wait_for(socket_.get(), POLLOUT)) {
        return false;
      }
      continue;
    }
    // After a blocked call the same bytes are offered again, as the library requires.
    const int n = SSL_write(ssl_.get(), bytes.data(), length);
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    // A TLS write can also be blocked on reading, so the wait follows what SSL_get_error reports.
    const int error = SSL_get_error(ssl_.get(), n);
    if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) return false;
    if (!wait_for(socket_.get(), events_wanted(error))) return false;
  }
  return true;
}

// Either "plain" or the protocol version and cipher, such as "TLSv1.3 TLS_AES_128_GCM_SHA256".
std::string ClientStream::security() const {
  if (!ssl_) return "plain";
  return std::string(SSL_get_version(ssl_.get())) + " " + SSL_get_cipher_name(ssl_.get());
}

// The payload length uses the smallest RFC 6455 form. A 300-byte payload, for example, gives 0x81,
// 0xFE (mask bit plus 126), then 0x01 0x2C as the 16-bit length.
std::string masked_text_frame(std::string_view payload) {
  constexpr std::uint8_t kFinText = 0x81;
  constexpr std::uint8_t kMasked = 0x80;
  constexpr std::size_t kShortLimit = 126;
  constexpr std::size_t kMediumLimit = 65536;
  std::string frame(1, static_cast<char>(kFinText));
  const std::size_t n = payload.size();
  if (n < kShortLimit) {
    frame += static_cast<char>(kMasked | n);
  } else if (n < kMediumLimit) {
    frame += static_cast<char>(kMasked | 126);
    frame += static_cast<char>(n >> 8);
    frame += static_cast<char>(n & 0xFF);
  } else {
    frame += static_cast<char>(kMasked | 127);
    for (int shift = 56; shift >= 0; shift -= 8) frame += static_cast<char>((n >> shift) & 0xFF);
  }
  // The masking key's four bytes come after the length fields and before the payload.
  frame.append(4, '\0');
  frame += payload;
  return frame;
}

// A state machine that persists across calls. While payload_left_ is nonzero, the bytes are
// payload and are skipped. Otherwise bytes are gathered one at a time into header_ until
// header_needed is met, so a read may end anywhere, even inside a header.
void FrameCounter::feed(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    if (payload_left_ > 0) {
      const std::size_t take = std::min<std::uint64_t>(payload_left_, bytes.size());
      // Keeps up to kKeptFrameStart payload bytes, and only while frames_ is zero and the current
      // frame is text.
      if (frames_ == 0 && text_ && first_.size() < kKeptFrameStart) {
        first_.append(reinterpret_cast<const char*>(bytes.data()),
                      std::min(take, kKeptFrameStart - first_.size()));
      }
      payload_left_ -= take;
      bytes = bytes.subspan(take);
      if (payload_left_ == 0) end_frame();
      continue;
    }
    header_[header_have_++] = bytes.front();
    bytes = bytes.subspan(1);
    // header_needed can grow once the second byte arrives, so this check is repeated for each
    // byte.
    if (header_have_ < header_needed()) continue;
    // Opcode 1 is text; continuation frames (opcode 0) count as not text.
    text_ = (header_[0] & 0x0F) == 0x1;
    payload_left_ = payload_length();
    header_have_ = 0;
    // A frame with no payload ends as soon as its header is complete.
    if (payload_left_ == 0) end_frame();
  }
}

// The result is at most 14 bytes. For example, a second byte of 0xFE (masked, length code 126)
// needs 2+2+4=8.
std::size_t FrameCounter::header_needed() const {
  if (header_have_ < 2) return 2;
  const std::uint8_t length = header_[1] & 0x7F;
  return 2 + (length == 126 ? 2 : length == 127 ? 8 : 0) + ((header_[1] & 0x80) != 0 ? 4 : 0);
}

// Extended lengths are big-endian, so the bytes 0x01 0x2C give 300.
std::uint64_t FrameCounter::payload_length() const {
  const std::uint8_t length = header_[1] & 0x7F;
  if (length < 126) return length;
  const std::size_t bytes = length == 126 ? 2 : 8;
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < bytes; ++i) value = (value << 8) | header_[2 + i];
  return value;
}

}  // namespace kelvane::load
