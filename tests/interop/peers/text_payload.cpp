/*
 * Encodes and decodes the Text payload as a little-endian length counting the terminator, the
 * characters and one zero byte. It also gives the sample value and printed line a test expects,
 * built with the same C helpers the peers use, so both sides agree byte for byte.
 */
#include "text_payload.hpp"

#include <array>
#include <charconv>

#include "peer_common.h"

namespace kelvane::interop {

// Example: "ab" becomes 03 00 00 00 61 62 00; the empty string becomes 01 00 00 00 00.
std::vector<std::uint8_t> encode_text(std::string_view value) {
  const auto length = static_cast<std::uint32_t>(value.size() + 1);
  std::vector<std::uint8_t> bytes;
  bytes.reserve(4 + length);
  for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<std::uint8_t>(length >> (8 * i)));
  bytes.insert(bytes.end(), value.begin(), value.end());
  bytes.push_back(0);
  return bytes;
}

// The returned view points into payload and is valid only as long as it is. Five bytes is the
// least: the length plus the terminator.
std::optional<std::string_view> decode_text(std::span<const std::uint8_t> payload) {
  if (payload.size() < 5) return std::nullopt;
  std::uint32_t length = 0;
  for (int i = 0; i < 4; ++i) length |= std::uint32_t{payload[i]} << (8 * i);
  if (length == 0 || length != payload.size() - 4 || payload.back() != 0) return std::nullopt;
  return std::string_view(reinterpret_cast<const char*>(payload.data() + 4), length - 1);
}

std::optional<std::string_view> decode_text_with_padding(std::span<const std::uint8_t> payload) {
  if (auto exact = decode_text(payload)) return exact;
  if (payload.size() < 8 || payload.size() % 4 != 0) return std::nullopt;
  std::uint32_t length = 0;
  for (int i = 0; i < 4; ++i) length |= std::uint32_t{payload[i]} << (8 * i);
  const std::size_t end = 4 + std::size_t{length};
  // Accepts 1 to 3 trailing bytes, since zero padding already failed as exact. Example: "ab"
  // padded to 8 bytes has length 3, end 7 and one zero byte after it.
  if (length == 0 || end > payload.size() || payload.size() - end >= 4) return std::nullopt;
  for (std::size_t i = end; i < payload.size(); ++i) {
    if (payload[i] != 0) return std::nullopt;
  }
  return decode_text(payload.first(end));
}

std::string sample_value(std::uint32_t index, std::uint32_t size) {
  std::string value(size, '\0');
  peer_fill_value(index, size, value.data());
  return value;
}

std::string sample_line(std::string_view value) {
  std::array<char, 16> hex{};
  const std::uint64_t hash = peer_fnv1a64(value.data(), value.size());
  // Most significant hex digit first, the same text as the %016llx of peer_report_sample.
  for (std::size_t i = 0; i < hex.size(); ++i) hex[i] = "0123456789abcdef"[(hash >> (60 - 4 * i)) & 0xF];
  return "sample " + std::to_string(value.size()) + " " + std::string(hex.data(), hex.size());
}

}  // namespace kelvane::interop
