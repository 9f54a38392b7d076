#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include "builtin_data/endpoint_data.hpp"
#include "rtps/wire_types.hpp"

namespace kelvane::discovery {

// Endpoints of one kind kept per remote participant; the least recently updated one
// makes room for a new one.
inline constexpr std::size_t kMaxEndpointsPerParticipant = 256;
// Endpoints of one kind kept in all; further new ones are refused (one log line), so a
// crowd of participants cannot grow the cache without bound.
inline constexpr std::size_t kMaxDiscoveredEndpoints = 16384;

template <typename Record>
struct DiscoveredEndpoint {
  Record announcement;
  std::chrono::nanoseconds last_update{0};
};
using DiscoveredPublication = DiscoveredEndpoint<builtin_data::PublicationBuiltinTopicData>;
using DiscoveredSubscription = DiscoveredEndpoint<builtin_data::SubscriptionBuiltinTopicData>;

enum class CacheUpdate {
  New,        // a GUID not known before
  Changed,    // a known GUID with a different announcement
  Unchanged,  // a known GUID announced again as it was
  Refused,    // new, but the total limit is reached
};

struct CacheInsert {
  CacheUpdate update = CacheUpdate::Refused;
  // The participant's least recently updated endpoint, dropped to make room.
  std::optional<rtps::Guid> evicted;

  [[nodiscard]] bool is_new() const { return update == CacheUpdate::New; }
};

// The endpoints of one kind, by GUID, with a per-participant index ordered by
// (last update, GUID).
template <typename Record>
class EndpointTable {
 public:
  using Entry = DiscoveredEndpoint<Record>;

  explicit EndpointTable(std::string_view kind) : kind_(kind) {}

  CacheInsert insert(const Record& announcement, std::chrono::nanoseconds now);
  bool remove(const rtps::Guid& endpoint);
  [[nodiscard]] std::vector<rtps::Guid> remove_participant(const rtps::GuidPrefix& participant);
  [[nodiscard]] const Entry* find(const rtps::Guid& endpoint) const;
  [[nodiscard]] std::vector<const Record*> candidates(std::string_view topic_name,
                                                      std::string_view type_name) const;
  [[nodiscard]] const std::map<rtps::Guid, Entry>& entries() const { return entries_; }

 private:
  using Index = std::set<std::pair<std::chrono::nanoseconds, rtps::Guid>>;
  void unindex(const rtps::Guid& endpoint, std::chrono::nanoseconds last_update);

  std::string_view kind_;
  std::map<rtps::Guid, Entry> entries_;
  std::map<rtps::GuidPrefix, Index> by_participant_;
  bool limit_reported_ = false;
};

// Publications and subscriptions announced by remote participants (SEDP).
class DiscoveredEndpointsCache {
 public:
  // domain_id labels the cache's metrics.
  explicit DiscoveredEndpointsCache(std::uint32_t domain_id = 0) : domain_id_(domain_id) {}

  CacheInsert insert_publication(const builtin_data::PublicationBuiltinTopicData& announcement,
                                 std::chrono::nanoseconds now);
  CacheInsert insert_subscription(const builtin_data::SubscriptionBuiltinTopicData& announcement,
                                  std::chrono::nanoseconds now);
  bool remove_publication(const rtps::Guid& endpoint);
  bool remove_subscription(const rtps::Guid& endpoint);
  // Both kinds of the participant; the removed GUIDs.
  struct Removed {
    std::vector<rtps::Guid> publications;
    std::vector<rtps::Guid> subscriptions;
  };
  [[nodiscard]] Removed remove_participant(const rtps::GuidPrefix& participant);

  [[nodiscard]] const std::map<rtps::Guid, DiscoveredPublication>& publications() const {
    return publications_.entries();
  }
  [[nodiscard]] const std::map<rtps::Guid, DiscoveredSubscription>& subscriptions() const {
    return subscriptions_.entries();
  }
  [[nodiscard]] const DiscoveredPublication* find_publication(const rtps::Guid& endpoint) const {
    return publications_.find(endpoint);
  }
  [[nodiscard]] const DiscoveredSubscription* find_subscription(const rtps::Guid& endpoint) const {
    return subscriptions_.find(endpoint);
  }
  // Cached endpoints whose topic and type names equal these byte for byte.
  [[nodiscard]] std::vector<const builtin_data::PublicationBuiltinTopicData*> publication_candidates(
      std::string_view topic_name, std::string_view type_name) const {
    return publications_.candidates(topic_name, type_name);
  }
  [[nodiscard]] std::vector<const builtin_data::SubscriptionBuiltinTopicData*> subscription_candidates(
      std::string_view topic_name, std::string_view type_name) const {
    return subscriptions_.candidates(topic_name, type_name);
  }

 private:
  // The known-endpoint gauges follow the tables.
  void publish_sizes() const;

  std::uint32_t domain_id_;
  EndpointTable<builtin_data::PublicationBuiltinTopicData> publications_{"publication"};
  EndpointTable<builtin_data::SubscriptionBuiltinTopicData> subscriptions_{"subscription"};
};

}  // namespace kelvane::discovery
