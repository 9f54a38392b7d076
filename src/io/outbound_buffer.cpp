/*
 * Queues shared byte chunks and writes them to a stream in gathers of up to 64 pieces.
 * `front_offset_` records how much of the front chunk has been sent already. After append_final
 * the buffer refuses further appends, and after a failure it refuses them permanently.
 */
#include "io/outbound_buffer.hpp"

#include <array>

namespace kelvane::io {

namespace {

constexpr std::size_t kPiecesPerFlush = 64;

}  // namespace

bool OutboundBuffer::append(SharedBytes bytes, bool counted) {
  if (sealed_ || failed_) return false;
  // Empty input succeeds but is not queued, so it is never counted as a frame.
  if (bytes.empty()) return true;
  pending_ += bytes.size();
  chunks_.push_back(Chunk{std::move(bytes), counted});
  return true;
}

bool OutboundBuffer::append_final(SharedBytes bytes) {
  if (!append(std::move(bytes))) return false;
  sealed_ = true;
  return true;
}

OutboundBuffer::Flushed OutboundBuffer::flush(ByteStream& stream) {
  Flushed result;
  std::array<iovec, kPiecesPerFlush> pieces{};
  while (!chunks_.empty()) {
    std::size_t count = 0;
    for (auto it = chunks_.begin(); it != chunks_.end() && count < pieces.size(); ++it, ++count) {
      const std::size_t skip = count == 0 ? front_offset_ : 0;
      // iovec wants a non-const pointer; sendmsg only reads through it.
      pieces[count] = iovec{const_cast<std::uint8_t*>(it->bytes.data()) + skip, it->bytes.size() - skip};
    }
    result.last = stream.write(std::span(pieces.data(), count));
    // EndOfStream is reported as Failed, and the whole queue is discarded.
    if (result.last.status == IoResult::Status::Failed ||
        result.last.status == IoResult::Status::EndOfStream) {
      failed_ = true;
      chunks_.clear();
      pending_ = 0;
      result.last.status = IoResult::Status::Failed;
      return result;
    }
    if (result.last.status == IoResult::Status::WouldBlock) return result;
    std::size_t written = result.last.bytes;
    result.bytes += written;
    pending_ -= written;
    // With chunks of 10 and 20 bytes and a write of 15, the first chunk is popped and counted if
    // marked, and the offset becomes 5.
    while (written > 0) {
      Chunk& front = chunks_.front();
      const std::size_t left = front.bytes.size() - front_offset_;
      if (written < left) {
        front_offset_ += written;
        break;
      }
      written -= left;
      if (front.counted) ++result.counted_frames;
      chunks_.pop_front();
      front_offset_ = 0;
    }
  }
  // Reset once the queue is empty, so a full drain reports Done.
  result.last = IoResult{};
  return result;
}

}  // namespace kelvane::io
