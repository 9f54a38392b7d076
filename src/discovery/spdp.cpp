/*
 * Builds our participant announcements and disposals and reads those of others. SpdpBeacon
 * serializes its participant record into a one-DATA datagram. Its disposal is a DATA without data
 * that carries a key hash, a status and the serialized key. Both draw sequence numbers from one
 * shared counter. parse_spdp takes the first SPDP writer DATA of a received datagram and turns it
 * into an announcement or a disposal, ignoring our own looped-back traffic.
 */
#include "discovery/spdp.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <span>
#include <string_view>

#include "builtin_data/pids.hpp"
#include "discovery/entity_ids.hpp"
#include "observability/component_metrics.hpp"
#include "rtps/addressed.hpp"
#include "rtps/encoded_parameter_list.hpp"
#include "rtps/message_builder.hpp"
#include "rtps/message_header.hpp"

namespace kelvane::discovery {

namespace {

constexpr std::string_view kSequenceOverflow = "spdp beacon sequence overflow";
constexpr std::size_t kGuidSize = 16;
constexpr std::size_t kStatusInfoSize = 4;
constexpr std::size_t kEncapsulationSize = 4;
constexpr std::uint8_t kStatusDisposed = 0x01;
constexpr std::uint8_t kStatusUnregistered = 0x02;
// Encapsulation identifiers compared with the first two bytes of a serialized key; only these two
// are accepted.
constexpr std::array<std::uint8_t, 2> kPlCdrLe{0x00, 0x03};
constexpr std::array<std::uint8_t, 2> kPlCdrBe{0x00, 0x02};

// Writes the parameter id and length little-endian, then the value, with no padding. Callers here
// pass 16- and 4-byte values, which keep the list 4-byte aligned. The length is kept to 16 bits.
void append_parameter(std::vector<std::uint8_t>& out, std::uint16_t pid,
                      std::span<const std::uint8_t> value) {
  out.push_back(static_cast<std::uint8_t>(pid & 0xFF));
  out.push_back(static_cast<std::uint8_t>(pid >> 8));
  out.push_back(static_cast<std::uint8_t>(value.size() & 0xFF));
  out.push_back(static_cast<std::uint8_t>(value.size() >> 8));
  out.insert(out.end(), value.begin(), value.end());
}

// The sentinel parameter: id 0x0001 with zero length.
void append_sentinel(std::vector<std::uint8_t>& out) { out.insert(out.end(), {0x01, 0x00, 0x00, 0x00}); }

// Inline QoS of our disposal: the key hash (our participant GUID) and the status.
rtps::EncodedParameterList disposal_inline_qos(const rtps::Guid& participant) {
  std::vector<std::uint8_t> bytes;
  append_parameter(bytes, rtps::PID_KEY_HASH, participant.to_bytes());
  append_parameter(bytes, rtps::PID_STATUS_INFO,
                   std::array<std::uint8_t, 4>{0, 0, 0, kStatusDisposed | kStatusUnregistered});
  append_sentinel(bytes);
  return rtps::EncodedParameterList{SharedBytes::copy_of(bytes), true};
}

// The serialized key of a participant: PL_CDR_LE holding only PID_PARTICIPANT_GUID.
SharedBytes participant_key_payload(const rtps::Guid& participant) {
  // The layout is an encapsulation header of 00 03 with two zero option bytes, then the 20-byte
  // GUID parameter and the 4-byte sentinel, 28 bytes in all.
  std::vector<std::uint8_t> bytes{kPlCdrLe[0], kPlCdrLe[1], 0x00, 0x00};
  append_parameter(bytes, builtin_data::PID_PARTICIPANT_GUID, participant.to_bytes());
  append_sentinel(bytes);
  return SharedBytes::copy_of(bytes);
}

// Either flag counts, so a bare unregistration (0x02) is treated as a disposal. A status of any
// size other than 4 bytes is not.
bool is_disposal(const rtps::DataSubmessage& data) {
  if (!data.inline_qos) return false;
  const auto status = data.inline_qos->find(rtps::PID_STATUS_INFO);
  if (!status || status->size() != kStatusInfoSize) return false;
  return ((*status)[3] & (kStatusDisposed | kStatusUnregistered)) != 0;
}

// Keeps the prefix-sized leading bytes of a 16-byte GUID and drops the entity id. Any other size
// is rejected.
std::optional<rtps::GuidPrefix> prefix_of(std::span<const std::uint8_t> guid) {
  if (guid.size() != kGuidSize) return std::nullopt;
  rtps::GuidPrefix prefix;
  std::copy_n(guid.begin(), prefix.bytes.size(), prefix.bytes.begin());
  return prefix;
}

// The disposed participant: the key hash when present (Fast DDS sends only that), else
// the participant GUID of the serialized key (Cyclone).
std::optional<rtps::GuidPrefix> disposed_participant(const rtps::DataSubmessage& data) {
  // Only reached after is_disposal, so inline_qos is present. A key hash that is not 16 bytes
  // gives nullopt, without falling back to the serialized key.
  if (auto hash = data.inline_qos->find(rtps::PID_KEY_HASH)) return prefix_of(*hash);
  const SharedBytes& key = data.serialized_payload;
  if (key.size() < kEncapsulationSize) return std::nullopt;
  const std::array<std::uint8_t, 2> id{key.data()[0], key.data()[1]};
  if (id != kPlCdrLe && id != kPlCdrBe) return std::nullopt;
  // The parameter list starts after the 4-byte encapsulation header, with its byte order taken
  // from the identifier.
  auto list = rtps::EncodedParameterList::parse(key, kEncapsulationSize, id == kPlCdrLe);
  if (!list) return std::nullopt;
  auto guid = list->find(builtin_data::PID_PARTICIPANT_GUID);
  return guid ? prefix_of(*guid) : std::nullopt;
}

std::optional<SpdpMessage> interpret(const rtps::SubmessageSource& source, const rtps::DataSubmessage& data) {
  if (is_disposal(data)) {
    // A participant speaks only for itself: a disposal naming another one is forged or stale.
    auto participant = disposed_participant(data);
    if (!participant || *participant != source.guid_prefix) return std::nullopt;
    return SpdpDisposal{*participant};
  }
  // A non-disposal without data, such as a key-only change, is ignored. An announcement's record
  // is not checked against the source prefix here, only tagged with it.
  if (!data.has_data) return std::nullopt;
  auto record = builtin_data::ParticipantBuiltinTopicData::from_pl_cdr_le(data.serialized_payload.span());
  if (!record) return std::nullopt;
  return SpdpAnnouncement{std::move(*record), data.writer_sn, source.guid_prefix};
}

}  // namespace

SpdpBeacon::SpdpBeacon(builtin_data::ParticipantBuiltinTopicData data, rtps::VendorId vendor_id)
    : data_(std::move(data)), vendor_id_(vendor_id) {}

std::expected<rtps::SequenceNumber, rtps::WireFormatError> SpdpBeacon::take_sequence_number() {
  // Refusing at the maximum keeps the post-increment from wrapping. Because announcements and
  // disposals share the counter, a disposal always follows the last announcement's number.
  if (next_sequence_ == std::numeric_limits<rtps::SequenceNumber>::max()) {
    return std::unexpected(rtps::WireFormatError::ValueOutOfRange{kSequenceOverflow});
  }
  return next_sequence_++;
}

std::expected<std::vector<std::uint8_t>, rtps::WireFormatError> SpdpBeacon::serialize() {
  // Counted before serialization, so failed attempts are counted too. An unset domain is counted
  // as domain 0.
  observability::discovery_metrics(data_.domain_id.value_or(0)).spdp_announcements_sent->inc();
  auto payload = data_.to_pl_cdr_le();
  if (!payload) return std::unexpected(payload.error());
  // The payload is serialized before a number is taken, so a serialization failure consumes none.
  auto sn = take_sequence_number();
  if (!sn) return std::unexpected(sn.error());
  rtps::DataSubmessage data;
  data.reader_id = ENTITYID_SPDP_READER;
  data.writer_id = ENTITYID_SPDP_WRITER;
  data.writer_sn = *sn;
  data.serialized_payload = SharedBytes::copy_of(*payload);
  return rtps::encode_data_datagram(
      rtps::MessageHeader{rtps::PROTOCOLVERSION_2_5, vendor_id_, data_.guid.prefix}, std::span(&data, 1));
}

std::expected<std::vector<std::uint8_t>, rtps::WireFormatError> SpdpBeacon::serialize_disposal() {
  auto sn = take_sequence_number();
  if (!sn) return std::unexpected(sn.error());
  const rtps::Guid participant = data_.guid.participant();
  rtps::DataSubmessage data;
  data.reader_id = ENTITYID_SPDP_READER;
  data.writer_id = ENTITYID_SPDP_WRITER;
  data.writer_sn = *sn;
  data.inline_qos = disposal_inline_qos(participant);
  // The disposal carries only the key, so the receiver identifies the participant from the key
  // hash or the serialized key.
  data.has_data = false;
  data.has_key = true;
  data.serialized_payload = participant_key_payload(participant);
  return rtps::encode_data_datagram(
      rtps::MessageHeader{rtps::PROTOCOLVERSION_2_5, vendor_id_, data_.guid.prefix}, std::span(&data, 1));
}

std::optional<SpdpMessage> parse_spdp(const rtps::DecodedDatagram& datagram, const rtps::GuidPrefix& self) {
  std::optional<SpdpMessage> result;
  bool decided = false;
  rtps::for_each_addressed(
      datagram, self, [&](const rtps::SubmessageSource& source, const rtps::ParsedSubmessage& submessage) {
        if (decided) return;
        const auto* data = std::get_if<rtps::DataSubmessage>(&submessage);
        if (data == nullptr || data->writer_id != ENTITYID_SPDP_WRITER) return;
        // Set by the first SPDP writer DATA even when it is ours or cannot be interpreted. Later
        // SPDP DATA in the same datagram is ignored, and the result then stays empty.
        decided = true;
        // Our own announcements come back through multicast loopback.
        if (source.guid_prefix != self) result = interpret(source, *data);
      });
  return result;
}

}  // namespace kelvane::discovery
