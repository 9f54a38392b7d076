/*
 * Tests the discovered-endpoints cache. They check what each insert reports (New, Unchanged,
 * Changed, Refused), candidate lookup by exact topic and type name, and eviction of a
 * participant's least recently updated endpoint when that participant is full. They also check
 * removal of all of a participant's endpoints and refusal of new endpoints at the total limit.
 * Endpoints are built from a participant seed and a numeric key, so each test can name the exact
 * GUID it expects to be evicted or removed.
 */
#include "discovery/endpoints_cache.hpp"

#include <gtest/gtest.h>

#include "discovery/discovery_samples.hpp"

namespace kelvane::discovery {
namespace {

using namespace std::chrono_literals;
using builtin_data::PublicationBuiltinTopicData;
using builtin_data::SubscriptionBuiltinTopicData;
using testing::prefix;

// The key fills the three entity-key bytes most significant first, and bits above 24 are dropped:
// 9999 = 0x270F gives {0x00, 0x27, 0x0F}.
rtps::Guid endpoint(std::uint8_t participant, std::uint32_t key, rtps::EntityKind kind) {
  return rtps::Guid{prefix(participant),
                    rtps::EntityId{{static_cast<std::uint8_t>(key >> 16), static_cast<std::uint8_t>(key >> 8),
                                    static_cast<std::uint8_t>(key)},
                                   kind}};
}

PublicationBuiltinTopicData publication(std::uint8_t participant, std::uint32_t key,
                                        std::string topic = "t") {
  PublicationBuiltinTopicData p;
  p.endpoint_guid = endpoint(participant, key, rtps::EntityKind::UserWriterNoKey);
  p.participant_guid = rtps::Guid{prefix(participant), rtps::ENTITYID_PARTICIPANT};
  p.topic_name = std::move(topic);
  p.type_name = "Text";
  return p;
}

TEST(EndpointsCacheTest, InsertUpdateAndRemove) {
  DiscoveredEndpointsCache cache;
  auto p = publication(1, 1);
  EXPECT_EQ(cache.insert_publication(p, 1s).update, CacheUpdate::New);
  // An identical announcement reports Unchanged but still refreshes last_update to 2 s.
  EXPECT_EQ(cache.insert_publication(p, 2s).update, CacheUpdate::Unchanged);
  EXPECT_EQ(cache.find_publication(p.endpoint_guid)->last_update, 2s);
  p.partition = {"A"};
  // A changed partition reports Changed and replaces the stored announcement.
  EXPECT_EQ(cache.insert_publication(p, 3s).update, CacheUpdate::Changed);
  EXPECT_EQ(cache.find_publication(p.endpoint_guid)->announcement.partition, p.partition);

  SubscriptionBuiltinTopicData s;
  // Copies the shared endpoint fields through the base class and then turns the GUID into a
  // reader's. Key 2 keeps it apart from the writer.
  static_cast<builtin_data::EndpointBuiltinTopicData&>(s) = publication(1, 2);
  s.endpoint_guid.entity_id.entity_kind = rtps::EntityKind::UserReaderNoKey;
  EXPECT_TRUE(cache.insert_subscription(s, 1s).is_new());
  EXPECT_EQ(cache.subscription_candidates("t", "Text").size(), 1U);
  EXPECT_TRUE(cache.subscription_candidates("t", "Other").empty());
  // Topic and type names must match exactly; "T" does not find "t".
  EXPECT_TRUE(cache.subscription_candidates("T", "Text").empty());
  EXPECT_EQ(cache.publication_candidates("t", "Text").size(), 1U);

  EXPECT_TRUE(cache.remove_publication(p.endpoint_guid));
  // Removal reports true only for an endpoint that is present.
  EXPECT_FALSE(cache.remove_publication(p.endpoint_guid));
  EXPECT_EQ(cache.find_publication(p.endpoint_guid), nullptr);
  // A removed endpoint announced again is new.
  EXPECT_TRUE(cache.insert_publication(p, 4s).is_new());
}

TEST(EndpointsCacheTest, TheParticipantsLeastRecentlyUpdatedMakesRoom) {
  DiscoveredEndpointsCache cache;
  // Participant 1 is filled, and key k is last updated at k seconds.
  for (std::uint32_t key = 1; key <= kMaxEndpointsPerParticipant; ++key) {
    ASSERT_TRUE(cache.insert_publication(publication(1, key), std::chrono::seconds(key)).is_new());
  }
  // Another participant's endpoints do not count against the first one's.
  ASSERT_TRUE(cache.insert_publication(publication(2, 1), 0s).is_new());
  // Key 1 is refreshed, so key 2 is now the least recently updated.
  ASSERT_EQ(cache.insert_publication(publication(1, 1), 1000s).update, CacheUpdate::Unchanged);
  // After key 1 was refreshed to 1000 s, key 2 (updated at 2 s) is the oldest of participant 1's
  // endpoints. Participant 2's endpoint at 0 s is older still but is not considered.
  const CacheInsert inserted = cache.insert_publication(publication(1, 9999), 1001s);
  EXPECT_TRUE(inserted.is_new());
  EXPECT_EQ(inserted.evicted, endpoint(1, 2, rtps::EntityKind::UserWriterNoKey));
  EXPECT_EQ(cache.find_publication(endpoint(1, 2, rtps::EntityKind::UserWriterNoKey)), nullptr);
  EXPECT_NE(cache.find_publication(endpoint(1, 1, rtps::EntityKind::UserWriterNoKey)), nullptr);
  EXPECT_NE(cache.find_publication(endpoint(2, 1, rtps::EntityKind::UserWriterNoKey)), nullptr);
  // The new endpoint replaced the evicted one, so participant 1 stays at the maximum and
  // participant 2 adds one.
  EXPECT_EQ(cache.publications().size(), kMaxEndpointsPerParticipant + 1);
}

TEST(EndpointsCacheTest, RemovesAParticipantsEndpoints) {
  DiscoveredEndpointsCache cache;
  ASSERT_TRUE(cache.insert_publication(publication(1, 7), 1s).is_new());
  ASSERT_TRUE(cache.insert_publication(publication(1, 3), 2s).is_new());
  ASSERT_TRUE(cache.insert_publication(publication(2, 3), 2s).is_new());
  const auto removed = cache.remove_participant(prefix(1));
  // Key 3 is expected before key 7 even though key 7 was inserted first.
  EXPECT_EQ(removed.publications,
            (std::vector<rtps::Guid>{endpoint(1, 3, rtps::EntityKind::UserWriterNoKey),
                                     endpoint(1, 7, rtps::EntityKind::UserWriterNoKey)}));
  EXPECT_TRUE(removed.subscriptions.empty());
  EXPECT_EQ(cache.publications().size(), 1U);
  // Removing a participant that is already gone yields empty lists.
  EXPECT_TRUE(cache.remove_participant(prefix(1)).publications.empty());
}

TEST(EndpointsCacheTest, RefusesNewEndpointsBeyondTheTotalLimit) {
  DiscoveredEndpointsCache cache;
  // The size check below holds only when the total limit is a multiple of the per-participant
  // limit. Seeds step by 13 so that the prefixes differ.
  const std::size_t participants = kMaxDiscoveredEndpoints / kMaxEndpointsPerParticipant;
  for (std::size_t p = 0; p < participants; ++p) {
    for (std::uint32_t key = 1; key <= kMaxEndpointsPerParticipant; ++key) {
      ASSERT_TRUE(cache.insert_publication(publication(static_cast<std::uint8_t>(p * 13), key), 1s).is_new());
    }
  }
  ASSERT_EQ(cache.publications().size(), kMaxDiscoveredEndpoints);
  // Participant 200 is unknown and the cache is full, so its endpoint is refused rather than
  // evicting another participant's.
  EXPECT_EQ(cache.insert_publication(publication(200, 1), 2s).update, CacheUpdate::Refused);
  // Known endpoints still update; a full participant still rotates its own.
  EXPECT_EQ(cache.insert_publication(publication(0, 1, "u"), 2s).update, CacheUpdate::Changed);
  // Participant 0 is full, so its new key 5000 evicts one of its own and the total stays the same.
  EXPECT_TRUE(cache.insert_publication(publication(0, 5000), 3s).evicted.has_value());
  ASSERT_TRUE(cache.remove_publication(endpoint(0, 5000, rtps::EntityKind::UserWriterNoKey)));
  // Removing key 5000 freed a slot, so the previously refused endpoint now fits.
  EXPECT_TRUE(cache.insert_publication(publication(200, 1), 4s).is_new());
}

}  // namespace
}  // namespace kelvane::discovery
