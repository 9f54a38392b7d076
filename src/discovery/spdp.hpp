#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <variant>
#include <vector>

#include "builtin_data/participant_data.hpp"
#include "rtps/datagram.hpp"
#include "rtps/wire_format_error.hpp"
#include "rtps/wire_types.hpp"

namespace kelvane::discovery {

// Builds this participant's SPDP datagrams: periodic announcements and the disposal sent
// at shutdown, numbered by one writer sequence.
class SpdpBeacon {
 public:
  SpdpBeacon(builtin_data::ParticipantBuiltinTopicData data, rtps::VendorId vendor_id);

  // One announcement datagram (DATA with D flag, serialized participant data), next SN.
  [[nodiscard]] std::expected<std::vector<std::uint8_t>, rtps::WireFormatError> serialize();
  // Our participant's disposal (key-only DATA, status info disposed|unregistered).
  [[nodiscard]] std::expected<std::vector<std::uint8_t>, rtps::WireFormatError> serialize_disposal();

  [[nodiscard]] const builtin_data::ParticipantBuiltinTopicData& data() const { return data_; }
  [[nodiscard]] rtps::SequenceNumber next_sequence() const { return next_sequence_; }

 private:
  [[nodiscard]] std::expected<rtps::SequenceNumber, rtps::WireFormatError> take_sequence_number();

  builtin_data::ParticipantBuiltinTopicData data_;
  rtps::VendorId vendor_id_;
  rtps::SequenceNumber next_sequence_ = 1;
};

struct SpdpAnnouncement {
  builtin_data::ParticipantBuiltinTopicData data;
  rtps::SequenceNumber sequence_number = 0;
  rtps::GuidPrefix source;  // the sender of the DATA (RTPS header or INFO_SRC)
};

struct SpdpDisposal {
  rtps::GuidPrefix participant;
};

using SpdpMessage = std::variant<SpdpAnnouncement, SpdpDisposal>;

// The first SPDP DATA (writer 000100C2) addressed to `self` decides; only a DATA with the
// D flag is an announcement; a DATA whose status info says disposed or unregistered is a
// disposal, accepted only from the participant it names. nullopt: nothing SPDP in it,
// undecodable, or sent by `self`.
[[nodiscard]] std::optional<SpdpMessage> parse_spdp(const rtps::DecodedDatagram& datagram,
                                                    const rtps::GuidPrefix& self);

}  // namespace kelvane::discovery
