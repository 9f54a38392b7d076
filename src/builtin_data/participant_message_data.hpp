#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "rtps/wire_format_error.hpp"
#include "rtps/wire_types.hpp"

namespace kelvane::builtin_data {

// Largest data carried by one writer-liveliness message.
inline constexpr std::size_t MAX_DATA_LEN = 4096;

// The kind of a liveliness message: four octets, copied as they are.
using ParticipantMessageKind = std::array<std::uint8_t, 4>;
inline constexpr ParticipantMessageKind PARTICIPANT_MESSAGE_DATA_KIND_UNKNOWN{0x00, 0x00, 0x00, 0x00};
inline constexpr ParticipantMessageKind PARTICIPANT_MESSAGE_DATA_KIND_AUTOMATIC_LIVELINESS_UPDATE{0x00, 0x00,
                                                                                                  0x00, 0x01};
inline constexpr ParticipantMessageKind PARTICIPANT_MESSAGE_DATA_KIND_MANUAL_LIVELINESS_UPDATE{0x00, 0x00,
                                                                                               0x00, 0x02};

// Payload of the writer-liveliness protocol, in the standard layout: participant GUID
// prefix (12 octets), kind (4 octets), length-prefixed octet sequence.
struct ParticipantMessageData {
  rtps::GuidPrefix participant_guid_prefix;
  ParticipantMessageKind kind = PARTICIPANT_MESSAGE_DATA_KIND_UNKNOWN;
  std::vector<std::uint8_t> data;

  // Encapsulation CDR_LE or CDR_BE, prefix, kind, data length (in that byte order), data.
  [[nodiscard]] std::expected<std::vector<std::uint8_t>, rtps::WireFormatError> to_cdr(
      bool little_endian) const;
  // Bytes after the data (alignment padding) are ignored.
  [[nodiscard]] static std::expected<ParticipantMessageData, rtps::WireFormatError> from_cdr(
      std::span<const std::uint8_t> bytes);

  friend bool operator==(const ParticipantMessageData&, const ParticipantMessageData&) = default;
};

}  // namespace kelvane::builtin_data
