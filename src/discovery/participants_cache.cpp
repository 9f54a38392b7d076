/*
 * Tracks remote participants from their SPDP announcements. update() drops foreign sources and
 * stale sequence numbers, narrows the locators with reachable_locators, and then either refreshes
 * a known record or admits a newcomer, evicting one when the cache is full. The lease clock is
 * last_heard, which update() and renew() move forward and never back; expire() removes
 * participants whose lease has elapsed. mark_completed() shields a participant from eviction, and
 * refusals are counted and logged at most once per kRefusalLogInterval.
 */
#include "discovery/participants_cache.hpp"

#include <algorithm>
#include <string>

#include "common/log.hpp"
#include "discovery/peer_locators.hpp"
#include "observability/component_metrics.hpp"

namespace kelvane::discovery {

namespace {

// The record as kept: its locators narrowed to those traffic goes to.
builtin_data::ParticipantBuiltinTopicData as_kept(const builtin_data::ParticipantBuiltinTopicData& announced,
                                                  const std::optional<rtps::Locator>& heard_from) {
  builtin_data::ParticipantBuiltinTopicData kept = announced;
  kept.metatraffic_unicast_locators = reachable_locators(announced.metatraffic_unicast_locators, heard_from);
  kept.default_unicast_locators = reachable_locators(announced.default_unicast_locators, heard_from);
  kept.metatraffic_multicast_locators =
      reachable_locators(announced.metatraffic_multicast_locators, heard_from);
  kept.default_multicast_locators = reachable_locators(announced.default_multicast_locators, heard_from);
  return kept;
}

}  // namespace

std::chrono::nanoseconds lease_of(const builtin_data::Duration& duration) {
  using std::chrono::nanoseconds;
  // Infinite maps to nanoseconds::max(), and update() then clamps it to kMaxParticipantLease like
  // any other large lease.
  if (duration == builtin_data::DURATION_INFINITE) return nanoseconds::max();
  if (duration.seconds < 0) return nanoseconds{0};
  const auto whole = std::chrono::seconds{duration.seconds};
  // fraction / 2^32 s in nanoseconds; the product stays below 2^62.
  const auto part =
      nanoseconds{static_cast<std::int64_t>((std::uint64_t{duration.fraction} * 1'000'000'000ULL) >> 32)};
  return whole + part;
}

ParticipantUpdateResult DiscoveredParticipantsCache::update(const SpdpAnnouncement& announcement,
                                                            const std::optional<rtps::Locator>& heard_from,
                                                            std::chrono::nanoseconds now) {
  const rtps::GuidPrefix& prefix = announcement.data.guid.prefix;
  // A default result means Ignored, with no eviction.
  if (announcement.source != prefix) return {};
  // lease_duration is part of the kept record, so a changed lease always yields Refreshed, the
  // only path where a known participant's lease is stored.
  const auto lease = std::min(lease_of(announcement.data.lease_duration), kMaxParticipantLease);
  auto kept = as_kept(announcement.data, heard_from);
  if (auto it = participants_.find(prefix); it != participants_.end()) {
    DiscoveredParticipant& known = it->second;
    // An older sample is a replay or arrived out of order; it must not undo a newer one.
    if (announcement.sequence_number < known.last_sequence_number) return {};
    // An equal sequence number passes, so unchanged resends still restart the lease. heard_from is
    // replaced on every accepted sample.
    known.last_sequence_number = announcement.sequence_number;
    known.last_heard = std::max(known.last_heard, now);
    known.heard_from = heard_from;
    // The narrowed records are compared, so a change only in locators that were filtered out
    // counts as Renewed.
    if (known.data == kept) return {ParticipantUpdate::Renewed, std::nullopt};
    known.data = std::move(kept);
    known.lease = lease;
    return {ParticipantUpdate::Refreshed, std::nullopt};
  }
  ParticipantUpdateResult result{ParticipantUpdate::New, std::nullopt};
  // make_room may erase an entry before the emplace, and the publish_size below covers both
  // changes.
  if (!make_room(result.evicted)) {
    refused(now);
    return {};
  }
  participants_.emplace(prefix, DiscoveredParticipant{std::move(kept), announcement.sequence_number, now,
                                                      lease, heard_from, false});
  publish_size();
  return result;
}

bool DiscoveredParticipantsCache::make_room(std::optional<rtps::GuidPrefix>& evicted) {
  if (participants_.size() < kMaxRemoteParticipants) return true;
  auto quietest = participants_.end();
  // Picks the non-completed participant with the smallest last_heard. On ties, the first in prefix
  // order wins, because the comparison is strict.
  for (auto it = participants_.begin(); it != participants_.end(); ++it) {
    if (it->second.completed) continue;
    if (quietest == participants_.end() || it->second.last_heard < quietest->second.last_heard) quietest = it;
  }
  if (quietest == participants_.end()) return false;
  evicted = quietest->first;
  participants_.erase(quietest);
  observability::discovery_metrics(domain_id_).participants_evicted->inc();
  return true;
}

// The first refusal logs at once, because no log time is set yet. Example: refusals at 0 s, 10 s
// and 20 s log "1" at 0 s, and a fourth refusal at 70 s logs "3".
void DiscoveredParticipantsCache::refused(std::chrono::nanoseconds now) {
  observability::discovery_metrics(domain_id_).participants_refused->inc();
  ++refused_since_log_;
  if (last_refusal_log_ && now - *last_refusal_log_ < kRefusalLogInterval) return;
  log_line("discovery: " + std::to_string(refused_since_log_) + " new participant(s) refused: all " +
           std::to_string(kMaxRemoteParticipants) +
           " places are held by participants that completed discovery");
  refused_since_log_ = 0;
  last_refusal_log_ = now;
}

void DiscoveredParticipantsCache::renew(const rtps::GuidPrefix& participant, std::chrono::nanoseconds now) {
  if (auto it = participants_.find(participant); it != participants_.end()) {
    // max keeps last_heard from going back when a renewal carries an older timestamp.
    it->second.last_heard = std::max(it->second.last_heard, now);
  }
}

bool DiscoveredParticipantsCache::mark_completed(const rtps::GuidPrefix& participant) {
  const auto it = participants_.find(participant);
  // make_room skips completed participants, so once marked, a participant keeps its place until it
  // is removed or expires.
  if (it == participants_.end() || it->second.completed) return false;
  it->second.completed = true;
  return true;
}

bool DiscoveredParticipantsCache::remove(const rtps::GuidPrefix& participant) {
  if (participants_.erase(participant) == 0) return false;
  publish_size();
  return true;
}

std::vector<rtps::GuidPrefix> DiscoveredParticipantsCache::expire(std::chrono::nanoseconds now) {
  std::vector<rtps::GuidPrefix> expired;
  for (auto it = participants_.begin(); it != participants_.end();) {
    const DiscoveredParticipant& p = it->second;
    // Written as a comparison of elapsed time so that an infinite lease never overflows.
    if (now > p.last_heard && now - p.last_heard > p.lease) {
      expired.push_back(it->first);
      it = participants_.erase(it);
    } else {
      ++it;
    }
  }
  if (!expired.empty()) publish_size();
  return expired;
}

const DiscoveredParticipant* DiscoveredParticipantsCache::find(const rtps::GuidPrefix& participant) const {
  auto it = participants_.find(participant);
  return it == participants_.end() ? nullptr : &it->second;
}

void DiscoveredParticipantsCache::publish_size() {
  observability::discovery_metrics(domain_id_)
      .participants_known->set(static_cast<std::int64_t>(participants_.size()));
}

}  // namespace kelvane::discovery
