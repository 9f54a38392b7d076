#include "bridge/tls_stream.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <vector>

#include "access/mtls_subject.hpp"

namespace kelvane::bridge {

namespace {

// The most plaintext a TLS record holds.
constexpr std::size_t kRecordBytes = std::size_t{16} << 10;
// Plaintext gathered for one session write: four full records.
constexpr std::size_t kGatherBytes = 4 * kRecordBytes;

// How much of the offered pieces one write takes: four full records, or all of them when
// they are at most one record more. A batch just over four records would otherwise leave
// its small last record for a send of its own.
std::size_t gather_limit(std::span<const iovec> pieces) {
  std::size_t total = 0;
  for (const iovec& piece : pieces) {
    total += piece.iov_len;
    if (total > kGatherBytes + kRecordBytes) return kGatherBytes;
  }
  return total;
}

// The stream's view of a session step. A failure's own text has been reported by the
// handshake or is of no use to the connection, which only ends; the code says it was the
// peer's protocol.
io::IoResult as_io(const access::TlsIo& step) {
  switch (step.status) {
    case access::TlsIo::Status::Done:
      return {io::IoResult::Status::Done, step.bytes, io::Readiness::Readable, {}};
    case access::TlsIo::Status::WantRead:
      return {io::IoResult::Status::WouldBlock, 0, io::Readiness::Readable, {}};
    case access::TlsIo::Status::WantWrite:
      return {io::IoResult::Status::WouldBlock, 0, io::Readiness::Writable, {}};
    case access::TlsIo::Status::Closed:
      return {io::IoResult::Status::EndOfStream, 0, io::Readiness::Readable, {}};
    case access::TlsIo::Status::Failed:
      break;
  }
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
  // A session read gives one record at most; the buffer is filled from as many as have
  // come, as a plain read takes all the socket holds (a client's small frames would
  // otherwise come in one per read).
  std::size_t filled = 0;
  while (filled < buffer.size()) {
    const access::TlsIo step = session_.read(buffer.subspan(filled));
    if (step.status != access::TlsIo::Status::Done) {
      // What stopped the reading is said by the next call when something was read.
      if (filled == 0) return as_io(step);
      break;
    }
    filled += step.bytes;
  }
  return {io::IoResult::Status::Done, filled, io::Readiness::Readable, {}};
}

io::IoResult TlsStream::write(std::span<const iovec> pieces) {
  // The pieces (frames, most of them small) are gathered into full records: one record
  // per frame would cost a header, a seal and a system call each.
  thread_local std::vector<std::uint8_t> gathered;
  const std::size_t limit = gather_limit(pieces);
  std::span<const std::uint8_t> bytes;
  if (pieces.size() == 1 || (!pieces.empty() && pieces.front().iov_len >= limit)) {
    bytes = {static_cast<const std::uint8_t*>(pieces.front().iov_base),
             std::min(pieces.front().iov_len, limit)};
  } else {
    gathered.clear();
    for (const iovec& piece : pieces) {
      const std::size_t take = std::min(piece.iov_len, limit - gathered.size());
      const auto* start = static_cast<const std::uint8_t*>(piece.iov_base);
      gathered.insert(gathered.end(), start, start + take);
      if (gathered.size() == limit) break;
    }
    bytes = gathered;
  }
  return as_io(session_.write(bytes));
}

void TlsStream::shutdown_write() {
  // close_notify first, so the client knows the stream ended here and was not cut off.
  (void)session_.shutdown();
  (void)::shutdown(socket_.get(), SHUT_WR);
}

}  // namespace kelvane::bridge
