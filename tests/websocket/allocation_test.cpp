// Counts heap allocations on the path of a client message in one frame, the common case,
// from its bytes to the message handed on: the payload, once.
#include <gtest/gtest.h>

#include <vector>

#include "fixtures/allocation_counter.hpp"
#include "websocket/frame.hpp"
#include "websocket/message_assembler.hpp"

namespace kelvane::websocket {
namespace {

std::vector<std::uint8_t> masked_frame(bool fin, Opcode opcode, std::size_t size) {
  Frame frame;
  frame.fin = fin;
  frame.opcode = opcode;
  frame.mask = MaskKey{1, 2, 3, 4};
  frame.payload.assign(size, 'a');
  return encode(frame).value();
}

TEST(Allocations, WholeFrameMessageAllocatesOnlyItsPayload) {
  const auto wire = masked_frame(true, Opcode::Text, 1024);
  MessageAssembler assembler;
  std::size_t size = 0;
  EXPECT_EQ(testing::allocations_of([&] {
              auto decoded = decode(wire, assembler.room());
              auto event = assembler.take(std::move(decoded->frame));
              size = event->payload.size();
            }),
            1U);
  EXPECT_EQ(size, 1024U);
}

}  // namespace
}  // namespace kelvane::websocket
