#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "builtin_data/participant_data.hpp"
#include "discovery/spdp.hpp"
#include "rtps/wire_types.hpp"

namespace kelvane::discovery {

// Most remote participants remembered at once, so that a flood of forged prefixes cannot
// exhaust memory. At the limit, a newcomer takes the place of the participant that never
// completed discovery and was heard from least recently; with every place held by one
// that did, the newcomer is refused.
inline constexpr std::size_t kMaxRemoteParticipants = 1024;
// The longest lease honoured: a participant that keeps announcing stays, one that goes
// silent leaves within this however long (or infinite) a lease it announced.
inline constexpr std::chrono::nanoseconds kMaxParticipantLease = std::chrono::seconds(300);
// Between two log lines about refused newcomers.
inline constexpr std::chrono::nanoseconds kRefusalLogInterval = std::chrono::seconds(60);

struct DiscoveredParticipant {
  // As announced, but for its locators: only those traffic goes to (reachable_locators).
  builtin_data::ParticipantBuiltinTopicData data;
  rtps::SequenceNumber last_sequence_number = 0;
  std::chrono::nanoseconds last_heard{0};
  std::chrono::nanoseconds lease{0};  // as announced, at most kMaxParticipantLease
  // Where its announcements come from.
  std::optional<rtps::Locator> heard_from;
  // It spoke to our endpoint discovery: a peer that takes part, not just an announcement.
  bool completed = false;
};

// New: first announcement. Refreshed: the record changed. Ignored: not accepted (foreign
// source, older sequence number, no room). Renewed: the same record again (peers resend
// their announcement unchanged, usually under the same sequence number); only the lease
// restarted.
enum class ParticipantUpdate { New, Refreshed, Ignored, Renewed };

struct ParticipantUpdateResult {
  ParticipantUpdate update = ParticipantUpdate::Ignored;
  // The participant that gave its place to the newcomer; the caller forgets its state.
  std::optional<rtps::GuidPrefix> evicted;
};

// The remote participants as last announced, each kept while it is heard from within
// its lease.
class DiscoveredParticipantsCache {
 public:
  // domain_id labels the cache's metrics.
  explicit DiscoveredParticipantsCache(std::uint32_t domain_id = 0) : domain_id_(domain_id) {}

  // Accepted only from the participant's own prefix (announcement.source ==
  // data.guid.prefix) and with a sequence number no lower than the last one accepted.
  // `heard_from` is the address the announcement came from.
  ParticipantUpdateResult update(const SpdpAnnouncement& announcement,
                                 const std::optional<rtps::Locator>& heard_from,
                                 std::chrono::nanoseconds now);
  // Any sign of life (liveliness message) restarts the lease.
  void renew(const rtps::GuidPrefix& participant, std::chrono::nanoseconds now);
  // The participant spoke to our endpoint discovery; true when it had not before.
  bool mark_completed(const rtps::GuidPrefix& participant);
  // A disposal; true when the participant was known.
  bool remove(const rtps::GuidPrefix& participant);
  // Removes and returns every participant whose lease ran out.
  [[nodiscard]] std::vector<rtps::GuidPrefix> expire(std::chrono::nanoseconds now);

  [[nodiscard]] const DiscoveredParticipant* find(const rtps::GuidPrefix& participant) const;
  [[nodiscard]] std::size_t size() const { return participants_.size(); }
  [[nodiscard]] const std::map<rtps::GuidPrefix, DiscoveredParticipant>& participants() const {
    return participants_;
  }

 private:
  // Makes room for a newcomer, evicting a participant if need be (named in `evicted`);
  // false when every place is held by a participant that completed discovery.
  [[nodiscard]] bool make_room(std::optional<rtps::GuidPrefix>& evicted);
  void refused(std::chrono::nanoseconds now);
  void publish_size();

  std::uint32_t domain_id_;
  std::map<rtps::GuidPrefix, DiscoveredParticipant> participants_;
  std::uint64_t refused_since_log_ = 0;
  std::optional<std::chrono::nanoseconds> last_refusal_log_;
};

// A lease as a duration; infinite and oversized leases never run out.
[[nodiscard]] std::chrono::nanoseconds lease_of(const builtin_data::Duration& duration);

}  // namespace kelvane::discovery
