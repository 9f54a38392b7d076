// Participant discovery, endpoint discovery and liveliness traffic, and what follows
// from a participant arriving or leaving.
#include <mutex>
#include <set>
#include <variant>

#include "dcps/runtime.hpp"
#include "dcps/runtime_events.hpp"
#include "dcps/user_slots.hpp"

namespace kelvane::dcps {

void DcpsRuntime::handle_metatraffic(const SharedBytes& bytes, const rtps::Locator& source,
                                     std::chrono::nanoseconds now) {
  // A datagram that cannot be decoded is dropped before anything is counted or any state changes.
  const auto decoded = rtps::decode_datagram(bytes);
  if (!decoded) return;
  count_unknown_submessages(*decoded);
  handle_spdp(*decoded, source, now);
  {
    // Any traffic from a known participant shows it is alive.
    const std::lock_guard lock(participants_mutex_);
    // Renewal runs after SPDP handling, so a participant announced by this very datagram is
    // already known and gets renewed as well.
    participants_.renew(decoded->guid_prefix, now);
  }
  std::expected<discovery::SedpEvents, rtps::WireFormatError> events;
  {
    // Each component has its own mutex, and these locks are taken one at a time, never held
    // together; results are copied out so that the next step can run under a different lock.
    const std::lock_guard lock(sedp_mutex_);
    events = sedp_.handle_datagram(*decoded, now);
  }
  if (events) {
    std::vector<builtin_data::ParticipantBuiltinTopicData> completed;
    {
      const std::lock_guard lock(participants_mutex_);
      // Participants whose marking succeeds are copied out and handed to liveliness only after
      // this lock is released.
      for (const auto& participant : events->heard_from) {
        if (participants_.mark_completed(participant)) completed.push_back(participants_.find(participant)->data);
      }
    }
    for (const auto& participant : completed) {
      const std::lock_guard lock(wlp_mutex_);
      wlp_.on_participant_discovered(participant);
    }
    // SEDP results are applied after liveliness has learned of the newly completed participants.
    apply_sedp_events(*events);
  }
  handle_type_lookup(*decoded, now);
  std::vector<rtps::GuidPrefix> asserted;
  {
    const std::lock_guard lock(wlp_mutex_);
    // Liveliness assertions renew the participants they name, which may not be the sender of this
    // datagram.
    asserted = wlp_.handle_datagram(*decoded, now);
  }
  if (asserted.empty()) return;
  const std::lock_guard lock(participants_mutex_);
  for (const auto& participant : asserted) participants_.renew(participant, now);
}

void DcpsRuntime::handle_spdp(const rtps::DecodedDatagram& datagram, const rtps::Locator& source,
                              std::chrono::nanoseconds now) {
  const auto message = discovery::parse_spdp(datagram, guid_prefix_);
  if (!message) return;
  // A disposal removes the participant. Only a participant that was known is recorded as lost and
  // torn down, so a repeated disposal, or one for an unknown participant, does nothing.
  if (const auto* disposal = std::get_if<discovery::SpdpDisposal>(&*message)) {
    bool known = false;
    {
      const std::lock_guard lock(participants_mutex_);
      known = participants_.remove(disposal->participant);
    }
    if (known) {
      config_.sink->record(participant_lost_event(disposal->participant, ParticipantLoss::Disposed));
      participant_removed(disposal->participant);
    }
    return;
  }
  const auto& announcement = std::get<discovery::SpdpAnnouncement>(*message);
  if (announcement.data.guid.prefix == guid_prefix_) return;
  discovery::ParticipantUpdateResult result;
  builtin_data::ParticipantBuiltinTopicData kept;
  bool completed = false;
  {
    const std::lock_guard lock(participants_mutex_);
    // The update and a copy of the stored entry are taken under one lock, so kept and completed
    // describe the state this update produced.
    result = participants_.update(announcement, source, now);
    if (const auto* known = participants_.find(announcement.data.guid.prefix)) {
      kept = known->data;
      completed = known->completed;
    }
  }
  // An update can push out another participant; that one is recorded as evicted and torn down like
  // a disposed one, whatever the outcome of the update itself.
  if (result.evicted) {
    config_.sink->record(participant_lost_event(*result.evicted, ParticipantLoss::Evicted));
    participant_removed(*result.evicted);
  }
  if (result.update == discovery::ParticipantUpdate::Ignored) return;
  if (result.update == discovery::ParticipantUpdate::New)
    config_.sink->record(participant_discovered_event(kept.guid.prefix, datagram.vendor_id));
  // Every outcome except a renewal, New included, is passed on for SEDP and possibly liveliness.
  if (result.update != discovery::ParticipantUpdate::Renewed) participant_discovered(kept, completed);
  // A participant that has not completed discovery is sent our announcement directly, subject to
  // the limit spdp_replies_ enforces.
  if (!completed) reply_to(kept.metatraffic_unicast_locators, now);
}

void DcpsRuntime::participant_discovered(const builtin_data::ParticipantBuiltinTopicData& participant,
                                         bool completed) {
  // Before SEDP accepts its announcements, so that matching them can ask it for types.
  type_lookup_participant_discovered(participant);
  {
    const std::lock_guard lock(sedp_mutex_);
    sedp_.on_participant_discovered(participant);
  }
  // Liveliness matters only to a participant that takes part: one that never completes
  // discovery is sent none (a flood of forged announcements would otherwise be pulsed).
  if (!completed) return;
  const std::lock_guard lock(wlp_mutex_);
  wlp_.on_participant_discovered(participant);
}

void DcpsRuntime::participant_removed(const rtps::GuidPrefix& participant) {
  // Removes the participant from SEDP, liveliness and type lookup first, then applies the removals
  // SEDP reported.
  discovery::SedpEvents events;
  {
    const std::lock_guard lock(sedp_mutex_);
    events = sedp_.on_participant_removed(participant);
  }
  {
    const std::lock_guard lock(wlp_mutex_);
    wlp_.on_participant_removed(participant);
  }
  type_lookup_participant_removed(participant);
  apply_sedp_events(events);
  // Matches the cache no longer knew of go too.
  std::vector<observability::Event> unmatched;
  // The sweep works on a snapshot of the slots and locks each slot separately.
  for (const auto& [id, slot] : writer_slots_snapshot()) {
    const std::lock_guard lock(slot->mutex);
    // Proxy GUIDs are collected before any removal, so the proxy list is not changed while it is
    // being walked; the slot's lock covers both steps.
    std::vector<rtps::Guid> gone;
    for (const auto& proxy : slot->state.writer.reader_proxies()) {
      if (proxy.remote_reader_guid.prefix == participant) gone.push_back(proxy.remote_reader_guid);
    }
    for (const auto& guid : gone) {
      if (slot->state.writer.remove_reader_proxy(guid))
        unmatched.push_back(unmatched_event(EndpointSide::Writer, slot->state.announcement.endpoint_guid,
                                            guid, slot->state.announcement.topic_name));
    }
    std::erase_if(slot->state.incompatible_remotes,
                  [&](const rtps::Guid& g) { return g.prefix == participant; });
  }
  for (const auto& [id, slot] : reader_slots_snapshot()) {
    const std::lock_guard lock(slot->mutex);
    std::vector<rtps::Guid> gone;
    for (const auto& w : slot->state.reader.writer_proxies()) {
      if (w.proxy.remote_writer_guid.prefix == participant) gone.push_back(w.proxy.remote_writer_guid);
    }
    for (const auto& guid : gone) {
      if (slot->state.reader.remove_writer_proxy(guid))
        unmatched.push_back(unmatched_event(EndpointSide::Reader, slot->state.announcement.endpoint_guid,
                                            guid, slot->state.announcement.topic_name));
      // Strengths are dropped for every departed writer, whether or not a proxy was actually
      // removed.
      slot->state.writer_strengths.erase(guid);
    }
    std::erase_if(slot->state.incompatible_remotes,
                  [&](const rtps::Guid& g) { return g.prefix == participant; });
  }
  // Unmatch events are recorded only after every slot lock has been released.
  record_all(*config_.sink, unmatched);
  // A writer waiting for acknowledgements no longer waits for the readers that left.
  ack_signal_.notify();
}

// In each slot, removals are applied under the slot's lock, and new remote endpoints are matched
// only after that lock is released.
void DcpsRuntime::apply_sedp_events(const discovery::SedpEvents& events) {
  std::vector<observability::Event> unmatched;
  if (!events.removed_subscriptions.empty() || !events.subscriptions.empty()) {
    for (const auto& [id, slot] : writer_slots_snapshot()) {
      {
        const std::lock_guard lock(slot->mutex);
        for (const auto& guid : events.removed_subscriptions) {
          if (slot->state.writer.remove_reader_proxy(guid))
            unmatched.push_back(unmatched_event(EndpointSide::Writer, slot->state.announcement.endpoint_guid,
                                                guid, slot->state.announcement.topic_name));
          slot->state.incompatible_remotes.erase(guid);
        }
      }
      record_all(*config_.sink, unmatched);
      if (!events.subscriptions.empty()) match_writer(*slot, events.subscriptions);
    }
    // Writers waiting for acknowledgements are woken only when subscriptions were removed.
    if (!events.removed_subscriptions.empty()) ack_signal_.notify();
  }
  if (!events.removed_publications.empty() || !events.publications.empty()) {
    for (const auto& [id, slot] : reader_slots_snapshot()) {
      {
        const std::lock_guard lock(slot->mutex);
        for (const auto& guid : events.removed_publications) {
          if (slot->state.reader.remove_writer_proxy(guid))
            unmatched.push_back(unmatched_event(EndpointSide::Reader, slot->state.announcement.endpoint_guid,
                                                guid, slot->state.announcement.topic_name));
          slot->state.writer_strengths.erase(guid);
          slot->state.incompatible_remotes.erase(guid);
        }
      }
      record_all(*config_.sink, unmatched);
      if (!events.publications.empty()) match_reader(*slot, events.publications);
    }
  }
}

// Serializes the beacon under its lock and sends it outside that lock, to UDPv4 destinations only;
// send failures are ignored.
void DcpsRuntime::announce_to(const std::vector<rtps::Locator>& destinations) {
  std::expected<std::vector<std::uint8_t>, rtps::WireFormatError> announcement;
  {
    const std::lock_guard lock(beacon_mutex_);
    announcement = beacon_.serialize();
  }
  if (!announcement) return;
  for (const auto& destination : destinations) {
    if (destination.kind == rtps::LOCATOR_KIND_UDPv4)
      (void)sockets_.spdp_multicast_tx.send(destination, *announcement);
  }
}

void DcpsRuntime::reply_to(const std::vector<rtps::Locator>& destinations, std::chrono::nanoseconds now) {
  std::expected<std::vector<std::uint8_t>, rtps::WireFormatError> announcement;
  {
    const std::lock_guard lock(beacon_mutex_);
    // Replies are rate limited: when spdp_replies_ refuses at this time, nothing is serialized or
    // sent.
    if (!spdp_replies_.take(now)) return;
    announcement = beacon_.serialize();
  }
  if (!announcement) return;
  for (const auto& destination : destinations)
    (void)sockets_.spdp_multicast_tx.send(destination, *announcement);
}

// Lists the SPDP destination first, then the metatraffic unicast locators of participants that
// completed discovery. Participants that have not completed are left out, so one known only from
// its announcements gets no periodic traffic.
std::vector<rtps::Locator> DcpsRuntime::announcement_destinations() const {
  std::vector<rtps::Locator> destinations{spdp_destination_};
  const std::lock_guard lock(participants_mutex_);
  for (const auto& [prefix, participant] : participants_.participants()) {
    if (!participant.completed) continue;
    const auto& locators = participant.data.metatraffic_unicast_locators;
    destinations.insert(destinations.end(), locators.begin(), locators.end());
  }
  return destinations;
}

// The destinations are built under the participants lock before announce_to takes the beacon lock.
void DcpsRuntime::announce_periodically() { announce_to(announcement_destinations()); }

// The disposal goes to the same destinations as the periodic announcements.
void DcpsRuntime::say_goodbye() {
  std::expected<std::vector<std::uint8_t>, rtps::WireFormatError> disposal;
  {
    const std::lock_guard lock(beacon_mutex_);
    disposal = beacon_.serialize_disposal();
  }
  if (!disposal) return;
  for (const auto& destination : announcement_destinations()) {
    if (destination.kind == rtps::LOCATOR_KIND_UDPv4)
      (void)sockets_.spdp_multicast_tx.send(destination, *disposal);
  }
}

void DcpsRuntime::send_metatraffic(const std::vector<rtps::OutboundDatagram>& datagrams) const {
  for (const auto& datagram : datagrams) {
    // Datagrams without targets are skipped, only UDPv4 targets are sent to, and send results are
    // ignored.
    if (!datagram.targets) continue;
    for (const auto& target : *datagram.targets) {
      if (target.kind == rtps::LOCATOR_KIND_UDPv4)
        (void)sockets_.spdp_multicast_tx.send(target, datagram.bytes);
    }
  }
}

}  // namespace kelvane::dcps
