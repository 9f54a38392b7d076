#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <system_error>

#include "common/unique_fd.hpp"

namespace kelvane::io {

// The readiness that lets a stream operation which would block make progress. A plain
// socket's read waits for readability and its write for writability; an encrypted
// stream may need either for either (a TLS write that must first read a record).
enum class Readiness { Readable, Writable };

struct IoResult {
  enum class Status { Done, WouldBlock, EndOfStream, Failed };
  Status status = Status::Done;
  std::size_t bytes = 0;                     // Done: bytes read or written (never 0)
  Readiness wait_for = Readiness::Readable;  // WouldBlock: what to wait for
  std::error_code error;                     // Failed
};

// The non-blocking byte stream of one client connection. It owns the socket.
class ByteStream {
 public:
  virtual ~ByteStream() = default;
  [[nodiscard]] virtual IoResult read(std::span<std::uint8_t> buffer) = 0;
  // Writes as much of the pieces, in order, as the stream takes now.
  [[nodiscard]] virtual IoResult write(std::span<const iovec> pieces) = 0;
  // Ends the sending direction once everything written has gone out.
  virtual void shutdown_write() = 0;
  [[nodiscard]] virtual int fd() const = 0;
  // True when read() has bytes to give that already left the socket (a decrypted
  // record's rest): the socket will not report them readable, so read before waiting.
  [[nodiscard]] virtual bool has_buffered_input() const { return false; }
};

// A plain TCP connection.
class TcpStream final : public ByteStream {
 public:
  // Takes a connected, non-blocking socket.
  explicit TcpStream(UniqueFd socket) : socket_(std::move(socket)) {}

  [[nodiscard]] IoResult read(std::span<std::uint8_t> buffer) override;
  [[nodiscard]] IoResult write(std::span<const iovec> pieces) override;
  void shutdown_write() override;
  [[nodiscard]] int fd() const override { return socket_.get(); }

 private:
  UniqueFd socket_;
};

}  // namespace kelvane::io
