#include "discovery/participants_cache.hpp"

#include <gtest/gtest.h>

#include "discovery/discovery_samples.hpp"
#include "observability/component_metrics.hpp"

namespace kelvane::discovery {
namespace {

using namespace std::chrono_literals;
using testing::participant;
using testing::prefix;

SpdpAnnouncement announcement(std::uint8_t seed, rtps::SequenceNumber sn) {
  return SpdpAnnouncement{participant(seed), sn, prefix(seed)};
}

TEST(ParticipantsCacheTest, AcceptsOnlyCurrentNumbersFromTheParticipantItself) {
  DiscoveredParticipantsCache cache;
  const auto& known = observability::discovery_metrics().participants_known;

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
    EXPECT_EQ(cache.update(step.announcement, now), step.expected);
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
  ASSERT_EQ(cache.update(announcement(1, 1), 0s), ParticipantUpdate::New);  // lease 10 s
  ASSERT_EQ(cache.update(announcement(2, 1), 0s), ParticipantUpdate::New);
  ASSERT_EQ(cache.update(forever, 0s), ParticipantUpdate::New);

  EXPECT_TRUE(cache.expire(10s).empty());  // exactly the lease is still alive
  cache.renew(prefix(2), 8s);
  cache.renew(prefix(7), 8s);  // unknown: nothing happens
  EXPECT_EQ(cache.expire(10s + 1ns), (std::vector<rtps::GuidPrefix>{prefix(1)}));
  EXPECT_EQ(cache.find(prefix(1)), nullptr);
  EXPECT_TRUE(cache.expire(18s).empty());
  EXPECT_EQ(cache.expire(19s), (std::vector<rtps::GuidPrefix>{prefix(2)}));
  EXPECT_TRUE(cache.expire(std::chrono::hours(24 * 365)).empty());
  EXPECT_EQ(observability::discovery_metrics().participants_known->get(), 1);

  EXPECT_TRUE(cache.remove(prefix(3)));
  EXPECT_FALSE(cache.remove(prefix(3)));
  EXPECT_EQ(cache.size(), 0U);
  // A participant that left may come back, with numbers starting over.
  EXPECT_EQ(cache.update(announcement(1, 1), 20s), ParticipantUpdate::New);
}

// Cyclone DDS and Fast DDS resend their announcement unchanged under the same sequence
// number; each resend must keep the participant alive.
TEST(ParticipantsCacheTest, UnchangedResendsRenewTheLease) {
  DiscoveredParticipantsCache cache;
  ASSERT_EQ(cache.update(announcement(1, 1), 0s), ParticipantUpdate::New);
  for (auto now : {8s, 16s, 24s})
    EXPECT_EQ(cache.update(announcement(1, 1), now), ParticipantUpdate::Renewed);
  EXPECT_TRUE(cache.expire(30s).empty());
  EXPECT_EQ(cache.expire(34s + 1ns), (std::vector<rtps::GuidPrefix>{prefix(1)}));
}

TEST(ParticipantsCacheTest, LeaseDurations) {
  EXPECT_EQ(lease_of({10, 0}), 10s);
  EXPECT_EQ(lease_of({1, 0x80000000}), 1500ms);
  EXPECT_EQ(lease_of({-5, 0}), 0s);
  EXPECT_EQ(lease_of(builtin_data::DURATION_INFINITE), std::chrono::nanoseconds::max());
}

TEST(ParticipantsCacheTest, HoldsAtMostTheLimit) {
  DiscoveredParticipantsCache cache;
  for (std::size_t i = 0; i < kMaxRemoteParticipants; ++i) {
    SpdpAnnouncement a = announcement(0, 1);
    a.data.guid.prefix.bytes[0] = static_cast<std::uint8_t>(i >> 8);
    a.data.guid.prefix.bytes[1] = static_cast<std::uint8_t>(i);
    a.source = a.data.guid.prefix;
    ASSERT_EQ(cache.update(a, 0s), ParticipantUpdate::New);
  }
  EXPECT_EQ(cache.update(announcement(0xF0, 1), 0s), ParticipantUpdate::Ignored);
  EXPECT_EQ(cache.size(), kMaxRemoteParticipants);
  // Known participants keep being refreshed at the limit.
  SpdpAnnouncement again = announcement(0, 2);
  again.data.guid.prefix.bytes[0] = 0;
  again.data.guid.prefix.bytes[1] = 0;
  again.source = again.data.guid.prefix;
  EXPECT_EQ(cache.update(again, 1s), ParticipantUpdate::Renewed);
  // Room again once one leaves.
  EXPECT_TRUE(cache.remove(again.source));
  EXPECT_EQ(cache.update(announcement(0xF0, 1), 2s), ParticipantUpdate::New);
}

}  // namespace
}  // namespace kelvane::discovery
