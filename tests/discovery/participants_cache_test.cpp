#include "discovery/participants_cache.hpp"

#include <gtest/gtest.h>

#include "discovery/discovery_samples.hpp"
#include "discovery/peer_locators.hpp"
#include "observability/component_metrics.hpp"

namespace kelvane::discovery {
namespace {

using namespace std::chrono_literals;
using testing::participant;
using testing::prefix;

SpdpAnnouncement announcement(std::uint8_t seed, rtps::SequenceNumber sn) {
  return SpdpAnnouncement{participant(seed), sn, prefix(seed)};
}

const rtps::Locator kSource = rtps::Locator::udpv4({127, 0, 0, 1}, 40000);

// What the cache made of an announcement heard from kSource.
ParticipantUpdate update(DiscoveredParticipantsCache& cache, const SpdpAnnouncement& a,
                         std::chrono::nanoseconds now) {
  return cache.update(a, kSource, now).update;
}

TEST(ParticipantsCacheTest, AcceptsOnlyCurrentNumbersFromTheParticipantItself) {
  DiscoveredParticipantsCache cache;
  const auto& known = observability::discovery_metrics(0).participants_known;

  SpdpAnnouncement forged = announcement(1, 1);
  forged.source = prefix(9);
  SpdpAnnouncement changed = announcement(1, 5);
  changed.data.builtin_endpoint_set = 0x3F;

  struct Step {
    const char* name;
    SpdpAnnouncement announcement;
    ParticipantUpdate expected;
  };
  const Step steps[] = {
      {"from another prefix", forged, ParticipantUpdate::Ignored},
      {"first", announcement(1, 3), ParticipantUpdate::New},
      {"same sample again", announcement(1, 3), ParticipantUpdate::Renewed},
      {"older number", announcement(1, 2), ParticipantUpdate::Ignored},
      {"newer number, same record", announcement(1, 4), ParticipantUpdate::Renewed},
      {"newer number, changed record", changed, ParticipantUpdate::Refreshed},
      {"older number, original record", announcement(1, 4), ParticipantUpdate::Ignored},
      {"second participant", announcement(2, 1), ParticipantUpdate::New},
  };
  std::chrono::nanoseconds now = 0s;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    now += 1s;
    EXPECT_EQ(update(cache, step.announcement, now), step.expected);
  }
  EXPECT_EQ(cache.size(), 2U);
  EXPECT_EQ(known->get(), 2);
  const DiscoveredParticipant* p = cache.find(prefix(1));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->data.builtin_endpoint_set, 0x3FU);
  EXPECT_EQ(p->last_sequence_number, 5);
  EXPECT_EQ(p->last_heard, 6s);  // the ignored older sample at 7 s did not renew
  EXPECT_EQ(p->lease, 10s);
  EXPECT_EQ(cache.find(prefix(9)), nullptr);
}

TEST(ParticipantsCacheTest, LeaseExpiryRenewalAndRemoval) {
  DiscoveredParticipantsCache cache;
  SpdpAnnouncement forever = announcement(3, 1);
  forever.data.lease_duration = builtin_data::DURATION_INFINITE;
  ASSERT_EQ(update(cache, announcement(1, 1), 0s), ParticipantUpdate::New);  // lease 10 s
  ASSERT_EQ(update(cache, announcement(2, 1), 0s), ParticipantUpdate::New);
  ASSERT_EQ(update(cache, forever, 0s), ParticipantUpdate::New);

  EXPECT_TRUE(cache.expire(10s).empty());  // exactly the lease is still alive
  cache.renew(prefix(2), 8s);
  cache.renew(prefix(7), 8s);  // unknown: nothing happens
  EXPECT_EQ(cache.expire(10s + 1ns), (std::vector<rtps::GuidPrefix>{prefix(1)}));
  EXPECT_EQ(cache.find(prefix(1)), nullptr);
  EXPECT_TRUE(cache.expire(18s).empty());
  EXPECT_EQ(cache.expire(19s), (std::vector<rtps::GuidPrefix>{prefix(2)}));
  EXPECT_EQ(observability::discovery_metrics(0).participants_known->get(), 1);
  // An infinite lease is honoured up to the cap: a participant that goes silent leaves.
  EXPECT_TRUE(cache.expire(kMaxParticipantLease).empty());
  cache.renew(prefix(3), kMaxParticipantLease);  // it keeps speaking, it stays
  EXPECT_TRUE(cache.expire(2 * kMaxParticipantLease).empty());

  EXPECT_TRUE(cache.remove(prefix(3)));
  EXPECT_FALSE(cache.remove(prefix(3)));
  EXPECT_EQ(cache.size(), 0U);
  EXPECT_EQ(update(cache, forever, 0s), ParticipantUpdate::New);
  EXPECT_EQ(cache.expire(kMaxParticipantLease + 1ns), (std::vector<rtps::GuidPrefix>{prefix(3)}));
  // A participant that left may come back, with numbers starting over.
  EXPECT_EQ(update(cache, announcement(1, 1), 20s), ParticipantUpdate::New);
}

// Cyclone DDS and Fast DDS resend their announcement unchanged under the same sequence
// number; each resend must keep the participant alive.
TEST(ParticipantsCacheTest, UnchangedResendsRenewTheLease) {
  DiscoveredParticipantsCache cache;
  ASSERT_EQ(update(cache, announcement(1, 1), 0s), ParticipantUpdate::New);
  for (auto now : {8s, 16s, 24s})
    EXPECT_EQ(update(cache, announcement(1, 1), now), ParticipantUpdate::Renewed);
  EXPECT_TRUE(cache.expire(30s).empty());
  EXPECT_EQ(cache.expire(34s + 1ns), (std::vector<rtps::GuidPrefix>{prefix(1)}));
}

TEST(ParticipantsCacheTest, LeaseDurations) {
  EXPECT_EQ(lease_of({10, 0}), 10s);
  EXPECT_EQ(lease_of({1, 0x80000000}), 1500ms);
  EXPECT_EQ(lease_of({-5, 0}), 0s);
  EXPECT_EQ(lease_of(builtin_data::DURATION_INFINITE), std::chrono::nanoseconds::max());
}

SpdpAnnouncement numbered(std::size_t i, rtps::SequenceNumber sn = 1) {
  SpdpAnnouncement a = announcement(0, sn);
  a.data.guid.prefix.bytes[0] = static_cast<std::uint8_t>(i >> 8);
  a.data.guid.prefix.bytes[1] = static_cast<std::uint8_t>(i);
  a.source = a.data.guid.prefix;
  return a;
}

// A full cache makes room for a newcomer by dropping the participant that never completed
// discovery and was heard from least recently; once every place is held by participants
// that completed it, newcomers are refused (and counted) until one leaves.
TEST(ParticipantsCacheTest, AFullCacheGivesWayOnlyAtTheExpenseOfParticipantsThatNeverTookPart) {
  const auto& metrics = observability::discovery_metrics(0);
  const auto evicted_before = metrics.participants_evicted->get();
  const auto refused_before = metrics.participants_refused->get();
  DiscoveredParticipantsCache cache;
  for (std::size_t i = 0; i < kMaxRemoteParticipants; ++i) {
    ASSERT_EQ(update(cache, numbered(i), std::chrono::seconds(i)), ParticipantUpdate::New);
  }
  cache.mark_completed(numbered(0).source);  // the oldest took part: it stays
  cache.renew(numbered(1).source, 2000s);    // the next was heard from lately
  const auto result = cache.update(announcement(0xF0, 1), kSource, 2000s);
  EXPECT_EQ(result.update, ParticipantUpdate::New);
  EXPECT_EQ(result.evicted, numbered(2).source);
  EXPECT_EQ(cache.size(), kMaxRemoteParticipants);
  EXPECT_EQ(metrics.participants_evicted->get() - evicted_before, 1u);

  for (const auto& [prefix, participant] : cache.participants()) cache.mark_completed(prefix);
  EXPECT_EQ(update(cache, announcement(0xF1, 1), 2001s), ParticipantUpdate::Ignored);
  EXPECT_EQ(metrics.participants_refused->get() - refused_before, 1u);
  EXPECT_EQ(update(cache, numbered(0, 2), 2001s), ParticipantUpdate::Renewed);  // known ones stay served
  EXPECT_TRUE(cache.remove(numbered(0).source));
  EXPECT_EQ(update(cache, announcement(0xF1, 1), 2002s), ParticipantUpdate::New);
}

// Traffic goes to a bounded number of the locators announced, those on the address the
// announcement came from when there are any.
TEST(ParticipantsCacheTest, KeepsOnlyTheLocatorsTrafficGoesTo) {
  struct Case {
    const char* name;
    std::vector<rtps::Locator> announced;
    std::optional<rtps::Locator> heard_from;
    std::vector<rtps::Locator> kept;
  };
  const auto at = [](std::uint8_t host, std::uint32_t port) {
    return rtps::Locator::udpv4({10, 0, 0, host}, port);
  };
  std::vector<rtps::Locator> many;
  for (std::uint8_t host = 1; host <= 16; ++host) many.push_back(at(host, 7410));
  rtps::Locator shm = at(1, 7411);
  shm.kind = 16;  // not UDPv4
  const Case cases[] = {
      {"its source among them",
       {at(1, 7410), at(2, 7410), at(2, 7412)},
       at(2, 55555),
       {at(2, 7410), at(2, 7412)}},
      {"source elsewhere: the first ones",
       many,
       at(99, 1),
       {at(1, 7410), at(2, 7410), at(3, 7410), at(4, 7410)}},
      {"no source known", many, std::nullopt, {at(1, 7410), at(2, 7410), at(3, 7410), at(4, 7410)}},
      {"other kinds and duplicates dropped", {shm, at(5, 1), at(5, 1)}, std::nullopt, {at(5, 1)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(reachable_locators(c.announced, c.heard_from), c.kept);
    DiscoveredParticipantsCache cache;
    SpdpAnnouncement a = announcement(1, 1);
    a.data.metatraffic_unicast_locators = c.announced;
    a.data.default_unicast_locators = c.announced;
    (void)cache.update(a, c.heard_from, 0s);
    EXPECT_EQ(cache.find(prefix(1))->data.metatraffic_unicast_locators, c.kept);
    EXPECT_EQ(cache.find(prefix(1))->data.default_unicast_locators, c.kept);
  }
}

}  // namespace
}  // namespace kelvane::discovery
