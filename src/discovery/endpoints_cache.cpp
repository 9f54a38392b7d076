/*
 * Keeps the endpoints that remote participants announced over SEDP, with one EndpointTable per
 * kind. Each table holds records by GUID and a per-participant set ordered by (last update, GUID);
 * that set picks eviction victims and lists a participant's endpoints for bulk removal. Every
 * change goes through the table so that the two maps stay in step: each GUID in entries_ sits
 * exactly once in its prefix's set, under its current last_update, and empty sets are dropped.
 * DiscoveredEndpointsCache forwards to both tables and refreshes the size gauges after each
 * mutating call.
 */
#include "discovery/endpoints_cache.hpp"

#include <algorithm>
#include <string>

#include "common/log.hpp"
#include "observability/component_metrics.hpp"

namespace kelvane::discovery {

template <typename Record>
void EndpointTable<Record>::unindex(const rtps::Guid& endpoint, std::chrono::nanoseconds last_update) {
  // The time is part of the set's key, so it must be the one the endpoint was indexed under. A set
  // left empty is dropped, so a prefix without endpoints leaves no entry.
  auto index = by_participant_.find(endpoint.prefix);
  if (index == by_participant_.end()) return;
  index->second.erase({last_update, endpoint});
  if (index->second.empty()) by_participant_.erase(index);
}

template <typename Record>
CacheInsert EndpointTable<Record>::insert(const Record& announcement, std::chrono::nanoseconds now) {
  const rtps::Guid& guid = announcement.endpoint_guid;
  if (auto known = entries_.find(guid); known != entries_.end()) {
    Entry& entry = known->second;
    // Unindex under the old time before overwriting it, or the stale pair would stay. Even an
    // unchanged announcement moves to the newest position, so an endpoint that is announced again
    // is evicted last.
    unindex(guid, entry.last_update);
    entry.last_update = now;
    by_participant_[guid.prefix].insert({now, guid});
    if (entry.announcement == announcement) return CacheInsert{CacheUpdate::Unchanged, std::nullopt};
    entry.announcement = announcement;
    return CacheInsert{CacheUpdate::Changed, std::nullopt};
  }
  // A participant at its own cap gives up its least recently updated endpoint, which leaves the
  // total unchanged, so the total limit is only checked otherwise. Example: with 256 endpoints
  // under one prefix, a 257th evicts index.begin() even when 16384 entries are held.
  CacheInsert result{CacheUpdate::New, std::nullopt};
  Index& index = by_participant_[guid.prefix];
  if (index.size() >= kMaxEndpointsPerParticipant) {
    result.evicted = index.begin()->second;
    entries_.erase(index.begin()->second);
    index.erase(index.begin());
  } else if (entries_.size() >= kMaxDiscoveredEndpoints) {
    // operator[] above may have just created an empty set for this prefix, and a refused newcomer
    // must leave none behind. The log line is written once until a removal brings the total below
    // the limit again.
    if (index.empty()) by_participant_.erase(guid.prefix);
    if (!limit_reported_) {
      log_line("discovery: limit of " + std::to_string(kMaxDiscoveredEndpoints) + " remote " +
               std::string(kind_) + "s reached; further ones are ignored");
      limit_reported_ = true;
    }
    return CacheInsert{CacheUpdate::Refused, std::nullopt};
  }
  entries_.emplace(guid, Entry{announcement, now});
  index.insert({now, guid});
  return result;
}

template <typename Record>
bool EndpointTable<Record>::remove(const rtps::Guid& endpoint) {
  auto known = entries_.find(endpoint);
  if (known == entries_.end()) return false;
  unindex(endpoint, known->second.last_update);
  entries_.erase(known);
  if (entries_.size() < kMaxDiscoveredEndpoints) limit_reported_ = false;
  return true;
}

template <typename Record>
std::vector<rtps::Guid> EndpointTable<Record>::remove_participant(const rtps::GuidPrefix& participant) {
  std::vector<rtps::Guid> removed;
  auto index = by_participant_.find(participant);
  if (index == by_participant_.end()) return removed;
  for (const auto& [time, guid] : index->second) {
    entries_.erase(guid);
    removed.push_back(guid);
  }
  by_participant_.erase(index);
  // The index yields GUIDs in update-time order, and sorting gives callers GUID order.
  std::sort(removed.begin(), removed.end());
  if (entries_.size() < kMaxDiscoveredEndpoints) limit_reported_ = false;
  return removed;
}

template <typename Record>
const typename EndpointTable<Record>::Entry* EndpointTable<Record>::find(const rtps::Guid& endpoint) const {
  auto known = entries_.find(endpoint);
  // The pointer refers into entries_, so it shows later updates of the same GUID and is not valid
  // after that GUID's removal.
  return known == entries_.end() ? nullptr : &known->second;
}

template <typename Record>
std::vector<const Record*> EndpointTable<Record>::candidates(std::string_view topic_name,
                                                             std::string_view type_name) const {
  std::vector<const Record*> out;
  // A linear scan over every entry, so the results come in GUID order and point at the stored
  // records.
  for (const auto& [guid, entry] : entries_) {
    if (entry.announcement.topic_name == topic_name && entry.announcement.type_name == type_name)
      out.push_back(&entry.announcement);
  }
  return out;
}

// The member definitions live only in this file, so both record types are instantiated here for
// other translation units.
template class EndpointTable<builtin_data::PublicationBuiltinTopicData>;
template class EndpointTable<builtin_data::SubscriptionBuiltinTopicData>;

void DiscoveredEndpointsCache::publish_sizes() const {
  const auto& metrics = observability::discovery_metrics(domain_id_);
  metrics.writers_known->set(static_cast<std::int64_t>(publications_.entries().size()));
  metrics.readers_known->set(static_cast<std::int64_t>(subscriptions_.entries().size()));
}

CacheInsert DiscoveredEndpointsCache::insert_publication(
    const builtin_data::PublicationBuiltinTopicData& announcement, std::chrono::nanoseconds now) {
  // The update counter counts only New and Changed. The gauges are refreshed whatever the outcome.
  CacheInsert result = publications_.insert(announcement, now);
  if (result.update == CacheUpdate::New || result.update == CacheUpdate::Changed)
    observability::discovery_metrics(domain_id_).sedp_publication_updates->inc();
  publish_sizes();
  return result;
}

CacheInsert DiscoveredEndpointsCache::insert_subscription(
    const builtin_data::SubscriptionBuiltinTopicData& announcement, std::chrono::nanoseconds now) {
  CacheInsert result = subscriptions_.insert(announcement, now);
  if (result.update == CacheUpdate::New || result.update == CacheUpdate::Changed)
    observability::discovery_metrics(domain_id_).sedp_subscription_updates->inc();
  publish_sizes();
  return result;
}

bool DiscoveredEndpointsCache::remove_publication(const rtps::Guid& endpoint) {
  const bool removed = publications_.remove(endpoint);
  publish_sizes();
  return removed;
}

bool DiscoveredEndpointsCache::remove_subscription(const rtps::Guid& endpoint) {
  const bool removed = subscriptions_.remove(endpoint);
  publish_sizes();
  return removed;
}

DiscoveredEndpointsCache::Removed DiscoveredEndpointsCache::remove_participant(
    const rtps::GuidPrefix& participant) {
  Removed removed{publications_.remove_participant(participant),
                  subscriptions_.remove_participant(participant)};
  publish_sizes();
  return removed;
}

}  // namespace kelvane::discovery
