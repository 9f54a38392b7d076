/*
 * Tests WlpEndpoint, which sends its participant's liveliness pulses to discovered peers that
 * announce participant message endpoints and reports which peers a received datagram asserts. Pair
 * links two endpoints with a 3 s period through in-memory delivery by port, ticking a and then b
 * every 100 ms, and records when each one hears the other. The tests cover the pulse schedule,
 * losses at the start, when heartbeats are sent, rediscovery with the same or new locators,
 * removed or non-participating peers, pulses that claim another participant, and replays of
 * captured traffic.
 */
#include "discovery/wlp.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>
#include <string>

#include "discovery/discovery_samples.hpp"
#include "discovery/entity_ids.hpp"
#include "discovery/spdp.hpp"
#include "rtps/captures.hpp"
#include "rtps/message_header.hpp"

namespace kelvane::discovery {
namespace {

using namespace std::chrono_literals;
using builtin_data::PARTICIPANT_MESSAGE_DATA_KIND_AUTOMATIC_LIVELINESS_UPDATE;
using builtin_data::ParticipantMessageData;
using testing::decode;
using testing::prefix;

// Pair chooses the receiving endpoint by these two ports.
constexpr std::uint32_t kPortA = 7410;
constexpr std::uint32_t kPortB = 7412;

builtin_data::ParticipantBuiltinTopicData wlp_participant(std::uint8_t seed, std::uint32_t port) {
  auto p = testing::participant(seed);
  // Adds the participant message writer and reader bits; RemovedOrNonParticipatingPeersGetNothing
  // shows that a peer without them receives nothing.
  p.builtin_endpoint_set =
      0x3F | BUILTIN_ENDPOINT_PARTICIPANT_MESSAGE_WRITER | BUILTIN_ENDPOINT_PARTICIPANT_MESSAGE_READER;
  p.metatraffic_unicast_locators = {rtps::Locator::udpv4({127, 0, 0, 1}, port)};
  return p;
}

// Two endpoints wired through an in-memory network addressed by port; `drop` decides per
// datagram (sender port, time) whether it is lost.
struct Pair {
  // With this 3 s argument the tests below hear pulses at 0, 3, 6 and 9 s.
  WlpEndpoint a{prefix(1), rtps::VENDORID_KELVANE, 3s};
  WlpEndpoint b{prefix(2), rtps::VENDORID_KELVANE, 3s};
  // By default every datagram is delivered.
  std::function<bool(std::uint32_t from, std::chrono::nanoseconds now)> drop = [](auto, auto) {
    return false;
  };
  std::vector<std::chrono::nanoseconds> a_heard_at_b;  // each time b saw a assert
  std::vector<std::chrono::nanoseconds> b_heard_at_a;

  Pair() {
    a.on_participant_discovered(wlp_participant(2, kPortB));
    b.on_participant_discovered(wlp_participant(1, kPortA));
  }

  // drop is asked once per datagram, before its targets are walked, so a lost datagram reaches
  // none of them.
  void deliver(std::uint32_t from, const std::vector<rtps::OutboundDatagram>& out,
               std::chrono::nanoseconds now) {
    for (const auto& datagram : out) {
      if (drop(from, now)) continue;
      for (const rtps::Locator& target : *datagram.targets) {
        // Any port other than A selects b; the assert on the next line then fails the test for a
        // port that is neither.
        WlpEndpoint& to = target.port == kPortA ? a : b;
        ASSERT_TRUE(target.port == kPortA || target.port == kPortB);
        // Every prefix an endpoint returns is logged at the current time and must be the other
        // endpoint's own prefix.
        for (const auto& asserted : to.handle_datagram(decode(datagram.bytes), now)) {
          (target.port == kPortA ? b_heard_at_a : a_heard_at_b).push_back(now);
          EXPECT_EQ(asserted, target.port == kPortA ? prefix(2) : prefix(1));
        }
      }
    }
  }

  void run_until(std::chrono::nanoseconds end) {
    // The end is inclusive, so run_until(10s) covers 101 steps from 0 to 10 s.
    for (std::chrono::nanoseconds now = 0s; now <= end; now += 100ms) {
      // a ticks and delivers before b does, so within a step b already sees what a sent.
      auto from_a = a.tick(now);
      ASSERT_TRUE(from_a.has_value());
      deliver(kPortA, *from_a, now);
      auto from_b = b.tick(now);
      ASSERT_TRUE(from_b.has_value());
      deliver(kPortB, *from_b, now);
    }
  }
};

TEST(WlpTest, PulsesReachThePeerOncePerPeriod) {
  Pair pair;
  pair.run_until(10s);
  // Ticks fall on 100 ms steps, so the 3 s period lands exactly on 0, 3, 6 and 9 s.
  EXPECT_EQ(pair.a_heard_at_b, (std::vector<std::chrono::nanoseconds>{0s, 3s, 6s, 9s}));
  EXPECT_EQ(pair.b_heard_at_a, (std::vector<std::chrono::nanoseconds>{0s, 3s, 6s, 9s}));
  ASSERT_TRUE(pair.b.remote().contains(prefix(1)));
  EXPECT_EQ(pair.b.remote().at(prefix(1)).kind, PARTICIPANT_MESSAGE_DATA_KIND_AUTOMATIC_LIVELINESS_UPDATE);
  // last_seen is the time of the latest pulse heard, here the one at 9 s.
  EXPECT_EQ(pair.b.remote().at(prefix(1)).last_seen, 9s);
}

TEST(WlpTest, LostPulsesAreRepairedOrSuperseded) {
  struct Case {
    const char* name;
    std::size_t lost;  // the first datagrams a sends, lost
    std::vector<std::chrono::nanoseconds> heard;
  };
  const Case cases[] = {
      // The heartbeat shares the pulse's datagram and is lost with it: nothing tells b
      // about the first pulse; the next one supersedes it.
      {"pulse and its heartbeat lost", 1, {3s, 6s, 9s}},
      // Losing a's next datagram as well changes nothing.
      {"pulse, heartbeat and the next datagram lost", 2, {3s, 6s, 9s}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pair pair;
    std::size_t sent = 0;
    pair.drop = [&](std::uint32_t from, std::chrono::nanoseconds) {
      // The counter moves only for a's datagrams because of the short circuit: with lost = 2, a's
      // first two datagrams are dropped and b's are never touched.
      return from == kPortA && sent++ < c.lost;
    };
    pair.run_until(10s);
    EXPECT_EQ(pair.a_heard_at_b, c.heard);
  }
}

// Counts every heartbeat submessage a sends over 0 to 10 s, while b answers normally.
TEST(WlpTest, HeartbeatsOnlyWithNewPulses) {
  Pair pair;
  std::size_t heartbeats = 0;
  WlpEndpoint& a = pair.a;
  for (std::chrono::nanoseconds now = 0s; now <= 10s; now += 100ms) {
    auto from_a = a.tick(now);
    ASSERT_TRUE(from_a.has_value());
    for (const auto& datagram : *from_a) {
      for (const auto& submessage : decode(datagram.bytes).submessages)
        heartbeats += std::holds_alternative<rtps::HeartbeatSubmessage>(submessage) ? 1 : 0;
    }
    pair.deliver(kPortA, *from_a, now);
    auto from_b = pair.b.tick(now);
    ASSERT_TRUE(from_b.has_value());
    pair.deliver(kPortB, *from_b, now);
  }
  EXPECT_EQ(heartbeats, 4U);  // pulses at 0, 3, 6 and 9 s
}

TEST(WlpTest, RefreshWithSameDataKeepsStateAndNewLocatorsTakeEffect) {
  Pair pair;
  pair.run_until(2s);
  // The acknowledgement of b's last heartbeat is still owed; after it a is quiet.
  ASSERT_TRUE(pair.a.tick(2s).has_value());
  auto again = pair.a.tick(2s);
  ASSERT_TRUE(again.has_value());
  ASSERT_TRUE(again->empty());
  // Rediscovering the peer with identical data keeps its state and triggers no sending.
  pair.a.on_participant_discovered(wlp_participant(2, kPortB));
  auto after_refresh = pair.a.tick(2s);
  ASSERT_TRUE(after_refresh.has_value());
  EXPECT_TRUE(after_refresh->empty());

  // A new port for the same peer makes a send at once, and each datagram's first target carries
  // the new port.
  pair.a.on_participant_discovered(wlp_participant(2, 7999));
  auto moved = pair.a.tick(2s);
  ASSERT_TRUE(moved.has_value());
  ASSERT_FALSE(moved->empty());
  for (const auto& datagram : *moved) EXPECT_EQ(datagram.targets->at(0).port, 7999U);
}

// Peer 3 lacks the participant message bits and peer 2 is removed, so nothing goes out even at 3
// s, when a second pulse would be due.
TEST(WlpTest, RemovedOrNonParticipatingPeersGetNothing) {
  WlpEndpoint a{prefix(1), rtps::VENDORID_KELVANE, 3s};
  auto without_wlp = wlp_participant(3, 7500);
  without_wlp.builtin_endpoint_set = 0x3F;
  a.on_participant_discovered(without_wlp);
  a.on_participant_discovered(wlp_participant(2, kPortB));
  a.on_participant_removed(prefix(2));
  for (auto now : {0s, 1s, 3s}) {
    auto out = a.tick(now);
    ASSERT_TRUE(out.has_value());
    EXPECT_TRUE(out->empty());
  }
}

// Builds a single pulse by hand: the header names the sender, while the payload can claim another
// participant.
std::vector<std::uint8_t> pulse_datagram(const rtps::GuidPrefix& sender, rtps::SequenceNumber sn,
                                         const rtps::GuidPrefix& claimed) {
  rtps::DataSubmessage data;
  data.reader_id = ENTITYID_P2P_PARTICIPANT_MESSAGE_READER;
  data.writer_id = ENTITYID_P2P_PARTICIPANT_MESSAGE_WRITER;
  data.writer_sn = sn;
  const ParticipantMessageData message{
      claimed, PARTICIPANT_MESSAGE_DATA_KIND_AUTOMATIC_LIVELINESS_UPDATE, {}};
  data.serialized_payload = SharedBytes::copy_of(*message.to_cdr(true));
  return *rtps::encode_data_datagram(
      rtps::MessageHeader{rtps::PROTOCOLVERSION_2_5, rtps::VENDORID_KELVANE, sender}, std::span(&data, 1));
}

TEST(WlpTest, PulsesSpeakOnlyForTheirSender) {
  WlpEndpoint a{prefix(1), rtps::VENDORID_KELVANE, 3s};
  a.on_participant_discovered(wlp_participant(2, kPortB));
  // Sender 2 claiming participant 3 is not taken.
  EXPECT_TRUE(a.handle_datagram(decode(pulse_datagram(prefix(2), 1, prefix(3))), 1s).empty());
  // A default-constructed claimed prefix is credited to the sender, as is a claim that names the
  // sender itself.
  EXPECT_EQ(a.handle_datagram(decode(pulse_datagram(prefix(2), 2, rtps::GuidPrefix{})), 2s),
            (std::vector<rtps::GuidPrefix>{prefix(2)}));
  EXPECT_EQ(a.handle_datagram(decode(pulse_datagram(prefix(2), 3, prefix(2))), 3s),
            (std::vector<rtps::GuidPrefix>{prefix(2)}));
  // An unknown participant's pulse is not taken.
  EXPECT_TRUE(a.handle_datagram(decode(pulse_datagram(prefix(4), 1, prefix(4))), 4s).empty());
  EXPECT_FALSE(a.remote().contains(prefix(3)));
  EXPECT_FALSE(a.remote().contains(prefix(4)));
}

class WlpCapturesTest : public ::testing::TestWithParam<std::string> {};

// Cyclone DDS's reliable liveliness messages, replayed to an endpoint standing in for
// each participant of the capture, are recognised as automatic pulses of their sender.
TEST_P(WlpCapturesTest, CycloneLivelinessIsRecognised) {
  std::vector<rtps::DecodedDatagram> datagrams;
  std::map<rtps::GuidPrefix, builtin_data::ParticipantBuiltinTopicData> participants;
  // Every datagram is decoded once; the SPDP announcements among them give the participants, keyed
  // by source prefix.
  for (const auto& bytes : rtps::testing::read_capture_fixture(GetParam())) {
    datagrams.push_back(decode(bytes));
    auto message = parse_spdp(datagrams.back(), rtps::GuidPrefix{});
    if (const auto* a = message ? std::get_if<SpdpAnnouncement>(&*message) : nullptr) {
      participants.emplace(a->source, a->data);
    }
  }
  std::map<rtps::GuidPrefix, WlpEndpoint> endpoints;
  for (const auto& [self, data] : participants) {
    // One endpoint per participant, and each endpoint discovers every participant, itself
    // included.
    WlpEndpoint& endpoint = endpoints.try_emplace(self, self, rtps::VENDORID_KELVANE, 3s).first->second;
    for (const auto& [other, other_data] : participants) endpoint.on_participant_discovered(other_data);
  }
  std::set<rtps::GuidPrefix> asserted;
  for (const auto& datagram : datagrams) {
    for (auto& [self, endpoint] : endpoints) {
      // Every datagram is offered to every endpoint at a fixed 1 s.
      for (const auto& p : endpoint.handle_datagram(datagram, 1s)) {
        asserted.insert(p);
        EXPECT_EQ(participants.at(p).vendor_id, (rtps::VendorId{{0x01, 0x10}}));
        EXPECT_EQ(endpoint.remote().at(p).kind, PARTICIPANT_MESSAGE_DATA_KIND_AUTOMATIC_LIVELINESS_UPDATE);
      }
    }
  }
  EXPECT_FALSE(asserted.empty());
}

// One test instance per capture fixture name.
INSTANTIATE_TEST_SUITE_P(CycloneCaptures, WlpCapturesTest, ::testing::Values("cc", "cf", "fc"));

}  // namespace
}  // namespace kelvane::discovery
