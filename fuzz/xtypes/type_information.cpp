// Type information as peers announce it: decodes or fails cleanly in either byte order;
// what decodes survives a round trip through our encoding.
#include "xtypes/type_information.hpp"

#include <cstddef>
#include <cstdint>
#include <span>

using kelvane::xtypes::TypeInformation;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  for (bool little_endian : {true, false}) {
    auto info = TypeInformation::from_bytes(std::span<const std::uint8_t>(data, size), little_endian);
    if (!info) continue;
    auto bytes = info->to_bytes_le();
    if (!bytes) continue;  // e.g. a structure identifier the encoder refuses
    auto again = TypeInformation::from_bytes(*bytes);
    if (!again || !(*again == *info)) __builtin_trap();
  }
  return 0;
}
