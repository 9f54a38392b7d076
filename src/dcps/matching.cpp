// Matching of local user endpoints with remote ones: a compatible pair gets a proxy (an
// already matched one keeps its state and only updates its locators and settings), an
// incompatible one is counted once and loses any earlier match.
#include "discovery/matching.hpp"

#include <algorithm>
#include <limits>
#include <mutex>

#include "builtin_data/data_representation.hpp"
#include "dcps/runtime.hpp"
#include "dcps/runtime_events.hpp"
#include "dcps/user_samples.hpp"
#include "dcps/user_slots.hpp"
#include "discovery/peer_locators.hpp"

namespace kelvane::dcps {

namespace {

using builtin_data::DurabilityKind;
using builtin_data::ReliabilityKind;

bool is_reliable(const builtin_data::EndpointBuiltinTopicData& endpoint) {
  return endpoint.reliability.kind == ReliabilityKind::Reliable;
}

// Counts the remote endpoint once, however often it is matched again; true when counted.
bool count_incompatible(IncompatibleQosStatus& status, std::set<rtps::Guid>& counted,
                        const rtps::Guid& remote, std::uint32_t policy) {
  // A failed insert means this remote was already counted, so the status is left unchanged; total
  // stops at the int32 maximum instead of wrapping.
  if (!counted.insert(remote).second) return false;
  if (status.total != std::numeric_limits<std::int32_t>::max()) ++status.total;
  status.last_policy_id = policy;
  bump_policy_count(status.policy_counts, policy);
  return true;
}

// Copies of the cached remote endpoints with the slot's topic and type names, taken
// under the SEDP lock alone.
template <typename Record, typename Slot, typename Find>
std::vector<Record> cached_candidates(Slot& slot, std::mutex& sedp_mutex, Find&& find) {
  // The names are copied under the slot lock, which is released before the SEDP lock is taken; the
  // records are copied out so matching runs without holding either lock.
  std::pair<std::string, std::string> names;
  {
    const std::lock_guard lock(slot.mutex);
    names = {slot.state.announcement.topic_name, slot.state.announcement.type_name};
  }
  std::vector<Record> remotes;
  const std::lock_guard lock(sedp_mutex);
  for (const auto* remote : find(names)) remotes.push_back(*remote);
  return remotes;
}

}  // namespace

// Narrows the endpoint's unicast locators through reachable_locators using the participant's
// heard_from address when the participant is known. If none remain, it falls back to the
// participant's default unicast locators; an unknown participant whose endpoint offers nothing
// usable gives an empty list.
std::vector<rtps::Locator> DcpsRuntime::remote_locators(
    const builtin_data::EndpointBuiltinTopicData& remote) const {
  const std::lock_guard lock(participants_mutex_);
  const auto* participant = participants_.find(remote.endpoint_guid.prefix);
  // The endpoint's own locators, else its participant's (narrowed already).
  auto locators = discovery::reachable_locators(
      remote.unicast_locators, participant != nullptr ? participant->heard_from : std::nullopt);
  if (locators.empty() && participant != nullptr) locators = participant->data.default_unicast_locators;
  return locators;
}

// Decisions are made from a copied announcement without the slot lock, because remote_locators
// takes participants_mutex_. They are then applied in one pass under the slot lock, and events are
// recorded and waiters woken only after that lock is released.
void DcpsRuntime::match_writer(UserWriterSlot& slot,
                               std::span<const builtin_data::SubscriptionBuiltinTopicData> remotes) {
  builtin_data::PublicationBuiltinTopicData local;
  {
    const std::lock_guard lock(slot.mutex);
    local = slot.state.announcement;
  }
  // negotiate_all_representations is forwarded both to the QoS check and to the representation
  // negotiation.
  const bool first_match = config_.negotiate_all_representations;
  struct Decision {
    std::optional<std::uint32_t> policy;
    reliability::ReaderProxy proxy;
    bool starts_after_history = false;
  };
  std::vector<Decision> decisions;
  for (const auto& remote : remotes) {
    // Remotes with other names get no decision at all, so they neither match nor count as
    // incompatible.
    if (remote.topic_name != local.topic_name || remote.type_name != local.type_name) continue;
    Decision decision;
    decision.proxy.remote_reader_guid = remote.endpoint_guid;
    decision.policy = discovery::incompatible_policy(local, remote, first_match);
    if (!decision.policy) {
      const auto types = check_types(local, remote, remote.endpoint_guid.prefix);
      if (types == discovery::TypeVerdict::Pending) continue;  // decided once the types are known
      if (types == discovery::TypeVerdict::Incompatible)
        decision.policy = discovery::TYPE_CONSISTENCY_ENFORCEMENT_QOS_POLICY_ID;
    }
    if (!decision.policy) {
      decision.proxy.locators = remote_locators(remote);
      decision.proxy.reliable = is_reliable(local) && is_reliable(remote);
      const auto representation = discovery::negotiated_representation(
          local.data_representation, remote.data_representation, first_match);
      // When no representation is negotiated, the proxy falls back to XCDR2.
      decision.proxy.data_representation = static_cast<std::uint16_t>(
          representation.value_or(builtin_data::data_representation::XCDR2_DATA_REPRESENTATION));
      // Only a reliable transient-local pair replays the history; everyone else starts now.
      decision.starts_after_history = local.durability == DurabilityKind::Volatile ||
                                      remote.durability == DurabilityKind::Volatile ||
                                      !decision.proxy.reliable;
    }
    decisions.push_back(std::move(decision));
  }
  if (decisions.empty()) return;
  bool matched = false;
  std::vector<observability::Event> events;
  {
    const std::lock_guard lock(slot.mutex);
    UserWriterState& state = slot.state;
    for (auto& decision : decisions) {
      const rtps::Guid guid = decision.proxy.remote_reader_guid;
      // An incompatible pair loses any existing proxy, which emits an unmatched event, and is
      // counted at most once until it becomes compatible again.
      if (decision.policy) {
        if (state.writer.remove_reader_proxy(guid))
          events.push_back(
              unmatched_event(EndpointSide::Writer, local.endpoint_guid, guid, local.topic_name));
        if (count_incompatible(state.incompatible, state.incompatible_remotes, guid, *decision.policy))
          events.push_back(incompatible_qos_event(EndpointSide::Writer, local.endpoint_guid, guid,
                                                  local.topic_name, *decision.policy));
        continue;
      }
      // Erasing the remote here lets a later incompatibility be counted anew.
      state.incompatible_remotes.erase(guid);
      const bool known = std::ranges::any_of(
          state.writer.reader_proxies(),
          [&](const reliability::ReaderProxy& p) { return p.remote_reader_guid == guid; });
      // A new reader that gets no replay starts after the last sequence already written. With last
      // sequence 10, highest_sent becomes 10 and joined_at 11, so only sample 11 onward reaches
      // it. A reader that is already known keeps its progress.
      if (!known && decision.starts_after_history) {
        decision.proxy.highest_sent = state.writer.last_sequence_number();
        decision.proxy.joined_at = decision.proxy.highest_sent + 1;
      }
      if (!known)
        events.push_back(matched_event(EndpointSide::Writer, local.endpoint_guid, guid, local.topic_name));
      state.writer.add_reader_proxy(std::move(decision.proxy));
      matched = true;
    }
  }
  record_all(*config_.sink, events);
  // match_signal_ wakes wait_for_matches, and it is notified only when at least one pair matched,
  // not when incompatibilities alone were counted.
  if (matched) match_signal_.notify();
}

// Uses the same two phases as match_writer, with the remote passed in the writer position to
// incompatible_policy and check_types. There is no representation negotiation and no history start
// here; writer_strengths doubles as the record of which writers are matched.
void DcpsRuntime::match_reader(UserReaderSlot& slot,
                               std::span<const builtin_data::PublicationBuiltinTopicData> remotes) {
  builtin_data::SubscriptionBuiltinTopicData local;
  {
    const std::lock_guard lock(slot.mutex);
    local = slot.state.announcement;
  }
  const bool first_match = config_.negotiate_all_representations;
  struct Decision {
    std::optional<std::uint32_t> policy;
    reliability::WriterProxy proxy;
    std::int32_t strength = 0;
  };
  std::vector<Decision> decisions;
  for (const auto& remote : remotes) {
    if (remote.topic_name != local.topic_name || remote.type_name != local.type_name) continue;
    Decision decision;
    decision.proxy.remote_writer_guid = remote.endpoint_guid;
    decision.policy = discovery::incompatible_policy(remote, local, first_match);
    if (!decision.policy) {
      const auto types = check_types(remote, local, remote.endpoint_guid.prefix);
      if (types == discovery::TypeVerdict::Pending) continue;  // decided once the types are known
      if (types == discovery::TypeVerdict::Incompatible)
        decision.policy = discovery::TYPE_CONSISTENCY_ENFORCEMENT_QOS_POLICY_ID;
    }
    if (!decision.policy) {
      decision.proxy.locators = remote_locators(remote);
      decision.proxy.reliable = is_reliable(local) && is_reliable(remote);
      // The remote's ownership strength is kept per writer GUID for ownership decisions on this
      // reader.
      decision.strength = remote.ownership_strength;
    }
    decisions.push_back(std::move(decision));
  }
  if (decisions.empty()) return;
  bool matched = false;
  std::vector<observability::Event> events;
  {
    const std::lock_guard lock(slot.mutex);
    UserReaderState& state = slot.state;
    for (auto& decision : decisions) {
      const rtps::Guid guid = decision.proxy.remote_writer_guid;
      if (decision.policy) {
        if (state.reader.remove_writer_proxy(guid))
          events.push_back(
              unmatched_event(EndpointSide::Reader, local.endpoint_guid, guid, local.topic_name));
        // Dropping the strength removes the writer from the matched set, so a later compatible
        // decision reports it as newly matched.
        state.writer_strengths.erase(guid);
        if (count_incompatible(state.incompatible, state.incompatible_remotes, guid, *decision.policy))
          events.push_back(incompatible_qos_event(EndpointSide::Reader, local.endpoint_guid, guid,
                                                  local.topic_name, *decision.policy));
        continue;
      }
      state.incompatible_remotes.erase(guid);
      // Only a writer missing from writer_strengths gets a matched event; a known writer just has
      // its strength and proxy refreshed.
      if (!state.writer_strengths.contains(guid))
        events.push_back(matched_event(EndpointSide::Reader, local.endpoint_guid, guid, local.topic_name));
      state.writer_strengths[guid] = decision.strength;
      state.reader.add_writer_proxy(std::move(decision.proxy));
      matched = true;
    }
  }
  record_all(*config_.sink, events);
  if (matched) match_signal_.notify();
}

// An unknown entity id does nothing; otherwise the writer is matched against the SEDP cache
// entries that share its topic and type names.
void DcpsRuntime::match_local_writer_against_cache(const rtps::EntityId& writer) {
  if (const auto slot = writer_slot(writer)) {
    match_writer(*slot, cached_candidates<builtin_data::SubscriptionBuiltinTopicData>(
                            *slot, sedp_mutex_, [&](const auto& names) {
                              return sedp_.cache().subscription_candidates(names.first, names.second);
                            }));
  }
}

// Mirror of the writer case, using the cached publications as candidates.
void DcpsRuntime::match_local_reader_against_cache(const rtps::EntityId& reader) {
  if (const auto slot = reader_slot(reader)) {
    match_reader(*slot, cached_candidates<builtin_data::PublicationBuiltinTopicData>(
                            *slot, sedp_mutex_, [&](const auto& names) {
                              return sedp_.cache().publication_candidates(names.first, names.second);
                            }));
  }
}

}  // namespace kelvane::dcps
