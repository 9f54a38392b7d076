#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <vector>

#include "builtin_data/participant_data.hpp"
#include "discovery/spdp.hpp"
#include "rtps/wire_types.hpp"

namespace kelvane::discovery {

// Most remote participants remembered at once; announcements of further ones are ignored
// until some leave, so a flood of forged prefixes cannot exhaust memory.
inline constexpr std::size_t kMaxRemoteParticipants = 1024;

struct DiscoveredParticipant {
  builtin_data::ParticipantBuiltinTopicData data;
  rtps::SequenceNumber last_sequence_number = 0;
  std::chrono::nanoseconds last_heard{0};
  std::chrono::nanoseconds lease{0};
};

// New: first announcement. Refreshed: the record changed. Ignored: not accepted (foreign
// source, older sequence number, limit reached). Renewed: the same record again (peers
// resend their announcement unchanged, usually under the same sequence number); only the
// lease restarted.
enum class ParticipantUpdate { New, Refreshed, Ignored, Renewed };

// The remote participants as last announced, each kept while it is heard from within
// its lease.
class DiscoveredParticipantsCache {
 public:
  // Accepted only from the participant's own prefix (announcement.source ==
  // data.guid.prefix) and with a sequence number no lower than the last one accepted;
  // at most kMaxRemoteParticipants (one log line each time the limit is reached).
  ParticipantUpdate update(const SpdpAnnouncement& announcement, std::chrono::nanoseconds now);
  // Any sign of life (liveliness message) restarts the lease.
  void renew(const rtps::GuidPrefix& participant, std::chrono::nanoseconds now);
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
  void publish_size();

  std::map<rtps::GuidPrefix, DiscoveredParticipant> participants_;
  bool limit_reported_ = false;
};

// A lease as a duration; infinite and oversized leases never run out.
[[nodiscard]] std::chrono::nanoseconds lease_of(const builtin_data::Duration& duration);

}  // namespace kelvane::discovery
