/*
 * Tests MessageAssembler, which takes client frames one at a time and yields either an event or a
 * FrameFault. The event is a whole message, a ping, a close or nothing yet. run gives each
 * scenario a fresh assembler with its own size limit, feeds the frames in order, and compares
 * describe's string for each result with the expected one. What is checked is the state carried
 * between frames, such as an unfinished message. close_status_for then maps each fault to the
 * close status the connection would send.
 */
#include "websocket/message_assembler.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelvane::websocket {
namespace {

// Every frame built by frame carries this mask, so only the tests that reset it exercise unmasked
// input.
constexpr MaskKey kKey = {1, 2, 3, 4};

Frame frame(Opcode opcode, bool fin, std::string_view payload) {
  Frame f;
  f.fin = fin;
  f.opcode = opcode;
  f.mask = kKey;
  f.payload.assign(payload.begin(), payload.end());
  return f;
}

// One client frame and what the assembler makes of it: an event written as
// "message:<opcode>:<payload>", "ping:<payload>", "close", "none", or "fault:<name>".
struct Step {
  Frame frame;
  std::string expected;
};

// Message events include the opcode number, so text shows as 1 and binary as 2. Pong frames and
// reserved opcodes come back as none.
std::string describe(const std::expected<ClientEvent, FrameFault>& result) {
  if (!result) return "fault:" + std::string(frame_fault_name(result.error()));
  const std::string payload(result->payload.begin(), result->payload.end());
  switch (result->kind) {
    case ClientEvent::Kind::None:
      return "none";
    case ClientEvent::Kind::Message:
      return "message:" + std::to_string(static_cast<int>(result->opcode)) + ":" + payload;
    case ClientEvent::Kind::Ping:
      return "ping:" + payload;
    case ClientEvent::Kind::Close:
      return "close";
  }
  return "?";
}

// A new assembler per call keeps scenarios apart. The label and frame index identify the step that
// failed.
void run(const char* label, std::vector<Step> steps, std::uint64_t limit = kMaxMessageSize) {
  MessageAssembler assembler(limit);
  for (std::size_t i = 0; i < steps.size(); ++i) {
    EXPECT_EQ(describe(assembler.take(std::move(steps[i].frame))), steps[i].expected)
        << label << ", frame " << i;
  }
}

TEST(MessageAssembler, JoinsFragmentsAroundControlFrames) {
  run("whole text", {{frame(Opcode::Text, true, "hello"), "message:1:hello"}});
  run("whole binary", {{frame(Opcode::Binary, true, "\x01\xff"), "message:2:\x01\xff"}});
  // Control frames between fragments are answered or dropped at once and leave the buffered text
  // intact, so the final fragment still yields Hello.
  run("fragmented text with a ping and a pong between",
      {{frame(Opcode::Text, false, "He"), "none"},
       {frame(Opcode::Ping, true, "p"), "ping:p"},
       {frame(Opcode::Continuation, false, "l"), "none"},
       {frame(Opcode::Pong, true, ""), "none"},
       {frame(Opcode::Continuation, true, "lo"), "message:1:Hello"},
       {frame(Opcode::Text, true, "next"), "message:1:next"}});
  run("fragmented binary with empty fragments", {{frame(Opcode::Binary, false, ""), "none"},
                                                 {frame(Opcode::Continuation, false, "ab"), "none"},
                                                 {frame(Opcode::Continuation, true, ""), "message:2:ab"}});
  run("close inside a message",
      {{frame(Opcode::Text, false, "x"), "none"}, {frame(Opcode::Close, true, ""), "close"}});
  run("reserved opcodes are discarded",
      {{frame(Opcode{0x3}, true, "r"), "none"}, {frame(Opcode{0xB}, true, ""), "none"}});
}

// Each frame here is well formed except for the one field changed. That field is a missing mask, a
// reserved bit set (even on a control or continuation frame), a continuation with no open message,
// or a new data frame while one is still open.
TEST(MessageAssembler, BrokenRulesAreFaults) {
  Frame unmasked = frame(Opcode::Text, true, "x");
  unmasked.mask.reset();
  Frame unmasked_ping = frame(Opcode::Ping, true, "");
  unmasked_ping.mask.reset();
  Frame rsv1 = frame(Opcode::Text, true, "x");
  rsv1.rsv1 = true;
  Frame rsv3_ping = frame(Opcode::Ping, true, "");
  rsv3_ping.rsv3 = true;
  Frame rsv2_continuation = frame(Opcode::Continuation, true, "x");
  rsv2_continuation.rsv2 = true;

  run("unmasked", {{unmasked, "fault:Unmasked"}});
  run("unmasked control", {{unmasked_ping, "fault:Unmasked"}});
  run("rsv1", {{rsv1, "fault:ReservedBits"}});
  run("rsv3 on a control frame", {{rsv3_ping, "fault:ReservedBits"}});
  run("rsv2 on a continuation",
      {{frame(Opcode::Text, false, "a"), "none"}, {rsv2_continuation, "fault:ReservedBits"}});
  run("continuation first", {{frame(Opcode::Continuation, true, "x"), "fault:ContinuationWithoutStart"}});
  run("continuation after a whole message",
      {{frame(Opcode::Text, true, "a"), "message:1:a"},
       {frame(Opcode::Continuation, true, "b"), "fault:ContinuationWithoutStart"}});
  run("text inside a message", {{frame(Opcode::Text, false, "a"), "none"},
                                {frame(Opcode::Text, true, "b"), "fault:MessageInterrupted"}});
  run("binary inside a message", {{frame(Opcode::Binary, false, "a"), "none"},
                                  {frame(Opcode::Binary, false, "b"), "fault:MessageInterrupted"}});
}

// With limit 5, fragments of 3 + 2 bytes fit exactly. Fragments of 3 + 3 = 6 are one byte over and
// fault on the frame that crosses the limit. A single 6-byte frame also faults. A 2-byte ping
// inside a 5-byte message is not counted.
TEST(MessageAssembler, LimitCountsTheWholeMessage) {
  run("exactly the limit in fragments",
      {{frame(Opcode::Text, false, "abc"), "none"},
       {frame(Opcode::Continuation, true, "de"), "message:1:abcde"}},
      5);
  run("one byte over in fragments",
      {{frame(Opcode::Text, false, "abc"), "none"},
       {frame(Opcode::Continuation, true, "def"), "fault:MessageTooBig"}},
      5);
  run("one frame over", {{frame(Opcode::Binary, true, "abcdef"), "fault:MessageTooBig"}}, 5);
  run("control frames do not count",
      {{frame(Opcode::Text, false, "abcde"), "none"},
       {frame(Opcode::Ping, true, "pp"), "ping:pp"},
       {frame(Opcode::Continuation, true, ""), "message:1:abcde"}},
      5);

  // room() is the limit less the bytes buffered for the open message, so it is 10 - 4 = 6 after
  // the first fragment.
  MessageAssembler assembler(10);
  EXPECT_EQ(assembler.room(), 10u);
  ASSERT_TRUE(assembler.take(frame(Opcode::Text, false, "abcd")));
  EXPECT_EQ(assembler.room(), 6u);
  ASSERT_TRUE(assembler.take(frame(Opcode::Continuation, true, "e")));
  EXPECT_EQ(assembler.room(), 10u) << "a finished message gives its room back";
}

// Only MessageTooBig has its own close status; the other four faults all map to the protocol-error
// status.
TEST(MessageAssembler, CloseStatusPerFault) {
  EXPECT_EQ(close_status_for(FrameFault::MessageTooBig), kCloseMessageTooBig);
  for (FrameFault fault : {FrameFault::Unmasked, FrameFault::ReservedBits,
                           FrameFault::ContinuationWithoutStart, FrameFault::MessageInterrupted}) {
    EXPECT_EQ(close_status_for(fault), kCloseProtocolError) << frame_fault_name(fault);
  }
}

}  // namespace
}  // namespace kelvane::websocket
