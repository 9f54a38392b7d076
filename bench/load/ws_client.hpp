#pragma once

// The client side of a WebSocket connection for load runs: the opening handshake and the
// closing one, plain or over TLS, and the client's text frames.

#include <openssl/types.h>
#include <sys/socket.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "common/unique_fd.hpp"

namespace kelvane::load {

// A server address resolved once, connected to many times.
struct ServerAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;
};

// Resolves a numeric "host:port" or "[v6]:port" address.
[[nodiscard]] std::expected<ServerAddress, std::string> resolve(std::string_view address);

// The Sec-WebSocket-Accept value a server must answer to key.
[[nodiscard]] std::string expected_accept(std::string_view key);

// Connects, sends an upgrade request with a fresh random key and reads the answer; the
// socket is returned once the answer was a 101 with the right Sec-WebSocket-Accept.
// The error says what went wrong ("connect: ...", "answer: HTTP/1.1 503 ...", ...).
[[nodiscard]] std::expected<UniqueFd, std::string> open_websocket(const ServerAddress& server,
                                                                  std::chrono::milliseconds timeout);

// Sends a masked Close frame with status 1000 (normal closure).
[[nodiscard]] bool send_close(int socket);

// A client TLS context for load runs: the library's default versions, the TLS 1.3 suites
// in the order browsers offer them; the server's certificate is not checked (the run made
// it itself).
[[nodiscard]] std::shared_ptr<SSL_CTX> tls_client_context();

// One upgraded client connection, plain (ws://) or TLS (wss://); its socket is
// non-blocking once open. One thread at a time.
class ClientStream {
 public:
  // Connects and upgrades as open_websocket does, over a TLS session of `tls` when set.
  [[nodiscard]] static std::expected<ClientStream, std::string> open(const ServerAddress& server,
                                                                     SSL_CTX* tls,
                                                                     std::chrono::milliseconds timeout);

  // Bytes read into buffer; 0 when none are there now, in the socket or decrypted in the
  // session (wait for readability). The error says how the stream ended.
  [[nodiscard]] std::expected<std::size_t, std::string> read(std::span<std::uint8_t> buffer);
  // Writes all of bytes, waiting for the socket as needed; false once the stream failed.
  [[nodiscard]] bool write_all(std::string_view bytes);
  [[nodiscard]] int fd() const { return socket_.get(); }
  // The negotiated protocol and cipher suite ("TLSv1.3 TLS_AES_256_GCM_SHA384"); "plain".
  [[nodiscard]] std::string security() const;

 private:
  struct SslFree {
    void operator()(SSL* ssl) const;
  };
  ClientStream(UniqueFd socket, std::unique_ptr<SSL, SslFree> ssl)
      : socket_(std::move(socket)), ssl_(std::move(ssl)) {}

  UniqueFd socket_;
  std::unique_ptr<SSL, SslFree> ssl_;  // absent on a plain connection
};

// A masked Text frame as a client sends it. The mask key is zero: the server unmasks all
// the same, and the load client spends no time masking.
[[nodiscard]] std::string masked_text_frame(std::string_view payload);

// Counts the Text frames of one server-to-client byte stream and keeps the start of the
// first (kKeptFrameStart bytes).
class FrameCounter {
 public:
  void feed(std::span<const std::uint8_t> bytes);

  [[nodiscard]] std::uint64_t frames() const { return frames_; }
  [[nodiscard]] const std::string& first_frame_start() const { return first_; }

  static constexpr std::size_t kKeptFrameStart = 60;

 private:
  [[nodiscard]] std::size_t header_needed() const;
  [[nodiscard]] std::uint64_t payload_length() const;
  void end_frame() {
    if (text_) ++frames_;
  }

  std::array<std::uint8_t, 14> header_{};
  std::size_t header_have_ = 0;
  std::uint64_t payload_left_ = 0;
  bool text_ = false;
  std::uint64_t frames_ = 0;
  std::string first_;
};

}  // namespace kelvane::load
