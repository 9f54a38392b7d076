#pragma once

// The serialized form of `@final struct Text { string value; }` after the encapsulation
// header, little-endian: the string's length with its terminator, the characters and the
// terminator.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kelvane::interop {

[[nodiscard]] std::vector<std::uint8_t> encode_text(std::string_view value);
// The value, or nullopt when the bytes are not one terminated little-endian string.
[[nodiscard]] std::optional<std::string_view> decode_text(std::span<const std::uint8_t> payload);
// The value of sample `index` with `size` characters, as every peer writes it.
[[nodiscard]] std::string sample_value(std::uint32_t index, std::uint32_t size);
// The line a peer prints for a received value: "sample <length> <hash>".
[[nodiscard]] std::string sample_line(std::string_view value);

}  // namespace kelvane::interop
