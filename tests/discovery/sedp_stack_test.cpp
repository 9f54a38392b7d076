/*
 * Exercises SedpStack end to end. Pairs of stacks exchange publication and subscription
 * announcements through Exchange, an in-memory network that routes each datagram by its target
 * port and can lose, duplicate and reorder it. The tests then check which events each side reports
 * and what its cache holds. A run alternates ticks of both stacks, whose output is put in flight,
 * with delivery of everything in flight, so anything a stack sends in answer can only leave
 * through a later tick. Other tests hand-build or alter datagrams and deliver them straight to one
 * stack, and a capture replay feeds recorded traffic to one stack per participant found in it.
 */
#include "discovery/sedp_stack.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <deque>
#include <map>
#include <random>
#include <set>
#include <string>

#include "builtin_data/pids.hpp"
#include "discovery/discovery_samples.hpp"
#include "discovery/entity_ids.hpp"
#include "discovery/spdp.hpp"
#include "rtps/captures.hpp"
#include "rtps/message_header.hpp"

namespace kelvane::discovery {
namespace {

using namespace std::chrono_literals;
using builtin_data::PublicationBuiltinTopicData;
using builtin_data::SubscriptionBuiltinTopicData;
using testing::decode;
using testing::prefix;

// Each stack is reached by its port alone: deliver hands datagrams for kPortA to stack a and
// datagrams for kPortB to stack b.
constexpr std::uint32_t kPortA = 7410;
constexpr std::uint32_t kPortB = 7412;

// Participant data naming one metatraffic unicast locator on the loopback address at `port`.
// Giving it to the other stack tells that stack where to send, and the port is all Exchange routes
// on.
builtin_data::ParticipantBuiltinTopicData sedp_participant(std::uint8_t seed, std::uint32_t port) {
  auto p = testing::participant(seed);
  p.metatraffic_unicast_locators = {rtps::Locator::udpv4({127, 0, 0, 1}, port)};
  return p;
}

// The entity key is three bytes with only the last one set, so keys 1 to 255 give distinct GUIDs
// under one prefix, and the kind tells writers from readers.
rtps::Guid endpoint(const rtps::GuidPrefix& participant, std::uint8_t key, rtps::EntityKind kind) {
  return rtps::Guid{participant, rtps::EntityId{{0, 0, key}, kind}};
}

// A reliable writer on type Text whose endpoint GUID depends only on the prefix and the key. The
// topic is not part of it, which is why the tests rebuild a GUID with an empty topic.
PublicationBuiltinTopicData publication(const rtps::GuidPrefix& participant, std::uint8_t key,
                                        std::string topic) {
  PublicationBuiltinTopicData p;
  p.participant_guid = rtps::Guid{participant, rtps::ENTITYID_PARTICIPANT};
  p.endpoint_guid = endpoint(participant, key, rtps::EntityKind::UserWriterNoKey);
  p.topic_name = std::move(topic);
  p.type_name = "Text";
  p.reliability.kind = builtin_data::ReliabilityKind::Reliable;
  p.data_representation = {2};
  p.unicast_locators = {rtps::Locator::udpv4({127, 0, 0, 1}, 7411)};
  return p;
}

SubscriptionBuiltinTopicData subscription(const rtps::GuidPrefix& participant, std::uint8_t key,
                                          std::string topic) {
  SubscriptionBuiltinTopicData s;
  // Copies the endpoint part of the matching publication, then switches the kind to a reader, so a
  // publication and a subscription with the same prefix and key still have different GUIDs.
  static_cast<builtin_data::EndpointBuiltinTopicData&>(s) = publication(participant, key, std::move(topic));
  s.endpoint_guid.entity_id.entity_kind = rtps::EntityKind::UserReaderNoKey;
  return s;
}

// A key-only DATA from `from`'s publications announcer disposing `disposed`: with the GUID
// as key hash in the inline QoS, or as PID_ENDPOINT_GUID in a serialized key.
std::vector<std::uint8_t> disposal_datagram(const rtps::GuidPrefix& from, rtps::SequenceNumber sn,
                                            const rtps::Guid& disposed, bool as_key_hash) {
  const auto guid = disposed.to_bytes();
  // Fixed bytes open the inline QoS list. The GUID goes after them only in the key-hash form, and
  // the same four closing bytes end the list either way.
  std::vector<std::uint8_t> inline_qos{0x71, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00, 0x03};
  if (as_key_hash) {
    inline_qos.insert(inline_qos.end(), {0x70, 0x00, 0x10, 0x00});
    inline_qos.insert(inline_qos.end(), guid.begin(), guid.end());
  }
  inline_qos.insert(inline_qos.end(), {0x01, 0x00, 0x00, 0x00});
  // Body layout: four leading bytes, the reader id then the writer id, an eight-byte sequence
  // number, then the inline QoS.
  std::vector<std::uint8_t> body{0x00, 0x00, 0x10, 0x00};
  for (const rtps::EntityId& id : {ENTITYID_SEDP_PUBLICATIONS_READER, ENTITYID_SEDP_PUBLICATIONS_WRITER}) {
    const auto bytes = id.to_bytes();
    body.insert(body.end(), bytes.begin(), bytes.end());
  }
  // Only the lowest byte of `sn` is written, so it must stay below 256; the tests pass 3 and 4.
  body.insert(body.end(), {0, 0, 0, 0, static_cast<std::uint8_t>(sn), 0, 0, 0});
  body.insert(body.end(), inline_qos.begin(), inline_qos.end());
  std::uint8_t flags = 0x03;  // E, Q
  // Without a key hash, the GUID travels as the serialized key instead, wrapped in fixed bytes.
  if (!as_key_hash) {
    flags |= 0x20;  // K: the serialized key follows
    body.insert(body.end(), {0x00, 0x03, 0x00, 0x00, 0x5A, 0x00, 0x10, 0x00});
    body.insert(body.end(), guid.begin(), guid.end());
    body.insert(body.end(), {0x01, 0x00, 0x00, 0x00});
  }
  std::vector<std::uint8_t> out;
  // The header names `from` as sender, so a test can dispose an endpoint whose prefix differs from
  // the sender's.
  rtps::MessageHeader{rtps::PROTOCOLVERSION_2_5, rtps::VENDORID_KELVANE, from}.append_to(out);
  // Submessage header: id, flags, then the body length as a little-endian 16-bit value, low byte
  // first, so a body must stay under 65536 bytes.
  out.insert(out.end(), {0x15, flags, static_cast<std::uint8_t>(body.size()),
                         static_cast<std::uint8_t>(body.size() >> 8)});
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// Two stacks wired through a seeded in-memory network addressed by port that drops,
// duplicates and reorders datagrams.
struct Exchange {
  SedpStack a{prefix(1), rtps::VENDORID_KELVANE};
  SedpStack b{prefix(2), rtps::VENDORID_KELVANE};
  // Reseeded by the constructor with the test's seed, so each run with one seed repeats the same
  // losses, copies and orderings.
  std::mt19937 rng;
  // Probabilities in [0, 1], applied to each target of each datagram. Both start at zero, so a
  // test that leaves them alone gets a network that only reorders.
  double loss = 0.0;
  double duplication = 0.0;
  // Datagrams waiting for delivery, each paired with the port of its target.
  std::deque<std::pair<std::uint32_t, std::vector<std::uint8_t>>> in_flight;
  std::map<rtps::Guid, int> events_at_a;  // every new or changed record reported
  std::map<rtps::Guid, int> events_at_b;
  // Endpoint GUIDs that a reports as removed publications. Removals at b and removed subscriptions
  // on either side are not collected.
  std::vector<rtps::Guid> removed_at_a;
  // Counts every attempted send per target, lost ones included, so an unchanged count proves that
  // no stack sent anything.
  std::size_t sent = 0;

  // Each stack is told about the other, with the other's port as its only metatraffic locator,
  // before any record is exchanged.
  explicit Exchange(unsigned seed) : rng(seed) {
    a.on_participant_discovered(sedp_participant(2, kPortB));
    b.on_participant_discovered(sedp_participant(1, kPortA));
  }

  // True with probability p: a draw from [0, 1) below p. So p = 0 never fires and p = 1 always
  // does.
  bool chance(double p) { return std::uniform_real_distribution<double>(0.0, 1.0)(rng) < p; }

  // Makes one copy per target locator of each datagram, drops it with probability `loss`, and
  // doubles it with probability `duplication`.
  void send(const std::vector<rtps::OutboundDatagram>& out) {
    for (const auto& datagram : out) {
      for (const rtps::Locator& target : *datagram.targets) {
        ++sent;
        if (chance(loss)) continue;
        const std::size_t copies = chance(duplication) ? 2 : 1;
        for (std::size_t i = 0; i < copies; ++i) {
          // The insertion index ranges from 0 to size inclusive, so each copy lands at a random
          // place, possibly the end. This reorders datagrams sent in the same step.
          const std::size_t at = std::uniform_int_distribution<std::size_t>(0, in_flight.size())(rng);
          in_flight.insert(in_flight.begin() + static_cast<std::ptrdiff_t>(at),
                           {target.port, datagram.bytes});
        }
      }
    }
  }

  // Counts one per endpoint GUID for each reported publication or subscription, so a duplicate
  // event shows up as a count of 2.
  void record(const SedpEvents& events, std::map<rtps::Guid, int>& seen, std::vector<rtps::Guid>* removed) {
    for (const auto& p : events.publications) ++seen[p.endpoint_guid];
    for (const auto& s : events.subscriptions) ++seen[s.endpoint_guid];
    if (removed != nullptr) {
      removed->insert(removed->end(), events.removed_publications.begin(), events.removed_publications.end());
    }
  }

  // Bypasses the network: the datagram reaches the stack on `port` at once, with no loss. Handling
  // must succeed even for duplicates and for stale or refused records.
  void deliver(const std::vector<std::uint8_t>& bytes, std::uint32_t port, std::chrono::nanoseconds now) {
    ASSERT_TRUE(port == kPortA || port == kPortB);
    auto events = (port == kPortA ? a : b).handle_datagram(decode(bytes), now);
    ASSERT_TRUE(events.has_value());
    record(*events, port == kPortA ? events_at_a : events_at_b, port == kPortA ? &removed_at_a : nullptr);
  }

  void run(std::chrono::nanoseconds from, std::chrono::nanoseconds to) {
    // Runs in steps of 10 ms. In each step both stacks tick first and their output goes in flight,
    // then everything in flight is delivered at that time, including datagrams sent before the
    // run.
    for (std::chrono::nanoseconds now = from; now < to; now += 10ms) {
      for (SedpStack* stack : {&a, &b}) {
        auto out = stack->tick(now);
        ASSERT_TRUE(out.has_value());
        send(*out);
      }
      // Delivery empties the queue every step, so reordering only mixes datagrams queued during
      // the same step.
      while (!in_flight.empty()) {
        auto [port, bytes] = std::move(in_flight.front());
        in_flight.pop_front();
        deliver(bytes, port, now);
      }
    }
  }
};

// Parameterised by the network seed.
class SedpExchangeTest : public ::testing::TestWithParam<unsigned> {};

// Announcements made before and after the exchange starts reach the other side exactly
// once each despite loss, duplication and reordering; then the line falls quiet.
TEST_P(SedpExchangeTest, EveryAnnouncementArrivesOnce) {
  // With 30% loss and 20% duplication, every record can arrive only through the stacks' own repair
  // over the following ticks.
  Exchange x(GetParam());
  x.loss = 0.3;
  x.duplication = 0.2;
  std::set<rtps::Guid> from_a;
  std::set<rtps::Guid> from_b;
  // Twelve publications from a and twelve subscriptions from b on the same twelve topics, all sent
  // before the first tick.
  for (std::uint8_t key = 1; key <= 12; ++key) {
    auto pub = x.a.announce_publication(publication(prefix(1), key, "topic" + std::to_string(key)));
    ASSERT_TRUE(pub.has_value());
    x.send(*pub);
    from_a.insert(publication(prefix(1), key, "").endpoint_guid);
    auto sub = x.b.announce_subscription(subscription(prefix(2), key, "topic" + std::to_string(key)));
    ASSERT_TRUE(sub.has_value());
    x.send(*sub);
    from_b.insert(subscription(prefix(2), key, "").endpoint_guid);
  }
  x.run(0s, 3s);
  // A late announcement with a 48 kB partition list goes out in fragments.
  auto big = publication(prefix(2), 40, "big");
  big.partition.assign(3000, "partition");
  auto sent = x.b.announce_publication(big);
  ASSERT_TRUE(sent.has_value());
  x.send(*sent);
  from_b.insert(big.endpoint_guid);
  // Five more seconds under the same loss let the large late record get through.
  x.run(3s, 8s);

  // Comparing whole maps checks both that every GUID was reported and that none was reported
  // twice.
  std::map<rtps::Guid, int> once_each;
  for (const auto& guid : from_a) once_each[guid] = 1;
  EXPECT_EQ(x.events_at_b, once_each);
  once_each.clear();
  for (const auto& guid : from_b) once_each[guid] = 1;
  EXPECT_EQ(x.events_at_a, once_each);
  EXPECT_EQ(x.a.cache().subscriptions().size(), 12U);
  // The large record held by a must equal the announced one field for field.
  EXPECT_EQ(x.a.cache().find_publication(big.endpoint_guid)->announcement, big);
  EXPECT_EQ(x.b.cache().publications().size(), 12U);

  // Everything is acknowledged: no heartbeats, no acknowledgements.
  x.loss = 0;
  // With loss turned off, two further seconds must add no send attempt at all.
  const std::size_t before = x.sent;
  x.run(8s, 10s);
  EXPECT_EQ(x.sent, before);
}

// Four seeds give four patterns of loss, duplication and reordering.
INSTANTIATE_TEST_SUITE_P(Seeds, SedpExchangeTest, ::testing::Values(1U, 7U, 42U, 2026U));

// Only new or changed records are events; the latest announcement replaces the earlier.
TEST(SedpStackTest, ReannouncementsReportOnlyChanges) {
  // Default network: no loss and no duplication, only reordering.
  Exchange x(5);
  auto pub = publication(prefix(2), 1, "t");
  // The same record is announced three times, each time followed by half a second of exchange, and
  // must still give a single event.
  for (int i = 0; i < 3; ++i) {
    auto sent = x.b.announce_publication(pub);
    ASSERT_TRUE(sent.has_value());
    x.send(*sent);
    x.run(std::chrono::seconds(i), std::chrono::seconds(i) + 500ms);
  }
  EXPECT_EQ(x.events_at_a[pub.endpoint_guid], 1);
  // Changing the partition makes the fourth announcement a changed record, which gives a second
  // event and replaces the cached partition.
  pub.partition = {"A"};
  auto sent = x.b.announce_publication(pub);
  ASSERT_TRUE(sent.has_value());
  x.send(*sent);
  x.run(5s, 6s);
  EXPECT_EQ(x.events_at_a[pub.endpoint_guid], 2);
  EXPECT_EQ(x.a.cache().find_publication(pub.endpoint_guid)->announcement.partition, pub.partition);
}

// Disposals (key hash or serialized key) remove the endpoint and report it.
TEST(SedpStackTest, DisposalsRemoveTheEndpoint) {
  // Each disposal encoding runs against a fresh exchange.
  for (const bool as_key_hash : {true, false}) {
    SCOPED_TRACE(as_key_hash);
    Exchange x(3);
    const auto first = publication(prefix(2), 1, "t");
    const auto second = publication(prefix(2), 2, "u");
    for (const auto& pub : {first, second}) {
      auto sent = x.b.announce_publication(pub);
      ASSERT_TRUE(sent.has_value());
      x.send(*sent);
    }
    x.run(0s, 1s);
    ASSERT_EQ(x.a.cache().publications().size(), 2U);
    // A disposal naming another participant's endpoint changes nothing.
    x.deliver(disposal_datagram(prefix(2), 3, publication(prefix(9), 1, "t").endpoint_guid, as_key_hash),
              kPortA, 2s);
    EXPECT_EQ(x.a.cache().publications().size(), 2U);
    // Sequence numbers 3 and 4 keep the two hand-built disposals from b increasing. Both go
    // straight to a on kPortA.
    x.deliver(disposal_datagram(prefix(2), 4, first.endpoint_guid, as_key_hash), kPortA, 2s);
    // Exactly one removal is reported, so the disposal naming prefix 9's endpoint reported
    // nothing.
    EXPECT_EQ(x.removed_at_a, std::vector<rtps::Guid>{first.endpoint_guid});
    EXPECT_EQ(x.a.cache().find_publication(first.endpoint_guid), nullptr);
    EXPECT_NE(x.a.cache().find_publication(second.endpoint_guid), nullptr);
  }
}

// Records about someone else's endpoints, of the wrong kind, or from a participant not
// discovered are refused.
TEST(SedpStackTest, RefusesForeignAndUnknownAnnouncements) {
  Exchange x(9);
  // Three faulty records sent by b: an endpoint under prefix 3, a reader kind inside a
  // publication, and a participant GUID whose prefix does not match the endpoint's.
  auto foreign = publication(prefix(3), 1, "t");
  auto wrong_kind = publication(prefix(2), 2, "t");
  wrong_kind.endpoint_guid.entity_id.entity_kind = rtps::EntityKind::UserReaderNoKey;
  auto other_participant = publication(prefix(2), 3, "t");
  other_participant.participant_guid.prefix = prefix(3);
  const auto good = publication(prefix(2), 4, "t");
  for (const auto& pub : {foreign, wrong_kind, other_participant, good}) {
    auto sent = x.b.announce_publication(pub);
    ASSERT_TRUE(sent.has_value());
    x.send(*sent);
  }
  x.run(0s, 1s);
  // Only the good record produces an event at a.
  EXPECT_EQ(x.events_at_a, (std::map<rtps::Guid, int>{{good.endpoint_guid, 1}}));

  // A participant a was never told about.
  SedpStack stranger(prefix(4), rtps::VENDORID_KELVANE);
  // The stranger knows a, but a never learned of prefix 4, so a must drop the stranger's records.
  stranger.on_participant_discovered(sedp_participant(1, kPortA));
  auto sent = stranger.announce_publication(publication(prefix(4), 1, "t"));
  ASSERT_TRUE(sent.has_value());
  // The stranger's tick output only has to succeed; it is never delivered.
  auto hello = stranger.tick(0s);
  ASSERT_TRUE(hello.has_value());
  ASSERT_FALSE(sent->empty());
  // Each announcement datagram goes straight to a. Handling succeeds yet yields no event, and a's
  // cache still holds only the good publication.
  for (const auto& datagram : *sent) {
    auto events = x.a.handle_datagram(decode(datagram.bytes), 2s);
    ASSERT_TRUE(events.has_value());
    EXPECT_TRUE(events->empty());
  }
  EXPECT_EQ(x.a.cache().publications().size(), 1U);

  // Removing a participant drops its endpoints and reports them.
  const SedpEvents removed = x.a.on_participant_removed(prefix(2));
  // Removing prefix 2 reports its one remaining publication and empties a's publications.
  EXPECT_EQ(removed.removed_publications, std::vector<rtps::Guid>{good.endpoint_guid});
  EXPECT_TRUE(x.a.cache().publications().empty());
}

// A refresh with the same locators changes nothing; new locators keep the proxies' state
// and bring one final heartbeat that asks for no answer.
TEST(SedpStackTest, RefreshKeepsProxyState) {
  // Both stacks publish, so each holds state for the other before the refresh.
  Exchange x(11);
  for (SedpStack* stack : {&x.a, &x.b}) {
    const rtps::GuidPrefix self = stack == &x.a ? prefix(1) : prefix(2);
    auto sent = stack->announce_publication(publication(self, 1, "t"));
    ASSERT_TRUE(sent.has_value());
    x.send(*sent);
  }
  x.run(0s, 1s);
  ASSERT_EQ(x.events_at_b.size(), 1U);
  // Rediscovering b with identical data must leave a with nothing to send on its next tick.
  x.a.on_participant_discovered(sedp_participant(2, kPortB));
  auto quiet = x.a.tick(2s);
  ASSERT_TRUE(quiet.has_value());
  EXPECT_TRUE(quiet->empty());

  auto moved = sedp_participant(2, kPortB);
  // Adds a second loopback address on b's port. The datagram's targets must then equal both
  // locators, in the same order.
  moved.metatraffic_unicast_locators.push_back(rtps::Locator::udpv4({127, 0, 0, 2}, kPortB));
  x.a.on_participant_discovered(moved);
  auto out = x.a.tick(3s);
  ASSERT_TRUE(out.has_value());
  ASSERT_EQ(out->size(), 1U);
  EXPECT_EQ(*out->front().targets, moved.metatraffic_unicast_locators);
  std::size_t heartbeats = 0;
  // Only heartbeat submessages are counted; any other submessages in the datagram are passed over.
  for (const auto& submessage : decode(out->front().bytes).submessages) {
    if (const auto* heartbeat = std::get_if<rtps::HeartbeatSubmessage>(&submessage)) {
      EXPECT_TRUE(heartbeat->final_flag);
      ++heartbeats;
    }
  }
  EXPECT_EQ(heartbeats, 1U);
  const std::size_t before = x.sent;
  // b receives the heartbeat at once. Because it asks for no answer, a further second of exchange
  // must send nothing, and b must not report a's publication again.
  x.deliver(out->front().bytes, kPortB, 3s);
  x.run(3s, 4s);
  EXPECT_EQ(x.sent, before);
  EXPECT_EQ(x.events_at_b.size(), 1U);
  EXPECT_EQ(x.events_at_b.begin()->second, 1);
}

// Some vendors address SEDP DATA to no reader in particular.
TEST(SedpStackTest, AcceptsDataAddressedToTheUnknownReader) {
  Exchange x(13);
  const auto pub = publication(prefix(2), 1, "t");
  auto sent = x.b.announce_publication(pub);
  ASSERT_TRUE(sent.has_value());
  ASSERT_EQ(sent->size(), 1U);
  std::vector<std::uint8_t> bytes = sent->front().bytes;
  // An eight-byte pair of ids searched for in the encoded DATA; the assertion fails if the
  // encoding does not contain it.
  const std::array<std::uint8_t, 8> ids{0x00, 0x00, 0x03, 0xC7, 0x00, 0x00, 0x03, 0xC2};
  auto at = std::search(bytes.begin(), bytes.end(), ids.begin(), ids.end());
  ASSERT_NE(at, bytes.end());
  // Zeroing the first four bytes of the match gives the variant this test is named for, and a must
  // still report the publication once.
  std::fill(at, at + 4, std::uint8_t{0});
  x.deliver(bytes, kPortA, 1s);
  EXPECT_EQ(x.events_at_a, (std::map<rtps::Guid, int>{{pub.endpoint_guid, 1}}));
}

// Parameterised by the name of the capture fixture.
class SedpCapturesTest : public ::testing::TestWithParam<std::string> {};

// The SEDP records of real Cyclone DDS and Fast DDS traffic, replayed to a stack standing
// in for each participant, produce the announced endpoints of the "Text" topics.
TEST_P(SedpCapturesTest, RecordsDecodeIntoEvents) {
  std::vector<rtps::DecodedDatagram> datagrams;
  std::map<rtps::GuidPrefix, builtin_data::ParticipantBuiltinTopicData> participants;
  for (const auto& bytes : rtps::testing::read_capture_fixture(GetParam())) {
    datagrams.push_back(decode(bytes));
    // A default prefix is passed as self, so no participant in the capture is filtered out as its
    // own. Only announcements are kept, keyed by their source.
    auto message = parse_spdp(datagrams.back(), rtps::GuidPrefix{});
    if (const auto* a = message ? std::get_if<SpdpAnnouncement>(&*message) : nullptr)
      participants.emplace(a->source, a->data);
  }
  // At least two participants are needed for anyone to announce endpoints to someone else.
  ASSERT_GE(participants.size(), 2U);
  std::map<rtps::GuidPrefix, SedpStack> stacks;
  for (const auto& [self, data] : participants) {
    // One stack per participant found, built in place under that participant's prefix and told
    // about every participant in the capture, its own data included.
    SedpStack& stack = stacks.try_emplace(self, self, rtps::VENDORID_KELVANE).first->second;
    for (const auto& [other, other_data] : participants) stack.on_participant_discovered(other_data);
  }
  std::set<std::string> writer_topics;
  std::set<std::string> reader_topics;
  std::set<std::pair<rtps::GuidPrefix, rtps::Guid>> announced;  // (stack, endpoint)
  std::size_t removals = 0;
  for (const auto& datagram : datagrams) {
    for (auto& [self, stack] : stacks) {
      // Every datagram is replayed to every stack, all at the same time of 1 s.
      auto events = stack.handle_datagram(datagram, 1s);
      ASSERT_TRUE(events.has_value());
      const auto check = [&](const builtin_data::EndpointBuiltinTopicData& e, rtps::EntityKind kind) {
        // Each endpoint must belong to another participant seen in the capture, have a participant
        // GUID with the same prefix, be of the expected kind and use type Text.
        EXPECT_NE(e.endpoint_guid.prefix, self);
        EXPECT_TRUE(participants.contains(e.endpoint_guid.prefix));
        EXPECT_EQ(e.participant_guid.prefix, e.endpoint_guid.prefix);
        EXPECT_EQ(e.endpoint_guid.entity_id.entity_kind, kind);
        EXPECT_EQ(e.type_name, "Text");
        // Fast DDS's 0x8002 is not a type identifier.
        EXPECT_FALSE(e.type_identifier.has_value());
        // Fast DDS names each endpoint's own locators; they are kept.
        if (participants.at(e.endpoint_guid.prefix).vendor_id == rtps::VendorId{{0x01, 0x0F}}) {
          EXPECT_FALSE(e.unicast_locators.empty());
        }
        // Any locator that is kept is UDPv4 with a nonzero port.
        for (const auto& locator : e.unicast_locators) {
          EXPECT_EQ(locator.kind, rtps::LOCATOR_KIND_UDPv4);
          EXPECT_NE(locator.port, 0U);
        }
      };
      for (const auto& p : events->publications) {
        check(p, rtps::EntityKind::UserWriterNoKey);
        writer_topics.insert(p.topic_name);
        // Pairs are kept per stack, so a removal is matched only against what that same stack
        // reported.
        announced.insert({self, p.endpoint_guid});
      }
      for (const auto& s : events->subscriptions) {
        check(s, rtps::EntityKind::UserReaderNoKey);
        reader_topics.insert(s.topic_name);
        announced.insert({self, s.endpoint_guid});
      }
      // The peers dispose of their endpoints as they shut down.
      for (const auto* removed : {&events->removed_publications, &events->removed_subscriptions}) {
        for (const auto& guid : *removed) {
          // A removal must follow that stack's own report of the endpoint, and afterwards neither
          // cache lookup may find it.
          EXPECT_TRUE(announced.contains({self, guid}));
          EXPECT_EQ(stack.cache().find_publication(guid), nullptr);
          EXPECT_EQ(stack.cache().find_subscription(guid), nullptr);
          ++removals;
        }
      }
    }
  }
  // Writers and readers must each cover exactly these three topic names, and at least one disposal
  // must appear.
  const std::set<std::string> topics{"small", "big", "hist"};
  EXPECT_EQ(writer_topics, topics);
  EXPECT_EQ(reader_topics, topics);
  EXPECT_GT(removals, 0U);
}

// Fixture names passed to read_capture_fixture.
INSTANTIATE_TEST_SUITE_P(Captures, SedpCapturesTest, ::testing::Values("cc", "ff", "cf", "fc"));

}  // namespace
}  // namespace kelvane::discovery
