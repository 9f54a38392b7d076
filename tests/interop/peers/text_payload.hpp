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
// Fast DDS pads its payloads to a multiple of 4 without announcing the padding in the
// encapsulation options: like decode_text, but accepts up to 3 zero bytes after the
// terminator when they end the payload on a multiple of 4.
[[nodiscard]] std::optional<std::string_view> decode_text_with_padding(std::span<const std::uint8_t> payload);
// The value of sample `index` with `size` characters, as every peer writes it.
[[nodiscard]] std::string sample_value(std::uint32_t index, std::uint32_t size);
// The line a peer prints for a received value: "sample <length> <hash>".
[[nodiscard]] std::string sample_line(std::string_view value);

}  // namespace kelvane::interop
