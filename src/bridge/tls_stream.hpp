#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "access/auth.hpp"
#include "access/tls_config.hpp"
#include "access/tls_session.hpp"
#include "common/unique_fd.hpp"
#include "io/byte_stream.hpp"

namespace kelvane::bridge {

// An encrypted client connection: the TLS session over its non-blocking socket. The
// connection drives handshake() on its event loop until it is Done, then uses it as
// any byte stream; each blocked call says which readiness lets it go on.
class TlsStream final : public io::ByteStream {
 public:
  // A session of `config` over the accepted socket; the error is the library's text.
  [[nodiscard]] static std::expected<std::unique_ptr<TlsStream>, std::string> accept(
      const access::TlsServerConfig& config, UniqueFd socket);

  [[nodiscard]] access::TlsIo handshake() { return session_.handshake(); }
  // The client certificate's subject, once the handshake is done; absent without one.
  [[nodiscard]] std::optional<access::AuthSubject> mtls_subject() const;

  // Why the server ended the session itself (a refused renegotiation), once, for the
  // connection to report; absent after a failure of the peer's or the socket's.
  [[nodiscard]] std::optional<std::string> take_refusal();

  [[nodiscard]] io::IoResult read(std::span<std::uint8_t> buffer) override;
  [[nodiscard]] io::IoResult write(std::span<const iovec> pieces) override;
  void shutdown_write() override;
  [[nodiscard]] int fd() const override { return socket_.get(); }
  [[nodiscard]] bool has_buffered_input() const override { return session_.pending(); }

 private:
  TlsStream(UniqueFd socket, access::TlsSession session)
      : socket_(std::move(socket)), session_(std::move(session)) {}

  UniqueFd socket_;             // outlives the session, which borrows it
  access::TlsSession session_;  // once it failed, every call fails
  bool refusal_taken_ = false;
};

}  // namespace kelvane::bridge
