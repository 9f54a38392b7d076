/*
 * Serializes the writer-liveliness message as a four-byte encapsulation header, a fixed 20-byte
 * body start and the data, and parses it back. Both directions cap the data at MAX_DATA_LEN.
 * Parsing checks the header, the fixed part and the declared length, in that order, before it
 * copies anything.
 */
#include "builtin_data/participant_message_data.hpp"

#include <algorithm>
#include <string_view>

#include "builtin_data/value_codec.hpp"
#include "cdr/byte_order.hpp"

namespace kelvane::builtin_data {

namespace {

constexpr std::string_view kDataTooLong = "ParticipantMessageData.data exceeds MAX_DATA_LEN";

constexpr std::size_t kHeaderSize = 4;
constexpr std::size_t kPrefixSize = 12;
constexpr std::size_t kKindSize = 4;
// 20 bytes: 12 for the prefix, 4 for the kind and 4 for the data length.
constexpr std::size_t kBodyMin = kPrefixSize + kKindSize + 4;  // prefix, kind, length

}  // namespace

std::expected<std::vector<std::uint8_t>, rtps::WireFormatError> ParticipantMessageData::to_cdr(
    bool little_endian) const {
  if (data.size() > MAX_DATA_LEN)
    return std::unexpected(rtps::WireFormatError::ValueOutOfRange{kDataTooLong});
  // Encapsulation id 0x0001 for little-endian or 0x0000 for big-endian, then two zero option
  // bytes.
  std::vector<std::uint8_t> out{0x00, static_cast<std::uint8_t>(little_endian ? 0x01 : 0x00), 0x00, 0x00};
  out.reserve(kHeaderSize + kBodyMin + data.size());
  out.insert(out.end(), participant_guid_prefix.bytes.begin(), participant_guid_prefix.bytes.end());
  out.insert(out.end(), kind.begin(), kind.end());
  append_u32(out, static_cast<std::uint32_t>(data.size()), little_endian);
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

std::expected<ParticipantMessageData, rtps::WireFormatError> ParticipantMessageData::from_cdr(
    std::span<const std::uint8_t> bytes) {
  if (bytes.size() < kHeaderSize) return std::unexpected(rtps::WireFormatError::UnexpectedEof{4, 0});
  const std::uint8_t id = bytes[1];
  // Of the four accepted encapsulation ids, 0x01 and 0x07 are read little-endian. Any non-zero
  // first byte is rejected.
  if (bytes[0] != 0 || (id != 0x00 && id != 0x01 && id != 0x06 && id != 0x07)) {
    return std::unexpected(rtps::WireFormatError::UnsupportedEncapsulation{{bytes[0], bytes[1]}});
  }
  const bool le = id == 0x01 || id == 0x07;
  const auto body = bytes.subspan(kHeaderSize);
  if (body.size() < kBodyMin)
    return std::unexpected(rtps::WireFormatError::UnexpectedEof{kBodyMin, kHeaderSize});

  ParticipantMessageData message;
  std::copy_n(body.begin(), kPrefixSize, message.participant_guid_prefix.bytes.begin());
  std::copy_n(body.begin() + kPrefixSize, kKindSize, message.kind.begin());
  const std::uint32_t length = cdr::load_u32(body.data() + kPrefixSize + kKindSize, le);
  // The length is checked against MAX_DATA_LEN before the bounds test, so a large declared length
  // is reported as out of range rather than as truncation.
  if (length > MAX_DATA_LEN) return std::unexpected(rtps::WireFormatError::ValueOutOfRange{kDataTooLong});
  const std::size_t pos = kBodyMin;
  // body.size() is at least kBodyMin here, so the subtraction cannot wrap. Example: a 30-byte body
  // that declares 12 data bytes leaves only 10, so this returns UnexpectedEof{12, 24}.
  if (body.size() - pos < length)
    return std::unexpected(rtps::WireFormatError::UnexpectedEof{length, kHeaderSize + pos});
  message.data.assign(body.begin() + static_cast<std::ptrdiff_t>(pos),
                      body.begin() + static_cast<std::ptrdiff_t>(pos + length));
  return message;
}

}  // namespace kelvane::builtin_data
