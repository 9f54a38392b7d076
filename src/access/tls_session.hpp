#pragma once

#include <openssl/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "access/auth.hpp"
#include "access/pem_files.hpp"
#include "access/tls_config.hpp"

namespace kelvane::access {

// How long a client may take to complete its TLS handshake, counted from accept.
inline constexpr std::chrono::seconds kTlsHandshakeLimit{5};

// The error text of a handshake that ran out of time (that of a socket time-out).
[[nodiscard]] std::string tls_handshake_timeout_text();

// The outcome of one step of a TLS session.
struct TlsIo {
  enum class Status {
    Done,       // handshake complete, `bytes` read or written, or close_notify sent
    WantRead,   // call again once the socket is readable
    WantWrite,  // call again once the socket is writable
    Closed,     // the peer ended the stream (read only)
    Failed,     // the session is unusable: `error` says why
  };

  Status status = Status::Done;
  std::size_t bytes = 0;
  std::string error;
};

// The server side of one TLS connection over a non-blocking socket, driven by whoever
// owns the socket's readiness: every call does what it can without waiting and says
// which readiness lets it go on. The socket is borrowed and must outlive the session;
// writes never raise SIGPIPE. One thread at a time.
//
// The handshake is meant to run on the connection's event loop like everything else:
// its server-side cost is one signature and one key exchange, measured here at about
// 0.25 ms for RSA-2048 and 0.04 ms for ECDSA P-256 with X25519, so even a burst of a
// hundred handshakes holds a loop for tens of milliseconds; a pool would add hand-offs
// and locking to every connection for no gain at that price.
class TlsSession {
 public:
  // A session of the configuration (as it is now) over `fd`.
  [[nodiscard]] static std::expected<TlsSession, std::string> accept(const TlsServerConfig& config, int fd);

  TlsSession(TlsSession&&) noexcept;
  TlsSession& operator=(TlsSession&&) noexcept;
  TlsSession(const TlsSession&) = delete;
  TlsSession& operator=(const TlsSession&) = delete;
  ~TlsSession();

  // Advances the handshake; Done once it is complete. A peer that goes away before
  // that fails with "tls handshake eof". The caller bounds the time it takes.
  [[nodiscard]] TlsIo handshake();

  // Application bytes into `buffer`. Done with at least one byte; Closed at the peer's
  // close_notify or end of stream.
  [[nodiscard]] TlsIo read(std::span<std::uint8_t> buffer);

  // Encrypts all of `bytes` and sends the records in one go; Done once they are all on
  // the socket. WantWrite when the socket did not take them all: the records are kept,
  // and the next call, which must offer the same bytes again (more may follow them, and
  // they may have moved), sends the rest and is Done for those bytes.
  [[nodiscard]] TlsIo write(std::span<const std::uint8_t> bytes);

  // Sends close_notify; Done once it is on its way. The peer's answer is not awaited.
  [[nodiscard]] TlsIo shutdown();

  // True while bytes received from the socket wait inside the session: read() has more
  // to give without the socket becoming readable again, so check before waiting. False
  // after a read that waits for the socket (what it holds is only part of a record).
  [[nodiscard]] bool pending() const;

  [[nodiscard]] bool handshake_done() const;

  // Why the server itself ended the session (a renegotiation the client asked for), as
  // the failure text; absent while it runs, and when the peer or the socket ended it.
  [[nodiscard]] std::optional<std::string> refusal() const;

  // The peer's certificates in DER, end-entity certificate first; empty without a
  // client certificate.
  [[nodiscard]] std::vector<CertificateDer> peer_certificates() const;

  struct State;  // the library's session and what the socket callbacks report

 private:
  explicit TlsSession(std::unique_ptr<State> state);
  [[nodiscard]] TlsIo outcome(int result, bool in_handshake);

  std::unique_ptr<State> state_;
};

}  // namespace kelvane::access
