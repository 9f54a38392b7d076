// Continuation points: at most 32 bytes, whatever the length field says.
#include <cstddef>
#include <cstdint>
#include <span>

#include "xtypes/type_lookup_messages.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Both byte orders are tried, since the length field reads as a different value in each.
  for (bool little_endian : {true, false}) {
    kelvane::cdr::BufferReader reader(std::span<const std::uint8_t>(data, size), little_endian);
    auto point = kelvane::xtypes::decode_continuation_point(reader);
    // A failed decode is fine; only an accepted point longer than the limit traps.
    if (point && point->size() > kelvane::xtypes::MAX_CONTINUATION_POINT) __builtin_trap();
  }
  return 0;
}
