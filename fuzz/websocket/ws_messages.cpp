// Client bytes through the connection's frame path: frames decoded back to back with the
// room the message in progress has left, then checked and joined by the assembler.
// Every message handed on fits the limit, and a fault ends the stream as it would the
// connection.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "websocket/frame.hpp"
#include "websocket/message_assembler.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kelvane::websocket;
  // A small limit, so that inputs of a few KiB reach it.
  constexpr std::uint64_t kLimit = 4096;
  MessageAssembler assembler(kLimit);
  std::span<const std::uint8_t> rest(data, size);
  while (!rest.empty()) {
    auto decoded = decode(rest, assembler.room());
    if (!decoded) break;
    rest = rest.subspan(decoded->consumed);
    const auto event = assembler.take(std::move(decoded->frame));
    if (!event) break;
    if (event->kind == ClientEvent::Kind::Message && event->payload.size() > kLimit) std::abort();
    if (assembler.room() > kLimit) std::abort();
  }
  return 0;
}
