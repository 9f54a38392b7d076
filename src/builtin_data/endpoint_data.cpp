/*
 * Encodes publication and subscription discovery records as little-endian parameter lists and
 * decodes them back. Both records are encoded with shared helpers: a head with the GUIDs, names,
 * and the durability, reliability and ownership policies; a liveliness and deadline pair; locators
 * and data fields; and a tail of optional extensions. Each record pushes its own parameters
 * between these, and any failed step fails the whole record. Decoding reads the shared fields in
 * decode_common, where only the endpoint GUID, topic name and type name are required, and
 * unreadable optional values fall back to defaults or stay unset. Each record then reads its own
 * parameters.
 */
#include "builtin_data/endpoint_data.hpp"

#include <algorithm>
#include <limits>
#include <string_view>

#include "builtin_data/pids.hpp"
#include "builtin_data/record_values.hpp"
#include "builtin_data/value_codec.hpp"
#include "cdr/buffer.hpp"
#include "cdr/byte_order.hpp"

namespace kelvane::builtin_data {

namespace {

// Texts of the ValueOutOfRange errors returned by the encoders and decoders below.
constexpr std::string_view kEndpointGuidMissing = "ENDPOINT_GUID missing or wrong length";
constexpr std::string_view kTopicNameMissing = "TOPIC_NAME missing";
constexpr std::string_view kTypeNameMissing = "TYPE_NAME missing";
constexpr std::string_view kDataRepresentationTooLong = "data_representation length exceeds u32::MAX";
constexpr std::string_view kTypeIdentifierFailed = "type_identifier encoding failed";

using EncodeStep = std::expected<void, rtps::WireFormatError>;

// Passes an encoder's error through unchanged; otherwise it appends the encoded bytes as one
// parameter.
EncodeStep push_encoded(ParameterList& list, std::uint16_t pid,
                        std::expected<std::vector<std::uint8_t>, rtps::WireFormatError> value) {
  if (!value) return std::unexpected(value.error());
  list.push(pid, std::move(*value));
  return {};
}

EncodeStep push_octets_if_any(ParameterList& list, std::uint16_t pid,
                              const std::vector<std::uint8_t>& bytes) {
  // An empty sequence is left out entirely, so the decoder finds no parameter and the field stays
  // as the default-constructed record has it.
  if (bytes.empty()) return {};
  return push_encoded(list, pid, encode_octet_seq_le(bytes));
}

std::expected<std::vector<std::uint8_t>, rtps::WireFormatError> encode_data_representation(
    std::span<const std::int16_t> ids) {
  // The count must fit the u32 prefix; a larger input is refused instead of being truncated.
  if (ids.size() > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(rtps::WireFormatError::ValueOutOfRange{kDataRepresentationTooLong});
  }
  // After the u32 count, each id takes two bytes, low byte first. Example: 2 gives 02 00, and -1
  // gives FF FF, because it is cast to 0xFFFF before the shift.
  std::vector<std::uint8_t> out = detail::u32_value(static_cast<std::uint32_t>(ids.size()));
  for (std::int16_t id : ids) {
    out.push_back(static_cast<std::uint8_t>(id));
    out.push_back(static_cast<std::uint8_t>(static_cast<std::uint16_t>(id) >> 8));
  }
  return out;
}

std::expected<std::vector<std::uint8_t>, rtps::WireFormatError> encode_type_identifier(
    const xtypes::TypeIdentifier& id) {
  // The writer is built with the flag true, and read_type_identifier reads with the same flag,
  // whatever the byte order of the parameter list.
  cdr::BufferWriter writer(true);
  if (!id.encode_into(writer))
    return std::unexpected(rtps::WireFormatError::ValueOutOfRange{kTypeIdentifierFailed});
  return writer.take();
}

// Fields written in the same place by both records; the callers add their own between.
EncodeStep push_head(ParameterList& list, const EndpointBuiltinTopicData& e) {
  // Both GUIDs are always written. The decoder requires ENDPOINT_GUID and derives the participant
  // from it when PARTICIPANT_GUID is absent.
  list.push(PID_PARTICIPANT_GUID, detail::guid_value(e.participant_guid));
  list.push(PID_ENDPOINT_GUID, detail::guid_value(e.endpoint_guid));
  if (auto r = push_encoded(list, PID_TOPIC_NAME, encode_cdr_string_le(e.topic_name)); !r) return r;
  if (auto r = push_encoded(list, PID_TYPE_NAME, encode_cdr_string_le(e.type_name)); !r) return r;
  // Enums are written as their underlying numbers in a u32. On decoding, durability accepts only 1
  // to 3, and ownership treats any number but 1 as Shared.
  list.push(PID_DURABILITY, detail::u32_value(static_cast<std::uint32_t>(e.durability)));
  list.push(PID_RELIABILITY, detail::kind_and_duration_value(static_cast<std::uint32_t>(e.reliability.kind),
                                                             e.reliability.max_blocking_time));
  list.push(PID_OWNERSHIP, detail::u32_value(static_cast<std::uint32_t>(e.ownership)));
  return {};
}

void push_liveliness_and_deadline(ParameterList& list, const EndpointBuiltinTopicData& e) {
  list.push(PID_LIVELINESS, detail::kind_and_duration_value(static_cast<std::uint32_t>(e.liveliness.kind),
                                                            e.liveliness.lease_duration));
  list.push(PID_DEADLINE, detail::duration_value(e.deadline));
}

EncodeStep push_data_fields(ParameterList& list, const EndpointBuiltinTopicData& e) {
  detail::push_locators(list, PID_UNICAST_LOCATOR, e.unicast_locators);
  detail::push_locators(list, PID_MULTICAST_LOCATOR, e.multicast_locators);
  if (!e.partition.empty()) {
    if (auto r = push_encoded(list, PID_PARTITION, encode_partition_le(e.partition)); !r) return r;
  }
  if (auto r = push_octets_if_any(list, PID_USER_DATA, e.user_data); !r) return r;
  if (auto r = push_octets_if_any(list, PID_TOPIC_DATA, e.topic_data); !r) return r;
  if (auto r = push_octets_if_any(list, PID_GROUP_DATA, e.group_data); !r) return r;
  // type_information is pushed as the stored bytes without re-encoding; the decoder keeps the raw
  // bytes the same way.
  if (e.type_information) list.push(PID_TYPE_INFORMATION, *e.type_information);
  return {};
}

EncodeStep push_tail(ParameterList& list, const EndpointBuiltinTopicData& e) {
  // Each extension is written only when present, so decoding leaves absent ones unset.
  if (e.endpoint_security_info) {
    const std::array<std::uint32_t, 2> values{e.endpoint_security_info->endpoint_security_attributes,
                                              e.endpoint_security_info->plugin_endpoint_security_attributes};
    list.push(PID_ENDPOINT_SECURITY_INFO, detail::u32_array_value(values));
  }
  if (e.service_instance_name) {
    if (auto r =
            push_encoded(list, PID_SERVICE_INSTANCE_NAME, encode_cdr_string_le(*e.service_instance_name));
        !r) {
      return r;
    }
  }
  if (e.related_entity_guid) list.push(PID_RELATED_ENTITY_GUID, detail::guid_value(*e.related_entity_guid));
  if (e.topic_aliases) {
    if (auto r = push_encoded(list, PID_TOPIC_ALIASES, encode_partition_le(*e.topic_aliases)); !r) return r;
  }
  if (e.type_identifier) {
    if (auto r = push_encoded(list, PID_TYPE_IDENTIFIER, encode_type_identifier(*e.type_identifier)); !r)
      return r;
  }
  if (!e.data_representation.empty()) {
    if (auto r =
            push_encoded(list, PID_DATA_REPRESENTATION, encode_data_representation(e.data_representation));
        !r) {
      return r;
    }
  }
  return {};
}

// As many entries as the value holds, up to its count.
std::vector<std::int16_t> read_data_representation(std::span<const std::uint8_t> value, bool le) {
  // When read_u32 yields no count, the result is an empty list.
  auto count = detail::read_u32(value, le);
  if (!count) return {};
  // The count is capped by the bytes present. Example: a count of 5 in an 8-byte value gives
  // min(5, (8 - 4) / 2) = 2 ids.
  const std::size_t n = std::min<std::size_t>(*count, (value.size() - 4) / 2);
  std::vector<std::int16_t> ids;
  ids.reserve(n);
  for (std::size_t i = 0; i < n; ++i)
    ids.push_back(static_cast<std::int16_t>(cdr::load_u16(value.data() + 4 + 2 * i, le)));
  return ids;
}

std::optional<xtypes::TypeIdentifier> read_type_identifier(std::span<const std::uint8_t> value) {
  cdr::BufferReader reader(value, true);
  // Decoding starts at depth 0. A failure leaves the identifier unset instead of failing the
  // record.
  auto id = xtypes::TypeIdentifier::decode_with_depth(reader, 0);
  if (!id) return std::nullopt;
  return std::move(*id);
}

std::expected<EndpointBuiltinTopicData, rtps::WireFormatError> decode_common(
    const ParameterList& list, bool le, ReliabilityKind absent_reliability, rtps::VendorId source_vendor) {
  auto value = [&](std::uint16_t pid) { return detail::first_value(list, pid); };
  EndpointBuiltinTopicData e;

  // Only this GUID and the two names below are required. A missing or unreadable one fails the
  // whole record, while every later field falls back to a default or stays unset.
  auto endpoint_guid = value(PID_ENDPOINT_GUID);
  auto guid = endpoint_guid ? detail::read_guid(*endpoint_guid) : std::nullopt;
  if (!guid) return std::unexpected(rtps::WireFormatError::ValueOutOfRange{kEndpointGuidMissing});
  e.endpoint_guid = *guid;

  auto topic = value(PID_TOPIC_NAME);
  if (!topic) return std::unexpected(rtps::WireFormatError::ValueOutOfRange{kTopicNameMissing});
  // A name that is present but is not a valid CDR string fails the record with the string
  // decoder's own error.
  auto topic_name = decode_cdr_string(*topic, le);
  if (!topic_name) return std::unexpected(topic_name.error());
  e.topic_name = std::move(*topic_name);

  auto type = value(PID_TYPE_NAME);
  if (!type) return std::unexpected(rtps::WireFormatError::ValueOutOfRange{kTypeNameMissing});
  auto type_name = decode_cdr_string(*type, le);
  if (!type_name) return std::unexpected(type_name.error());
  e.type_name = std::move(*type_name);

  auto participant = value(PID_PARTICIPANT_GUID);
  auto participant_guid = participant ? detail::read_guid(*participant) : std::nullopt;
  // Without a readable PARTICIPANT_GUID, the participant is the one derived from the endpoint
  // GUID.
  e.participant_guid = participant_guid.value_or(e.endpoint_guid.participant());

  if (auto v = value(PID_DURABILITY)) {
    // Durability numbers outside 1 to 3, and unreadable values, keep the default.
    if (auto kind = detail::read_u32(*v, le); kind && *kind >= 1 && *kind <= 3)
      e.durability = DurabilityKind{*kind};
  }
  // The default used when the parameter is absent depends on the caller: publications pass
  // Reliable, subscriptions pass BestEffort.
  e.reliability.kind = absent_reliability;
  // Reliability is read only from a value of at least 12 bytes: a kind at offset 0 and a duration
  // at offset 4. Kind 2 maps to Reliable and any other number to BestEffort.
  if (auto v = value(PID_RELIABILITY); v && v->size() >= 12) {
    e.reliability.kind =
        *detail::read_u32(*v, le) == 2 ? ReliabilityKind::Reliable : ReliabilityKind::BestEffort;
    e.reliability.max_blocking_time = *detail::read_duration(*v, le, 4);
  }
  if (auto v = value(PID_OWNERSHIP)) {
    if (auto kind = detail::read_u32(*v, le))
      e.ownership = *kind == 1 ? OwnershipKind::Exclusive : OwnershipKind::Shared;
  }
  if (auto v = value(PID_LIVELINESS); v && v->size() >= 12) {
    const std::uint32_t kind = *detail::read_u32(*v, le);
    // Liveliness kinds 1 and 2 are kept, and any other number becomes Automatic; values shorter
    // than 12 bytes keep the default.
    e.liveliness.kind = (kind == 1 || kind == 2) ? LivelinessKind{kind} : LivelinessKind::Automatic;
    e.liveliness.lease_duration = *detail::read_duration(*v, le, 4);
  }
  // An unreadable deadline becomes DURATION_INFINITE instead of keeping the default; an unreadable
  // partition likewise becomes empty.
  if (auto v = value(PID_DEADLINE)) e.deadline = detail::read_duration(*v, le).value_or(DURATION_INFINITE);
  if (auto v = value(PID_PARTITION))
    e.partition = decode_partition(*v, le).value_or(std::vector<std::string>{});
  // detail::udpv4_locators takes at most kMaxEndpointLocatorsPerKind locators of each kind.
  e.unicast_locators = detail::udpv4_locators(list, PID_UNICAST_LOCATOR, le, kMaxEndpointLocatorsPerKind);
  e.multicast_locators = detail::udpv4_locators(list, PID_MULTICAST_LOCATOR, le, kMaxEndpointLocatorsPerKind);
  if (auto v = value(PID_USER_DATA))
    e.user_data = decode_octet_seq(*v, le).value_or(std::vector<std::uint8_t>{});
  if (auto v = value(PID_TOPIC_DATA))
    e.topic_data = decode_octet_seq(*v, le).value_or(std::vector<std::uint8_t>{});
  if (auto v = value(PID_GROUP_DATA))
    e.group_data = decode_octet_seq(*v, le).value_or(std::vector<std::uint8_t>{});
  if (auto v = value(PID_TYPE_INFORMATION))
    e.type_information = std::vector<std::uint8_t>(v->begin(), v->end());
  if (auto v = value(PID_ENDPOINT_SECURITY_INFO)) {
    if (auto values = detail::read_u32_array<2>(*v, le))
      e.endpoint_security_info = EndpointSecurityInfo{(*values)[0], (*values)[1]};
  }
  if (auto v = value(PID_SERVICE_INSTANCE_NAME)) {
    if (auto name = decode_cdr_string(*v, le)) e.service_instance_name = std::move(*name);
  }
  if (auto v = value(PID_RELATED_ENTITY_GUID)) e.related_entity_guid = detail::read_guid(*v);
  if (auto v = value(PID_TOPIC_ALIASES)) e.topic_aliases = decode_partition(*v, le);
  // TYPE_IDENTIFIER is read only when the sender's vendor is VENDORID_KELVANE; from any other
  // vendor it is ignored.
  if (source_vendor == rtps::VENDORID_KELVANE) {
    if (auto v = value(PID_TYPE_IDENTIFIER)) e.type_identifier = read_type_identifier(*v);
  }
  if (auto v = value(PID_DATA_REPRESENTATION)) e.data_representation = read_data_representation(*v, le);
  return e;
}

}  // namespace

std::expected<std::vector<std::uint8_t>, rtps::WireFormatError> PublicationBuiltinTopicData::to_pl_cdr_le()
    const {
  ParameterList list;
  // A publication is written in this order: head, ownership strength, liveliness and deadline,
  // lifespan, data fields, tail. A failed step returns its error and no bytes.
  if (auto r = push_head(list, *this); !r) return std::unexpected(r.error());
  list.push(PID_OWNERSHIP_STRENGTH, detail::u32_value(static_cast<std::uint32_t>(ownership_strength)));
  push_liveliness_and_deadline(list, *this);
  list.push(PID_LIFESPAN, detail::duration_value(lifespan));
  if (auto r = push_data_fields(list, *this); !r) return std::unexpected(r.error());
  if (auto r = push_tail(list, *this); !r) return std::unexpected(r.error());
  return detail::encode_pl_cdr_le(list);
}

std::expected<PublicationBuiltinTopicData, rtps::WireFormatError> PublicationBuiltinTopicData::from_pl_cdr_le(
    std::span<const std::uint8_t> payload, rtps::VendorId source_vendor) {
  auto decoded = detail::decode_pl_cdr(payload);
  if (!decoded) return std::unexpected(decoded.error());
  auto common =
      decode_common(decoded->list, decoded->little_endian, ReliabilityKind::Reliable, source_vendor);
  if (!common) return std::unexpected(common.error());
  // The publication-only fields start at 0 and DURATION_INFINITE and are overwritten only when
  // their parameters are present.
  PublicationBuiltinTopicData data{std::move(*common), 0, DURATION_INFINITE};
  const bool le = decoded->little_endian;
  if (auto v = detail::first_value(decoded->list, PID_OWNERSHIP_STRENGTH)) {
    if (auto strength = detail::read_u32(*v, le))
      data.ownership_strength = static_cast<std::int32_t>(*strength);
  }
  if (auto v = detail::first_value(decoded->list, PID_LIFESPAN)) {
    // A lifespan that is present but unreadable becomes DURATION_INFINITE.
    data.lifespan = detail::read_duration(*v, le).value_or(DURATION_INFINITE);
  }
  return data;
}

std::expected<std::vector<std::uint8_t>, rtps::WireFormatError> SubscriptionBuiltinTopicData::to_pl_cdr_le()
    const {
  ParameterList list;
  // Subscriptions have no ownership strength or lifespan; the content filter goes between the data
  // fields and the tail.
  if (auto r = push_head(list, *this); !r) return std::unexpected(r.error());
  push_liveliness_and_deadline(list, *this);
  if (auto r = push_data_fields(list, *this); !r) return std::unexpected(r.error());
  if (content_filter) {
    if (auto r = push_encoded(list, PID_CONTENT_FILTER_PROPERTY,
                              encode_content_filter_property_le(*content_filter));
        !r) {
      return std::unexpected(r.error());
    }
  }
  if (auto r = push_tail(list, *this); !r) return std::unexpected(r.error());
  return detail::encode_pl_cdr_le(list);
}

std::expected<SubscriptionBuiltinTopicData, rtps::WireFormatError>
SubscriptionBuiltinTopicData::from_pl_cdr_le(std::span<const std::uint8_t> payload,
                                             rtps::VendorId source_vendor) {
  auto decoded = detail::decode_pl_cdr(payload);
  if (!decoded) return std::unexpected(decoded.error());
  auto common =
      decode_common(decoded->list, decoded->little_endian, ReliabilityKind::BestEffort, source_vendor);
  if (!common) return std::unexpected(common.error());
  SubscriptionBuiltinTopicData data{std::move(*common), std::nullopt};
  // content_filter stays std::nullopt when the parameter is absent; otherwise it takes what
  // decode_content_filter_property returns.
  if (auto v = detail::first_value(decoded->list, PID_CONTENT_FILTER_PROPERTY)) {
    data.content_filter = decode_content_filter_property(*v, decoded->little_endian);
  }
  return data;
}

}  // namespace kelvane::builtin_data
