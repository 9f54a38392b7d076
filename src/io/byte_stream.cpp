#include "io/byte_stream.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

namespace kelvane::io {

namespace {

// Pieces per system call; Linux's IOV_MAX is 1024, a few dozen frames are plenty.
constexpr std::size_t kMaxPiecesPerWrite = 64;

IoResult outcome(ssize_t n, Readiness blocked_on) {
  if (n > 0) return {IoResult::Status::Done, static_cast<std::size_t>(n), blocked_on, {}};
  if (n == 0) return {IoResult::Status::EndOfStream, 0, blocked_on, {}};
  if (errno == EAGAIN || errno == EWOULDBLOCK) return {IoResult::Status::WouldBlock, 0, blocked_on, {}};
  return {IoResult::Status::Failed, 0, blocked_on, std::error_code(errno, std::system_category())};
}

}  // namespace

IoResult TcpStream::read(std::span<std::uint8_t> buffer) {
  for (;;) {
    const ssize_t n = ::recv(socket_.get(), buffer.data(), buffer.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    return outcome(n, Readiness::Readable);
  }
}

IoResult TcpStream::write(std::span<const iovec> pieces) {
  msghdr message{};
  message.msg_iov = const_cast<iovec*>(pieces.data());  // sendmsg does not write to it
  message.msg_iovlen = std::min(pieces.size(), kMaxPiecesPerWrite);
  for (;;) {
    const ssize_t n = ::sendmsg(socket_.get(), &message, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    // A socket that accepted nothing with bytes offered is full, not at its end.
    if (n == 0) return {IoResult::Status::WouldBlock, 0, Readiness::Writable, {}};
    return outcome(n, Readiness::Writable);
  }
}

void TcpStream::shutdown_write() { (void)::shutdown(socket_.get(), SHUT_WR); }

}  // namespace kelvane::io
