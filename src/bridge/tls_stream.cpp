#include "bridge/tls_stream.hpp"

#include <sys/socket.h>

#include "access/mtls_subject.hpp"

namespace kelvane::bridge {

namespace {

io::IoResult blocked(const access::TlsIo& step) {
  const auto wait_for =
      step.status == access::TlsIo::Status::WantWrite ? io::Readiness::Writable : io::Readiness::Readable;
  return {io::IoResult::Status::WouldBlock, 0, wait_for, {}};
}

// The session's own text has been reported by the handshake or is of no use to the
// connection, which only ends; the code says it was the peer's protocol.
io::IoResult protocol_failure() {
  return {io::IoResult::Status::Failed, 0, io::Readiness::Readable,
          std::make_error_code(std::errc::protocol_error)};
}

}  // namespace

std::expected<std::unique_ptr<TlsStream>, std::string> TlsStream::accept(
    const access::TlsServerConfig& config, UniqueFd socket) {
  auto session = access::TlsSession::accept(config, socket.get());
  if (!session) return std::unexpected(std::move(session.error()));
  return std::unique_ptr<TlsStream>(new TlsStream(std::move(socket), std::move(*session)));
}

std::optional<access::AuthSubject> TlsStream::mtls_subject() const {
  return access::extract_mtls_subject(session_);
}

std::optional<std::string> TlsStream::take_refusal() {
  if (refusal_taken_) return std::nullopt;
  auto refusal = session_.refusal();
  refusal_taken_ = refusal.has_value();
  return refusal;
}

io::IoResult TlsStream::read(std::span<std::uint8_t> buffer) {
  const access::TlsIo step = session_.read(buffer);
  switch (step.status) {
    case access::TlsIo::Status::Done:
      return {io::IoResult::Status::Done, step.bytes, io::Readiness::Readable, {}};
    case access::TlsIo::Status::WantRead:
    case access::TlsIo::Status::WantWrite:
      return blocked(step);
    case access::TlsIo::Status::Closed:
      return {io::IoResult::Status::EndOfStream, 0, io::Readiness::Readable, {}};
    case access::TlsIo::Status::Failed:
      break;
  }
  return protocol_failure();
}

io::IoResult TlsStream::write(std::span<const iovec> pieces) {
  // One record per session call; everything sent before a block counts as written, and
  // the unsent rest comes back unchanged as the session requires.
  std::size_t written = 0;
  for (const iovec& piece : pieces) {
    std::span<const std::uint8_t> rest(static_cast<const std::uint8_t*>(piece.iov_base), piece.iov_len);
    while (!rest.empty()) {
      const access::TlsIo step = session_.write(rest);
      if (step.status == access::TlsIo::Status::Done) {
        written += step.bytes;
        rest = rest.subspan(step.bytes);
        continue;
      }
      if (written > 0) return {io::IoResult::Status::Done, written, io::Readiness::Writable, {}};
      if (step.status == access::TlsIo::Status::Failed) return protocol_failure();
      return blocked(step);
    }
  }
  return {io::IoResult::Status::Done, written, io::Readiness::Writable, {}};
}

void TlsStream::shutdown_write() {
  // close_notify first, so the client knows the stream ended here and was not cut off.
  (void)session_.shutdown();
  (void)::shutdown(socket_.get(), SHUT_WR);
}

}  // namespace kelvane::bridge
