/*
 * Tests the encoding and decoding of builtin discovery data: participant and endpoint records in
 * parameter-list form, the content filter property, data representation negotiation, appending a
 * shared-memory locator parameter and the participant message. Most tests build a payload from
 * (pid, hex value) pairs with payload(), decode it, and compare the record or the WireFormatError;
 * round trips use the records from record_samples.hpp and must give back an equal record. Required
 * parameters that are missing or malformed fail the decode, while unreadable optional ones are
 * dropped and leave their defaults.
 */
#include <gtest/gtest.h>

#include <string>

#include "builtin_data/data_representation.hpp"
#include "builtin_data/parameter_list.hpp"
#include "builtin_data/participant_message_data.hpp"
#include "builtin_data/pids.hpp"
#include "builtin_data/record_samples.hpp"
#include "builtin_data/shm_locator.hpp"
#include "xtypes/test_hex.hpp"

namespace kelvane::builtin_data {
namespace {

using kelvane::test::hex;
using rtps::WireFormatError;

// Missing or unreadable required values are reported as ValueOutOfRange with a fixed text, so
// tests compare whole errors.
WireFormatError out_of_range(std::string_view text) { return WireFormatError::ValueOutOfRange{text}; }

// A PL_CDR payload from (pid, hex value) pairs in the given byte order.
std::vector<std::uint8_t> payload(bool little_endian,
                                  const std::vector<std::pair<std::uint16_t, std::string>>& params) {
  ParameterList list;
  for (const auto& [pid, value] : params) list.push(pid, hex(value));
  // The 4-byte encapsulation header is PL_CDR_LE (00 03) or PL_CDR_BE (00 02); each hex value must
  // already be in that byte order, since it is copied as given.
  std::vector<std::uint8_t> out{0x00, static_cast<std::uint8_t>(little_endian ? 0x03 : 0x02), 0x00, 0x00};
  EXPECT_TRUE(list.append_to(out, little_endian).has_value());
  return out;
}

std::vector<std::uint16_t> pids_of(const std::vector<std::uint8_t>& bytes) {
  // Skips the 4-byte encapsulation header and reads the list little-endian, so it suits only
  // payloads made by to_pl_cdr_le.
  auto list = ParameterList::from_bytes(std::span(bytes).subspan(4), true);
  EXPECT_TRUE(list.has_value());
  std::vector<std::uint16_t> pids;
  for (const Parameter& p : list->parameters) pids.push_back(p.pid);
  return pids;
}

// Both GUIDs share the same 12-byte prefix and differ only in their final four bytes, the entity
// id.
constexpr std::string_view kGuidHex = "01 02 03 04 05 06 07 08 09 0A 0B 0C 00 00 01 C1";
constexpr std::string_view kEndpointGuidHex = "01 02 03 04 05 06 07 08 09 0A 0B 0C 00 00 07 03";
// CDR strings: a 4-byte little-endian length that counts the terminating zero, the characters,
// then zero padding up to a multiple of four.
constexpr std::string_view kTopicHex = "02 00 00 00 74 00 00 00";             // "t"
constexpr std::string_view kTypeHex = "05 00 00 00 54 65 78 74 00 00 00 00";  // "Text"

// The three parameters a publication or subscription cannot be decoded without, little-endian.
std::vector<std::pair<std::uint16_t, std::string>> required_endpoint_params() {
  return {{PID_ENDPOINT_GUID, std::string(kEndpointGuidHex)},
          {PID_TOPIC_NAME, std::string(kTopicHex)},
          {PID_TYPE_NAME, std::string(kTypeHex)}};
}

// Both the full sample and a record with only the GUID set must come back equal after encoding and
// decoding.
TEST(ParticipantDataTest, RoundTripsRepresentativeRecords) {
  ParticipantBuiltinTopicData minimal;
  minimal.guid = samples::sample_guid(0x40, rtps::ENTITYID_PARTICIPANT);
  for (const ParticipantBuiltinTopicData& p : {samples::full_participant(), minimal}) {
    auto bytes = p.to_pl_cdr_le();
    ASSERT_TRUE(bytes.has_value());
    auto decoded = ParticipantBuiltinTopicData::from_pl_cdr_le(*bytes);
    ASSERT_TRUE(decoded.has_value()) << rtps::to_string(decoded.error());
    EXPECT_EQ(*decoded, p);
  }
}

TEST(ParticipantDataTest, WritesParametersInOrder) {
  auto bytes = samples::full_participant().to_pl_cdr_le();
  ASSERT_TRUE(bytes.has_value());
  // 00 03 00 00 is the PL_CDR_LE header; the first parameter's value starts with the full sample's
  // protocol version 2.4.
  EXPECT_EQ(std::vector<std::uint8_t>(bytes->begin(), bytes->begin() + 12),
            hex("00 03 00 00 15 00 04 00 02 04 00 00"));
  // Pins the order in which ids are written, not only which ones appear.
  EXPECT_EQ(pids_of(*bytes),
            (std::vector<std::uint16_t>{0x0015, 0x0016, 0x0050, 0x0031, 0x0048, 0x0032, 0x0032, 0x0033,
                                        0x000F, 0x0058, 0x0002, 0x002C, 0x1001, 0x1002, 0x1006, 0x1010,
                                        0x1011, 0x1012, 0x0059}));

  ParticipantBuiltinTopicData minimal;
  // A record with only the GUID set still writes five parameters, the others carrying default
  // values, and then the closing four bytes.
  minimal.guid = rtps::Guid::from_bytes(std::span<const std::uint8_t, 16>(hex(kGuidHex).data(), 16));
  auto small = minimal.to_pl_cdr_le();
  ASSERT_TRUE(small.has_value());
  EXPECT_EQ(*small, hex("00 03 00 00 15 00 04 00 02 05 00 00 16 00 04 00 00 00 00 00"
                        "50 00 10 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 00 00 01 C1"
                        "58 00 04 00 00 00 00 00 02 00 08 00 64 00 00 00 00 00 00 00 01 00 00 00"));
}

TEST(ParticipantDataTest, RequiresTheParticipantGuid) {
  struct Case {
    std::string name;
    std::vector<std::uint8_t> bytes;
    WireFormatError error;
  };
  // Each case fails at a different stage: under 4 bytes there is no encapsulation header, 00 01 is
  // not a parameter-list encapsulation, a parameter declaring 16 value bytes with none after it
  // runs out, and a GUID that is absent or not 16 bytes long gives the same error.
  const std::vector<Case> cases = {
      {"short", hex("00 03 00"), WireFormatError::UnexpectedEof{4, 0}},
      {"CDR_LE encapsulation", hex("00 01 00 00 01 00 00 00"),
       WireFormatError::UnsupportedEncapsulation{{0x00, 0x01}}},
      {"list without sentinel", hex("00 03 00 00 50 00 10 00"), WireFormatError::UnexpectedEof{16, 4}},
      {"no guid", payload(true, {{PID_DOMAIN_ID, "00 00 00 00"}}),
       out_of_range("PARTICIPANT_GUID missing or wrong length")},
      {"guid of 12 bytes", payload(true, {{PID_PARTICIPANT_GUID, "01 02 03 04 05 06 07 08 09 0A 0B 0C"}}),
       out_of_range("PARTICIPANT_GUID missing or wrong length")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ParticipantBuiltinTopicData::from_pl_cdr_le(c.bytes);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.error);
  }
}

TEST(ParticipantDataTest, ReadsBigEndianPayloads) {
  // A PL_CDR_BE payload; from_pl_cdr_le follows the header's byte order, so the locator's port 00
  // 00 1C F3 reads as 7411 and the domain id 00 00 00 07 as 7.
  auto bytes =
      payload(false, {{PID_PARTICIPANT_GUID, std::string(kGuidHex)},
                      {PID_DEFAULT_UNICAST_LOCATOR,
                       "00 00 00 01 00 00 1C F3 00 00 00 00 00 00 00 00 00 00 00 00 0A 00 00 05"},
                      {PID_DOMAIN_ID, "00 00 00 07"},
                      {PID_PARTICIPANT_LEASE_DURATION, "00 00 00 0A 00 00 00 00"},
                      {PID_PROPERTY_LIST, "00 00 00 01 00 00 00 02 61 00 00 00 00 00 00 02 62 00 00 00"}});
  auto p = ParticipantBuiltinTopicData::from_pl_cdr_le(bytes);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->domain_id, 7u);
  EXPECT_EQ(p->lease_duration, (Duration{10, 0}));
  // Big-endian locators are read too, so such a peer is reachable.
  EXPECT_EQ(p->default_unicast_locators, (std::vector{rtps::Locator::udpv4({10, 0, 0, 5}, 7411)}));
  // Property list: count 1, then the name a and the value b, each a CDR string of length 2.
  EXPECT_EQ(p->properties.properties, (std::vector<WireProperty>{{"a", "b"}}));
}

TEST(ParticipantDataTest, KeepsEveryUdpv4LocatorOfEachKind) {
  // UDPv4 locators are kind, port and a 16-byte address whose last four bytes hold the IPv4
  // address; F3 1C read little-endian is 7411 and F4 1C is 7412.
  const std::string first = "01 00 00 00 F3 1C 00 00 00 00 00 00 00 00 00 00 00 00 00 00 0A 00 00 01";
  const std::string udpv6 = "02 00 00 00 F3 1C 00 00 FE 80 00 00 00 00 00 00 00 00 00 00 00 00 00 01";
  const std::string second = "01 00 00 00 F4 1C 00 00 00 00 00 00 00 00 00 00 00 00 00 00 0A 00 00 02";
  const std::string short_value = "01 00 00 00 F4 1C 00 00";
  // The IPv6 locator and the 8-byte value are dropped without failing the decode; second is kept
  // under both kinds, and each list keeps its arrival order.
  auto bytes = payload(true, {{PID_PARTICIPANT_GUID, std::string(kGuidHex)},
                              {PID_METATRAFFIC_UNICAST_LOCATOR, first},
                              {PID_METATRAFFIC_UNICAST_LOCATOR, udpv6},
                              {PID_DEFAULT_UNICAST_LOCATOR, second},
                              {PID_METATRAFFIC_UNICAST_LOCATOR, short_value},
                              {PID_METATRAFFIC_UNICAST_LOCATOR, second}});
  auto p = ParticipantBuiltinTopicData::from_pl_cdr_le(bytes);
  ASSERT_TRUE(p.has_value());
  const auto a = rtps::Locator::udpv4({10, 0, 0, 1}, 7411);
  const auto b = rtps::Locator::udpv4({10, 0, 0, 2}, 7412);
  EXPECT_EQ(p->metatraffic_unicast_locators, (std::vector{a, b}));
  EXPECT_EQ(p->default_unicast_locators, (std::vector{b}));
  EXPECT_TRUE(p->default_multicast_locators.empty());
  EXPECT_TRUE(p->metatraffic_multicast_locators.empty());

  std::vector<std::pair<std::uint16_t, std::string>> many{{PID_PARTICIPANT_GUID, std::string(kGuidHex)}};
  // Three more identical locators than the cap: duplicates are kept, and the list stops at exactly
  // kMaxParticipantLocatorsPerKind.
  for (std::size_t i = 0; i < kMaxParticipantLocatorsPerKind + 3; ++i)
    many.emplace_back(PID_DEFAULT_MULTICAST_LOCATOR, first);
  auto capped = ParticipantBuiltinTopicData::from_pl_cdr_le(payload(true, many));
  ASSERT_TRUE(capped.has_value());
  EXPECT_EQ(capped->default_multicast_locators.size(), kMaxParticipantLocatorsPerKind);
}

TEST(ParticipantDataTest, ToleratesUnusableOptionalParameters) {
  // Every optional value here is too short, too long, claims more than it holds, or has an unknown
  // kind, and 0x7777 is an unknown id; all are dropped, so the result equals a default record with
  // only the GUID. The second DOMAIN_ID is well formed yet ignored too: only the first occurrence
  // is considered, even when it is unusable.
  auto bytes =
      payload(true, {{PID_PARTICIPANT_GUID, std::string(kGuidHex)},
                     {PID_PROTOCOL_VERSION, ""},
                     {PID_DOMAIN_ID, "01 00 00 00 00 00 00 00"},
                     {PID_DOMAIN_ID, "02 00 00 00"},  // later duplicate ignored
                     {PID_BUILTIN_ENDPOINT_SET, "FF FF FF FF FF FF FF FF"},
                     {PID_PARTICIPANT_LEASE_DURATION, "05 00 00 00"},
                     {PID_USER_DATA, "09 00 00 00 01 02 03 04"},
                     {PID_DEFAULT_UNICAST_LOCATOR,
                      "03 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 7F 00 00 01"},
                     {PID_METATRAFFIC_UNICAST_LOCATOR, "01 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"},
                     {PID_PARTICIPANT_SECURITY_KEY_ESTABLISHMENT_ALGO_INFO, "01 00 00 00"},
                     {PID_PROPERTY_LIST, "05 00 00 00"},
                     {0x7777, "01 02 03 04"}});
  auto p = ParticipantBuiltinTopicData::from_pl_cdr_le(bytes);
  ASSERT_TRUE(p.has_value());
  ParticipantBuiltinTopicData expected;
  expected.guid = p->guid;
  EXPECT_EQ(*p, expected);
}

TEST(EndpointDataTest, RoundTripsRepresentativeRecords) {
  PublicationBuiltinTopicData reliable_minimal = samples::minimal_publication();
  // A writer that leaves reliability out decodes as Reliable, so this copy checks that a Reliable
  // kind round-trips as well as the minimal record's default kind.
  reliable_minimal.reliability.kind = ReliabilityKind::Reliable;
  for (const PublicationBuiltinTopicData& p :
       {samples::full_publication(), samples::minimal_publication(), reliable_minimal}) {
    auto bytes = p.to_pl_cdr_le();
    ASSERT_TRUE(bytes.has_value());
    auto decoded = PublicationBuiltinTopicData::from_pl_cdr_le(*bytes, rtps::VENDORID_KELVANE);
    ASSERT_TRUE(decoded.has_value()) << rtps::to_string(decoded.error());
    EXPECT_EQ(*decoded, p);
  }
  SubscriptionBuiltinTopicData minimal_sub;
  // Assigning through the base copies only the shared endpoint fields into a subscription, leaving
  // its own fields at their defaults; the writer kind in the GUID does not stop it decoding as a
  // subscription.
  static_cast<EndpointBuiltinTopicData&>(minimal_sub) = samples::minimal_publication();
  for (const SubscriptionBuiltinTopicData& s : {samples::full_subscription(), minimal_sub}) {
    auto bytes = s.to_pl_cdr_le();
    ASSERT_TRUE(bytes.has_value());
    auto decoded = SubscriptionBuiltinTopicData::from_pl_cdr_le(*bytes, rtps::VENDORID_KELVANE);
    ASSERT_TRUE(decoded.has_value()) << rtps::to_string(decoded.error());
    EXPECT_EQ(*decoded, s);
  }
}

TEST(EndpointDataTest, WritesParametersInOrder) {
  auto pub = samples::full_publication().to_pl_cdr_le();
  ASSERT_TRUE(pub.has_value());
  // Both orders are pinned; the subscription's list differs from the publication's only where the
  // two record types carry different fields.
  EXPECT_EQ(pids_of(*pub),
            (std::vector<std::uint16_t>{0x0050, 0x005A, 0x0005, 0x0007, 0x001D, 0x001A, 0x001F, 0x0006,
                                        0x001B, 0x0023, 0x002B, 0x0029, 0x002C, 0x002E, 0x002D, 0x0075,
                                        0x1004, 0x0080, 0x0081, 0x0082, 0x8002, 0x0073}));
  auto sub = samples::full_subscription().to_pl_cdr_le();
  ASSERT_TRUE(sub.has_value());
  EXPECT_EQ(pids_of(*sub),
            (std::vector<std::uint16_t>{0x0050, 0x005A, 0x0005, 0x0007, 0x001D, 0x001A, 0x001F,
                                        0x001B, 0x0023, 0x0029, 0x002C, 0x002E, 0x002D, 0x0075,
                                        0x0035, 0x1004, 0x0080, 0x0081, 0x0082, 0x8002, 0x0073}));
  // Value layouts: reliability kind and max blocking time; data representation padded.
  auto list = ParameterList::from_bytes(std::span(*pub).subspan(4), true);
  ASSERT_TRUE(list.has_value());
  // Reliable is written as 02 followed by the sample's {1, 0} blocking time; the list {2, 0} as a
  // count of 2 and two 16-bit values; String8Small{64} as a kind byte, the bound 0x40 = 64, and
  // two bytes of padding.
  EXPECT_EQ(list->find(PID_RELIABILITY)->value, hex("02 00 00 00 01 00 00 00 00 00 00 00"));
  EXPECT_EQ(list->find(PID_DATA_REPRESENTATION)->value, hex("02 00 00 00 02 00 00 00"));
  EXPECT_EQ(list->find(PID_TYPE_IDENTIFIER)->value, hex("70 40 00 00"));
}

TEST(EndpointDataTest, RequiredParametersAndTheirErrors) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::uint16_t, std::string>> params;
    WireFormatError error;
  };
  // A GUID of 20 bytes counts as missing; a topic of declared length 4 holding abcd has no
  // terminating zero; a type of declared length 9 needs 4 + 9 = 13 bytes from offset 0 of an
  // 8-byte value, hence UnexpectedEof{13, 0}.
  const std::vector<Case> cases = {
      {"no endpoint guid",
       {{PID_TOPIC_NAME, std::string(kTopicHex)}, {PID_TYPE_NAME, std::string(kTypeHex)}},
       out_of_range("ENDPOINT_GUID missing or wrong length")},
      {"endpoint guid of 20 bytes",
       {{PID_ENDPOINT_GUID, std::string(kEndpointGuidHex) + "00 00 00 00"},
        {PID_TOPIC_NAME, std::string(kTopicHex)},
        {PID_TYPE_NAME, std::string(kTypeHex)}},
       out_of_range("ENDPOINT_GUID missing or wrong length")},
      {"no topic",
       {{PID_ENDPOINT_GUID, std::string(kEndpointGuidHex)}, {PID_TYPE_NAME, std::string(kTypeHex)}},
       out_of_range("TOPIC_NAME missing")},
      {"no type",
       {{PID_ENDPOINT_GUID, std::string(kEndpointGuidHex)}, {PID_TOPIC_NAME, std::string(kTopicHex)}},
       out_of_range("TYPE_NAME missing")},
      {"topic without terminator",
       {{PID_ENDPOINT_GUID, std::string(kEndpointGuidHex)},
        {PID_TOPIC_NAME, "04 00 00 00 61 62 63 64"},
        {PID_TYPE_NAME, std::string(kTypeHex)}},
       out_of_range("CDR string missing null terminator")},
      {"type truncated",
       {{PID_ENDPOINT_GUID, std::string(kEndpointGuidHex)},
        {PID_TOPIC_NAME, std::string(kTopicHex)},
        {PID_TYPE_NAME, "09 00 00 00 61 62 63 64"}},
       WireFormatError::UnexpectedEof{13, 0}},
  };
  // Publications and subscriptions apply the same checks to the shared fields and report identical
  // errors.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto pub = PublicationBuiltinTopicData::from_pl_cdr_le(payload(true, c.params), rtps::VENDORID_KELVANE);
    ASSERT_FALSE(pub.has_value());
    EXPECT_EQ(pub.error(), c.error);
    auto sub = SubscriptionBuiltinTopicData::from_pl_cdr_le(payload(true, c.params), rtps::VENDORID_KELVANE);
    ASSERT_FALSE(sub.has_value());
    EXPECT_EQ(sub.error(), c.error);
  }
}

TEST(EndpointDataTest, DefaultsForAbsentParameters) {
  auto pub = PublicationBuiltinTopicData::from_pl_cdr_le(payload(true, required_endpoint_params()),
                                                         rtps::VENDORID_KELVANE);
  ASSERT_TRUE(pub.has_value());
  // Without a participant GUID parameter, the participant GUID is the endpoint's prefix with
  // ENTITYID_PARTICIPANT.
  EXPECT_EQ(pub->participant_guid.prefix, pub->endpoint_guid.prefix);
  EXPECT_EQ(pub->participant_guid.entity_id, rtps::ENTITYID_PARTICIPANT);
  EXPECT_EQ(pub->topic_name, "t");
  EXPECT_EQ(pub->type_name, "Text");
  EXPECT_EQ(pub->durability, DurabilityKind::Volatile);
  // A writer that leaves reliability out is reliable; a reader is best-effort.
  EXPECT_EQ(pub->reliability, (ReliabilityQos{ReliabilityKind::Reliable, DEFAULT_MAX_BLOCKING_TIME}));
  EXPECT_EQ(pub->liveliness, (LivelinessQos{LivelinessKind::Automatic, DURATION_INFINITE}));
  EXPECT_EQ(pub->deadline, DURATION_INFINITE);
  EXPECT_EQ(pub->lifespan, DURATION_INFINITE);
  EXPECT_EQ(pub->ownership_strength, 0);
  EXPECT_TRUE(pub->data_representation.empty());
  EXPECT_FALSE(pub->type_identifier.has_value());

  auto sub = SubscriptionBuiltinTopicData::from_pl_cdr_le(payload(true, required_endpoint_params()),
                                                          rtps::VENDORID_KELVANE);
  ASSERT_TRUE(sub.has_value());
  // With reliability absent, a reader takes BestEffort, yet both record types take the same
  // DEFAULT_MAX_BLOCKING_TIME.
  EXPECT_EQ(sub->reliability, (ReliabilityQos{ReliabilityKind::BestEffort, DEFAULT_MAX_BLOCKING_TIME}));
  EXPECT_FALSE(sub->content_filter.has_value());
}

TEST(EndpointDataTest, ToleratesOddValues) {
  auto params = required_endpoint_params();
  // Each value below is out of range, truncated or of the wrong size; decoding still succeeds,
  // falling back field by field.
  params.insert(params.end(), {
                                  {PID_RELIABILITY, "07 00 00 00 01 00 00 00 00 00 00 00"},
                                  {PID_DURABILITY, "09 00 00 00"},
                                  {PID_OWNERSHIP, "05 00 00 00"},
                                  {PID_LIVELINESS, "05 00 00 00 03 00 00 00 00 00 00 00"},
                                  {PID_DATA_REPRESENTATION, "03 00 00 00 02 00 01 00"},
                                  {PID_PARTITION, "02 00 00 00 02 00 00 00 61 00 00 00"},
                                  {PID_TYPE_IDENTIFIER, "F1 00 00 00"},
                                  {PID_SERVICE_INSTANCE_NAME, "00 00 00 00"},
                                  {PID_RELATED_ENTITY_GUID, "01 02 03 04"},
                                  {PID_TOPIC_ALIASES, "01 00 00 00"},
                                  {PID_ENDPOINT_SECURITY_INFO, "01 00 00 00"},
                                  {PID_CONTENT_FILTER_PROPERTY, "02 00 00 00 61 00 00 00"},
                                  {PID_DEADLINE, "01 00 00 00"},
                              });
  auto pub = PublicationBuiltinTopicData::from_pl_cdr_le(payload(true, params), rtps::VENDORID_KELVANE);
  ASSERT_TRUE(pub.has_value());
  // The unknown reliability kind 7 falls back to BestEffort but keeps its {1, 0} blocking time;
  // the unknown liveliness kind 5 likewise falls back to Automatic while keeping its {3, 0} lease.
  EXPECT_EQ(pub->reliability, (ReliabilityQos{ReliabilityKind::BestEffort, {1, 0}}));
  // Unknown durability 9 and ownership 5 fall back to Volatile and Shared.
  EXPECT_EQ(pub->durability, DurabilityKind::Volatile);
  EXPECT_EQ(pub->ownership, OwnershipKind::Shared);
  EXPECT_EQ(pub->liveliness, (LivelinessQos{LivelinessKind::Automatic, {3, 0}}));
  // The representation list claims three values but holds two; the two that fit are kept.
  EXPECT_EQ(pub->data_representation, (std::vector<std::int16_t>{2, 1}));
  // The partition claims two names but holds one, so none are kept.
  EXPECT_TRUE(pub->partition.empty());
  EXPECT_FALSE(pub->type_identifier.has_value());
  // A zero-length string, a 4-byte GUID, an alias list with no names and a 4-byte security info
  // each leave their field unset; a 4-byte deadline leaves it infinite.
  EXPECT_FALSE(pub->service_instance_name.has_value());
  EXPECT_FALSE(pub->related_entity_guid.has_value());
  EXPECT_FALSE(pub->topic_aliases.has_value());
  EXPECT_FALSE(pub->endpoint_security_info.has_value());
  EXPECT_EQ(pub->deadline, DURATION_INFINITE);
  auto sub = SubscriptionBuiltinTopicData::from_pl_cdr_le(payload(true, params), rtps::VENDORID_KELVANE);
  ASSERT_TRUE(sub.has_value());
  // The truncated content filter is dropped instead of failing the subscription.
  EXPECT_FALSE(sub->content_filter.has_value());
}

TEST(EndpointDataTest, ReadsBigEndianPayloads) {
  auto bytes = payload(false, {{PID_ENDPOINT_GUID, std::string(kEndpointGuidHex)},
                               {PID_TOPIC_NAME, "00 00 00 02 74 00 00 00"},
                               {PID_TYPE_NAME, "00 00 00 02 54 00 00 00"},
                               {PID_RELIABILITY, "00 00 00 02 00 00 00 00 00 00 00 05"},
                               {PID_DURABILITY, "00 00 00 01"},
                               {PID_DATA_REPRESENTATION, "00 00 00 01 00 02 00 00"},
                               {PID_TYPE_IDENTIFIER, "71 00 00 00 E8 03 00 00"}});
  auto sub = SubscriptionBuiltinTopicData::from_pl_cdr_le(bytes, rtps::VENDORID_KELVANE);
  ASSERT_TRUE(sub.has_value());
  EXPECT_EQ(sub->topic_name, "t");
  // Reliability 00 00 00 02 read big-endian is Reliable with blocking time {0, 5}; durability 00
  // 00 00 01 is TransientLocal.
  EXPECT_EQ(sub->reliability, (ReliabilityQos{ReliabilityKind::Reliable, {0, 5}}));
  EXPECT_EQ(sub->durability, DurabilityKind::TransientLocal);
  EXPECT_EQ(sub->data_representation, std::vector<std::int16_t>{2});
  // The type identifier is little-endian whatever the payload's order.
  EXPECT_EQ(sub->type_identifier, xtypes::TypeIdentifier{xtypes::String8Large{1000}});
}

TEST(EndpointDataTest, KeepsEveryUdpv4LocatorInOrder) {
  auto params = required_endpoint_params();
  params.insert(
      params.end(),
      {{PID_UNICAST_LOCATOR, "01 00 00 00 E9 1C 00 00 00 00 00 00 00 00 00 00 00 00 00 00 0A 00 00 02"},
       {PID_MULTICAST_LOCATOR, "01 00 00 00 E9 1C 00 00 00 00 00 00 00 00 00 00 00 00 00 00 EF FF 00 01"},
       // IPv6: unreachable over this transport, left out.
       {PID_UNICAST_LOCATOR, "02 00 00 00 E9 1C 00 00 FE 80 00 00 00 00 00 00 00 00 00 00 00 00 00 01"},
       {PID_UNICAST_LOCATOR, "01 00 00 00 EA 1C 00 00 00 00 00 00 00 00 00 00 00 00 00 00 7F 00 00 01"}});
  auto sub = SubscriptionBuiltinTopicData::from_pl_cdr_le(payload(true, params), rtps::VENDORID_KELVANE);
  ASSERT_TRUE(sub.has_value());
  // Ports E9 1C and EA 1C, read little-endian, are 7401 and 7402; dropping the IPv6 entry between
  // them leaves the rest in order.
  EXPECT_EQ(sub->unicast_locators, (std::vector<rtps::Locator>{rtps::Locator::udpv4({10, 0, 0, 2}, 7401),
                                                               rtps::Locator::udpv4({127, 0, 0, 1}, 7402)}));
  EXPECT_EQ(sub->multicast_locators,
            (std::vector<rtps::Locator>{rtps::Locator::udpv4({239, 255, 0, 1}, 7401)}));
  // Encoding the decoded record and decoding it again must give the same locators in the same
  // order.
  auto bytes = sub->to_pl_cdr_le();
  ASSERT_TRUE(bytes.has_value());
  auto again = SubscriptionBuiltinTopicData::from_pl_cdr_le(*bytes, rtps::VENDORID_KELVANE);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *sub);
}

// Another vendor's 0x8002 is something else (Fast DDS: a persistence GUID), never our
// type identifier.
TEST(EndpointDataTest, ReadsVendorSpecificIdsOnlyFromThisVendor) {
  auto params = required_endpoint_params();
  // Per the comment above the test, PID_TYPE_IDENTIFIER is the vendor-specific id 0x8002, so its
  // value is read only when the vendor passed is VENDORID_KELVANE.
  params.push_back({PID_TYPE_IDENTIFIER, "71 00 00 00 E8 03 00 00"});
  const auto bytes = payload(true, params);
  auto ours = PublicationBuiltinTopicData::from_pl_cdr_le(bytes, rtps::VENDORID_KELVANE);
  ASSERT_TRUE(ours.has_value());
  EXPECT_EQ(ours->type_identifier, xtypes::TypeIdentifier{xtypes::String8Large{1000}});
  // The Fast DDS and Cyclone vendor ids used in the capture tests; for both the value is ignored
  // and decoding still succeeds.
  for (const rtps::VendorId vendor : {rtps::VendorId{{0x01, 0x0F}}, rtps::VendorId{{0x01, 0x10}}}) {
    auto theirs = PublicationBuiltinTopicData::from_pl_cdr_le(bytes, vendor);
    ASSERT_TRUE(theirs.has_value());
    EXPECT_FALSE(theirs->type_identifier.has_value());
    auto sub = SubscriptionBuiltinTopicData::from_pl_cdr_le(bytes, vendor);
    ASSERT_TRUE(sub.has_value());
    EXPECT_FALSE(sub->type_identifier.has_value());
  }
}

TEST(EndpointDataTest, EncodingFailuresAreReported) {
  PublicationBuiltinTopicData p = samples::minimal_publication();
  // A type identifier that cannot be encoded fails the whole record with a fixed error instead of
  // leaving the parameter out.
  p.type_identifier = xtypes::TypeIdentifier{xtypes::StronglyConnectedComponent{{}, 0, 0}};
  auto r = p.to_pl_cdr_le();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), out_of_range("type_identifier encoding failed"));
}

TEST(ContentFilterTest, RoundTripsAndRejectsMalformations) {
  const ContentFilterProperty filter{"cft", "topic", "DDSSQL", "x = %0 AND y = %1", {"1", "two"}};
  auto bytes = encode_content_filter_property_le(filter);
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(decode_content_filter_property(*bytes, true), filter);
  // Cut to nothing, to 5 bytes, short by the last four bytes and short by the last byte; every cut
  // must fail to decode.
  for (std::size_t cut : {std::size_t{0}, std::size_t{5}, bytes->size() - 4, bytes->size() - 1}) {
    SCOPED_TRACE(cut);
    EXPECT_FALSE(decode_content_filter_property(std::span(*bytes).first(cut), true).has_value());
  }
}

TEST(DataRepresentationTest, Negotiates) {
  using data_representation::negotiate;
  struct Case {
    std::vector<std::int16_t> writer;
    std::vector<std::int16_t> reader;
    bool first_match;
    std::optional<std::int16_t> agreed;
  };
  // From these cases: an empty list acts as {0}; with the flag false only the writer's first entry
  // is tried against the reader's list, and with it true the first writer entry the reader accepts
  // wins. So {1, 2, 0} against {0, 2} gives 2, while {2, 0} against {0} gives 0 only with the flag
  // true.
  const std::vector<Case> cases = {
      {{2, 0}, {0}, true, 0},  {{2, 0}, {0}, false, std::nullopt}, {{}, {}, false, 0},
      {{}, {0, 2}, false, 0},  {{2}, {}, true, std::nullopt},      {{1, 2, 0}, {0, 2}, true, 2},
      {{2, 0}, {2}, false, 2}, {{1}, {0, 2}, true, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(negotiate(c.writer, c.reader, c.first_match), c.agreed);
  }
}

TEST(ShmLocatorTest, AppendsBeforeTheSentinel) {
  auto pub = samples::minimal_publication().to_pl_cdr_le();
  ASSERT_TRUE(pub.has_value());
  std::vector<std::uint8_t> extended = *pub;
  ASSERT_TRUE(inject_pid_shm_locator(extended, hex("AA BB CC DD EE")).has_value());
  // The 5-byte locator is padded to 8 and preceded by a 4-byte parameter header, so the payload
  // grows by 12; the new parameter takes the old sentinel's place and the sentinel is written
  // again after it.
  ASSERT_EQ(extended.size(), pub->size() + 12);
  EXPECT_TRUE(std::equal(pub->begin(), pub->end() - 4, extended.begin()));
  EXPECT_EQ(std::vector<std::uint8_t>(extended.end() - 16, extended.end()),
            hex("01 80 08 00 AA BB CC DD EE 00 00 00 01 00 00 00"));
  auto decoded = PublicationBuiltinTopicData::from_pl_cdr_le(extended, rtps::VENDORID_KELVANE);
  ASSERT_TRUE(decoded.has_value());
  // Decoding ignores the appended parameter, so the record equals the minimal publication it came
  // from.
  EXPECT_EQ(*decoded, samples::minimal_publication());

  struct Case {
    std::string name;
    std::vector<std::uint8_t> bytes;
    std::size_t locator_size;
    std::string_view text;
  };
  // A locator of 65533 bytes pads to 65536, beyond a 16-bit length, while 65532 is already a
  // multiple of four and fits; every failing case must leave bytes unchanged.
  const std::vector<Case> cases = {
      {"short", hex("01 00 00"), 4, "inject_pid_shm_locator: bytes too short"},
      {"no sentinel", hex("00 03 00 00 02 00 00 00"), 4,
       "inject_pid_shm_locator: missing PID_SENTINEL trailer"},
      {"locator too long", hex("01 00 00 00"), 65533, "inject_pid_shm_locator: locator > u16::MAX"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint8_t> bytes = c.bytes;
    auto r = inject_pid_shm_locator(bytes, std::vector<std::uint8_t>(c.locator_size, 1));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), out_of_range(c.text));
    EXPECT_EQ(bytes, c.bytes);
  }
  std::vector<std::uint8_t> largest = hex("01 00 00 00");
  EXPECT_TRUE(inject_pid_shm_locator(largest, std::vector<std::uint8_t>(65532, 1)).has_value());
}

TEST(ParticipantMessageDataTest, RoundTripsBothByteOrders) {
  const ParticipantMessageData message{samples::sample_guid(5, rtps::ENTITYID_PARTICIPANT).prefix,
                                       PARTICIPANT_MESSAGE_DATA_KIND_MANUAL_LIVELINESS_UPDATE,
                                       {1, 2, 3}};
  const ParticipantMessageData empty{samples::sample_guid(6, rtps::ENTITYID_PARTICIPANT).prefix,
                                     PARTICIPANT_MESSAGE_DATA_KIND_AUTOMATIC_LIVELINESS_UPDATE,
                                     {}};
  // A kind that is none of the named ones must round-trip as well.
  const ParticipantMessageData largest{samples::sample_guid(7, rtps::ENTITYID_PARTICIPANT).prefix,
                                       {0xAB, 0xCD, 0xEF, 0x01},
                                       std::vector<std::uint8_t>(MAX_DATA_LEN, 9)};
  // A message with data, one with none, and one at MAX_DATA_LEN, each in both byte orders; 24 is 4
  // header + 12 prefix + 4 kind + 4 length bytes, and the data follows unpadded.
  for (const auto& m : {message, empty, largest}) {
    for (bool little_endian : {true, false}) {
      auto bytes = m.to_cdr(little_endian);
      ASSERT_TRUE(bytes.has_value());
      EXPECT_EQ((*bytes)[1], little_endian ? 0x01 : 0x00);
      EXPECT_EQ(bytes->size(), 24 + m.data.size());
      EXPECT_EQ(ParticipantMessageData::from_cdr(*bytes), m);
    }
  }
  // The kind is four octets in wire order whatever the byte order; only the length follows it.
  auto le = message.to_cdr(true);
  EXPECT_EQ(std::vector<std::uint8_t>(le->begin() + 16, le->end()), hex("00 00 00 02 03 00 00 00 01 02 03"));
  auto be = message.to_cdr(false);
  EXPECT_EQ(std::vector<std::uint8_t>(be->begin() + 16, be->end()), hex("00 00 00 02 00 00 00 03 01 02 03"));
}

TEST(ParticipantMessageDataTest, ReadsTheStandardLayout) {
  // Cyclone's automatic liveliness message: prefix, kind 00 00 00 01, one data octet, padding.
  auto m = ParticipantMessageData::from_cdr(
      hex("00 01 00 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 00 00 00 01 01 00 00 00 00 00 00 00"));
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->participant_guid_prefix,
            rtps::Guid::from_bytes(std::span<const std::uint8_t, 16>(hex(kGuidHex).data(), 16)).prefix);
  EXPECT_EQ(m->kind, PARTICIPANT_MESSAGE_DATA_KIND_AUTOMATIC_LIVELINESS_UPDATE);
  // The length 01 00 00 00 gives one data octet; the three zero bytes after it are padding and are
  // not read as data.
  EXPECT_EQ(m->data, (std::vector<std::uint8_t>{0x00}));
  // Under this header the length 00 00 00 02 is read big-endian, giving the two data octets AA BB.
  auto big_endian = ParticipantMessageData::from_cdr(
      hex("00 06 00 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 00 00 00 02 00 00 00 02 AA BB"));
  ASSERT_TRUE(big_endian.has_value());
  EXPECT_EQ(big_endian->kind, PARTICIPANT_MESSAGE_DATA_KIND_MANUAL_LIVELINESS_UPDATE);
  EXPECT_EQ(big_endian->data, (std::vector<std::uint8_t>{0xAA, 0xBB}));
}

TEST(ParticipantMessageDataTest, RejectsMalformedMessages) {
  struct Case {
    std::string name;
    std::vector<std::uint8_t> bytes;
    WireFormatError error;
  };
  // A 20-byte header, prefix and kind, all zero, followed by the little-endian length 0x1001 with
  // no data behind it: the error is the cap, not a missing-data error, so the length is checked
  // against MAX_DATA_LEN before the data is read.
  std::vector<std::uint8_t> too_long = hex("00 01 00 00");
  too_long.resize(4 + 16, 0);
  const auto length = hex("01 10 00 00");
  too_long.insert(too_long.end(), length.begin(), length.end());
  // Body of 19: 23 bytes leave 19 after the header where 20 are needed at offset 4. Data missing:
  // a length of 5 at offset 24 with only one byte behind it.
  const std::vector<Case> cases = {
      {"short", hex("00 01 00"), WireFormatError::UnexpectedEof{4, 0}},
      {"PL_CDR_LE", hex("00 03 00 00"), WireFormatError::UnsupportedEncapsulation{{0x00, 0x03}}},
      {"first byte set", hex("01 01 00 00"), WireFormatError::UnsupportedEncapsulation{{0x01, 0x01}}},
      {"body of 19", std::vector<std::uint8_t>(23, 0), WireFormatError::UnexpectedEof{20, 4}},
      {"data above cap", too_long, out_of_range("ParticipantMessageData.data exceeds MAX_DATA_LEN")},
      {"data missing", hex("00 01 00 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 00 00 00 01 05 00 00 00 01"),
       WireFormatError::UnexpectedEof{5, 24}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ParticipantMessageData::from_cdr(c.bytes);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.error);
  }
  // Encoding enforces the same cap as decoding and reports the same error text.
  ParticipantMessageData big{
      {}, PARTICIPANT_MESSAGE_DATA_KIND_UNKNOWN, std::vector<std::uint8_t>(MAX_DATA_LEN + 1, 0)};
  auto r = big.to_cdr(true);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), out_of_range("ParticipantMessageData.data exceeds MAX_DATA_LEN"));
}

}  // namespace
}  // namespace kelvane::builtin_data
