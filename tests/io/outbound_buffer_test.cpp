/*
 * Tests OutboundBuffer, a queue of byte frames that flush writes to a ByteStream, using a scripted
 * stream whose byte budget decides how much each gathering write takes. One flush packs several
 * frames into one write. A frame that is only partly written resumes on the next flush.
 * counted_frames covers only frames appended with true that finish during that flush. A final
 * frame or a failed write closes the buffer to any further append.
 */
#include "io/outbound_buffer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace kelvane::io {
namespace {

// A stream that takes at most `budget` bytes per write and records them.
class ScriptedStream final : public ByteStream {
 public:
  // Everything the stream accepted, in order, so a test can compare the whole output at once.
  std::string written;
  std::size_t budget = 0;  // bytes the next writes may take in all
  // When set, every write fails with broken_pipe before taking any byte.
  bool fail = false;
  // Counts every call to write, including the ones that fail or would block.
  int writes = 0;

  IoResult read(std::span<std::uint8_t>) override {
    return {IoResult::Status::WouldBlock, 0, Readiness::Readable, {}};
  }
  // Takes pieces in order until the budget runs out and cuts the last piece short. With budget 5
  // and pieces "one", "two", "three", it takes 3 bytes, then 2, and stops.
  IoResult write(std::span<const iovec> pieces) override {
    ++writes;
    if (fail)
      return {IoResult::Status::Failed, 0, Readiness::Writable, std::make_error_code(std::errc::broken_pipe)};
    // An empty budget reports WouldBlock rather than a zero-byte Done. The first test expects
    // flush to end on this result.
    if (budget == 0) return {IoResult::Status::WouldBlock, 0, Readiness::Writable, {}};
    std::size_t taken = 0;
    for (const iovec& piece : pieces) {
      const std::size_t n = std::min(piece.iov_len, budget - taken);
      written.append(static_cast<const char*>(piece.iov_base), n);
      taken += n;
      if (taken == budget) break;
    }
    // Leftover budget carries over to the next call, so it can be spent across several writes.
    budget -= taken;
    return {IoResult::Status::Done, taken, Readiness::Writable, {}};
  }
  void shutdown_write() override {}
  int fd() const override { return -1; }
};

// Copies the text into SharedBytes, so the buffer's frame does not refer to the caller's string.
SharedBytes bytes(std::string_view text) {
  return SharedBytes::copy_of(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

TEST(OutboundBuffer, WritesSeveralFramesPerCallAndResumesPartialOnes) {
  OutboundBuffer out;
  out.append(bytes("one"), true);
  out.append(bytes("two"), false);
  out.append(bytes("three"), true);
  ScriptedStream stream;
  stream.budget = 5;  // "one" and two bytes of "two"
  // The first write takes all 5 bytes and the second meets budget 0. That leaves 11 - 5 = 6 bytes
  // pending, and only "one" counts as a finished counted frame.
  auto flushed = out.flush(stream);
  EXPECT_EQ(flushed.last.status, IoResult::Status::WouldBlock);
  EXPECT_EQ(flushed.bytes, 5u);
  EXPECT_EQ(flushed.counted_frames, 1u);
  EXPECT_EQ(out.pending_bytes(), 6u);
  EXPECT_EQ(stream.writes, 2) << "one gathering write, then the one that would block";

  stream.budget = 100;
  // The rest of "two" and all of "three" go out. "two" was appended with false, so only "three" is
  // counted.
  flushed = out.flush(stream);
  EXPECT_EQ(flushed.last.status, IoResult::Status::Done);
  EXPECT_EQ(flushed.counted_frames, 1u);
  EXPECT_EQ(stream.written, "onetwothree");
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(out.pending_bytes(), 0u);
}

TEST(OutboundBuffer, NothingFollowsTheFinalFrameOrAFailure) {
  OutboundBuffer closing;
  EXPECT_TRUE(closing.append(bytes("notify")));
  // After the final frame the buffer is sealed, and both append forms return false.
  EXPECT_TRUE(closing.append_final(bytes("close")));
  EXPECT_TRUE(closing.sealed());
  EXPECT_FALSE(closing.append(bytes("late")));
  EXPECT_FALSE(closing.append_final(bytes("close again")));
  ScriptedStream stream;
  stream.budget = 100;
  (void)closing.flush(stream);
  EXPECT_EQ(stream.written, "notifyclose");

  OutboundBuffer broken;
  broken.append(bytes("lost"));
  ScriptedStream failing;
  failing.fail = true;
  // A failed write drops the queued frames and marks the buffer failed, and appends are refused
  // from then on.
  EXPECT_EQ(broken.flush(failing).last.status, IoResult::Status::Failed);
  EXPECT_TRUE(broken.failed());
  EXPECT_TRUE(broken.empty());
  EXPECT_FALSE(broken.append(bytes("after")));
  EXPECT_FALSE(broken.append_final(bytes("close")));
}

}  // namespace
}  // namespace kelvane::io
