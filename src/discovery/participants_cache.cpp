#include "discovery/participants_cache.hpp"

#include <algorithm>
#include <string>

#include "common/log.hpp"
#include "observability/component_metrics.hpp"

namespace kelvane::discovery {

std::chrono::nanoseconds lease_of(const builtin_data::Duration& duration) {
  using std::chrono::nanoseconds;
  if (duration == builtin_data::DURATION_INFINITE) return nanoseconds::max();
  if (duration.seconds < 0) return nanoseconds{0};
  const auto whole = std::chrono::seconds{duration.seconds};
  // fraction / 2^32 s in nanoseconds; the product stays below 2^62.
  const auto part =
      nanoseconds{static_cast<std::int64_t>((std::uint64_t{duration.fraction} * 1'000'000'000ULL) >> 32)};
  return whole + part;
}

ParticipantUpdate DiscoveredParticipantsCache::update(const SpdpAnnouncement& announcement,
                                                      std::chrono::nanoseconds now) {
  const rtps::GuidPrefix& prefix = announcement.data.guid.prefix;
  if (announcement.source != prefix) return ParticipantUpdate::Ignored;
  const auto lease = lease_of(announcement.data.lease_duration);
  if (auto it = participants_.find(prefix); it != participants_.end()) {
    DiscoveredParticipant& known = it->second;
    // An older sample is a replay or arrived out of order; it must not undo a newer one.
    if (announcement.sequence_number < known.last_sequence_number) return ParticipantUpdate::Ignored;
    known.last_sequence_number = announcement.sequence_number;
    known.last_heard = std::max(known.last_heard, now);
    if (known.data == announcement.data) return ParticipantUpdate::Renewed;
    known.data = announcement.data;
    known.lease = lease;
    return ParticipantUpdate::Refreshed;
  }
  if (participants_.size() >= kMaxRemoteParticipants) {
    if (!limit_reported_) {
      log_line("discovery: remote participant limit of " + std::to_string(kMaxRemoteParticipants) +
               " reached; announcements of further participants are ignored");
      limit_reported_ = true;
    }
    return ParticipantUpdate::Ignored;
  }
  participants_.emplace(prefix,
                        DiscoveredParticipant{announcement.data, announcement.sequence_number, now, lease});
  publish_size();
  return ParticipantUpdate::New;
}

void DiscoveredParticipantsCache::renew(const rtps::GuidPrefix& participant, std::chrono::nanoseconds now) {
  if (auto it = participants_.find(participant); it != participants_.end()) {
    it->second.last_heard = std::max(it->second.last_heard, now);
  }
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
  if (participants_.size() < kMaxRemoteParticipants) limit_reported_ = false;
  observability::discovery_metrics().participants_known->set(static_cast<std::int64_t>(participants_.size()));
}

}  // namespace kelvane::discovery
