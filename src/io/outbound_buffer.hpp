#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>

#include "common/shared_bytes.hpp"
#include "io/byte_stream.hpp"

namespace kelvane::io {

// The bytes a connection still has to write, as whole frames in order; a frame shared
// by many connections (a notify) is queued by reference, not copied. It keeps the
// stream's "close sent" and "failed" states: once a final frame was queued, or a write
// failed, every later frame is refused, so nothing ever follows a Close on the wire and
// nothing is written to a stream that may have cut a frame short.
class OutboundBuffer {
 public:
  // False (and nothing queued) once sealed or failed. counted frames are reported by
  // flush() when their last byte has been written.
  bool append(SharedBytes bytes, bool counted = false);
  // Queues the last frame of the stream (a Close) and seals the buffer.
  bool append_final(SharedBytes bytes);

  struct Flushed {
    IoResult last;                   // WouldBlock, Failed, or Done once empty
    std::size_t bytes = 0;           // written by this flush
    std::size_t counted_frames = 0;  // counted frames completed by this flush
  };
  // Writes as much as the stream takes, several frames per system call.
  Flushed flush(ByteStream& stream);

  [[nodiscard]] std::size_t pending_bytes() const { return pending_; }
  [[nodiscard]] bool empty() const { return chunks_.empty(); }
  [[nodiscard]] bool sealed() const { return sealed_; }
  [[nodiscard]] bool failed() const { return failed_; }

 private:
  struct Chunk {
    SharedBytes bytes;
    bool counted = false;
  };

  std::deque<Chunk> chunks_;
  std::size_t front_offset_ = 0;  // bytes of the first chunk already written
  std::size_t pending_ = 0;
  bool sealed_ = false;
  bool failed_ = false;
};

}  // namespace kelvane::io
