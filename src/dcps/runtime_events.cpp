/*
 * Builds the observability events the runtime records for participants coming and going, endpoints
 * being created, and matches made, lost or refused over QoS. GUIDs and QoS policy ids are turned
 * into text here so every event spells them the same way. Callers gather events into a vector and
 * hand it to record_all, which moves them into the sink. It also counts submessages the decoder
 * could not recognise into the RTPS counters.
 */
#include "dcps/runtime_events.hpp"

#include <array>
#include <utility>
#include <variant>

#include "common/encoding.hpp"
#include "observability/component_metrics.hpp"
#include "rtps/submessage_ids.hpp"

namespace kelvane::dcps {

namespace {

using observability::Component;
using observability::Event;
using observability::EventLevel;

// Shared shape of the matched, unmatched and incompatible-QoS events: the topic plus both GUIDs,
// with attribute names picked by side, so a writer's event carries writer_guid and
// remote_reader_guid and a reader's carries reader_guid and remote_writer_guid.
Event endpoint_event(std::string_view name, EventLevel level, EndpointSide side, const rtps::Guid& local,
                     const rtps::Guid& remote, std::string_view topic) {
  return Event(name, level, Component::Dcps)
      .with_attr("topic", topic)
      .with_attr(side == EndpointSide::Writer ? "writer_guid" : "reader_guid", guid_text(local))
      .with_attr(side == EndpointSide::Writer ? "remote_reader_guid" : "remote_writer_guid",
                 guid_text(remote));
}

}  // namespace

std::string guid_text(const rtps::Guid& guid) {
  // Prefix in hex, a dot, then the entity id in hex; every GUID attribute in these events uses
  // this form.
  return to_hex(guid.prefix.bytes) + "." + to_hex(guid.entity_id.to_bytes());
}

std::string qos_policy_name(std::uint32_t policy_id) {
  // Each name sits at the index equal to its policy id, so inserting or reordering entries would
  // mislabel every policy after the change.
  static constexpr std::array<std::string_view, 25> kNames = {"INVALID",
                                                              "USER_DATA",
                                                              "DURABILITY",
                                                              "PRESENTATION",
                                                              "DEADLINE",
                                                              "LATENCY_BUDGET",
                                                              "OWNERSHIP",
                                                              "OWNERSHIP_STRENGTH",
                                                              "LIVELINESS",
                                                              "TIME_BASED_FILTER",
                                                              "PARTITION",
                                                              "RELIABILITY",
                                                              "DESTINATION_ORDER",
                                                              "HISTORY",
                                                              "RESOURCE_LIMITS",
                                                              "ENTITY_FACTORY",
                                                              "WRITER_DATA_LIFECYCLE",
                                                              "READER_DATA_LIFECYCLE",
                                                              "TOPIC_DATA",
                                                              "GROUP_DATA",
                                                              "TRANSPORT_PRIORITY",
                                                              "LIFESPAN",
                                                              "DURABILITY_SERVICE",
                                                              "DATA_REPRESENTATION",
                                                              "TYPE_CONSISTENCY_ENFORCEMENT"};
  // Id 0 (INVALID) and ids beyond the 25-entry table both fall to the numbered form: 0 gives
  // "POLICY_0", 30 gives "POLICY_30", while 11 gives "RELIABILITY".
  if (policy_id != 0 && policy_id < kNames.size()) return std::string(kNames[policy_id]);
  return "POLICY_" + std::to_string(policy_id);
}

Event participant_discovered_event(const rtps::GuidPrefix& participant, rtps::VendorId vendor_id) {
  return Event("participant.discovered", EventLevel::Info, Component::Discovery)
      .with_attr("guid_prefix", to_hex(participant.bytes))
      .with_attr("vendor_id", to_hex(vendor_id.bytes));
}

Event participant_lost_event(const rtps::GuidPrefix& participant, ParticipantLoss why) {
  // Disposed is the default, so any ParticipantLoss value other than the two tested below is
  // reported as "disposed".
  std::string_view reason = "disposed";
  if (why == ParticipantLoss::LeaseExpired) reason = "lease_expired";
  if (why == ParticipantLoss::Evicted) reason = "evicted";
  // Only an orderly disposal is Info; a lease that expired or an eviction is logged at Warn.
  return Event("participant.lost", why == ParticipantLoss::Disposed ? EventLevel::Info : EventLevel::Warn,
               Component::Discovery)
      .with_attr("guid_prefix", to_hex(participant.bytes))
      .with_attr("reason", reason);
}

Event endpoint_created_event(EndpointSide side, const rtps::Guid& endpoint, std::string_view topic,
                             std::string_view type, bool reliable) {
  // The event name and the GUID attribute name follow the side, and reliability is a
  // "true"/"false" string attribute.
  return Event(side == EndpointSide::Writer ? "user_writer.created" : "user_reader.created", EventLevel::Info,
               Component::Dcps)
      .with_attr("topic", topic)
      .with_attr("type", type)
      .with_attr("reliable", reliable ? "true" : "false")
      .with_attr(side == EndpointSide::Writer ? "writer_guid" : "reader_guid", guid_text(endpoint));
}

Event matched_event(EndpointSide side, const rtps::Guid& local, const rtps::Guid& remote,
                    std::string_view topic) {
  return endpoint_event(
      side == EndpointSide::Writer ? "writer.matched_remote_reader" : "reader.matched_remote_writer",
      EventLevel::Info, side, local, remote, topic);
}

Event unmatched_event(EndpointSide side, const rtps::Guid& local, const rtps::Guid& remote,
                      std::string_view topic) {
  return endpoint_event(
      side == EndpointSide::Writer ? "writer.unmatched_remote_reader" : "reader.unmatched_remote_writer",
      EventLevel::Info, side, local, remote, topic);
}

Event incompatible_qos_event(EndpointSide side, const rtps::Guid& local, const rtps::Guid& remote,
                             std::string_view topic, std::uint32_t policy_id) {
  // Same attributes as a match event, plus the offending policy by name through qos_policy_name,
  // at Warn level.
  return endpoint_event(side == EndpointSide::Writer ? "writer.incompatible_qos" : "reader.incompatible_qos",
                        EventLevel::Warn, side, local, remote, topic)
      .with_attr("policy", qos_policy_name(policy_id));
}

// Each event is moved out, so the vector is cleared afterwards: the caller can reuse the same
// buffer, and no moved-from events are left in it to be recorded twice.
void record_all(observability::Sink& sink, std::vector<Event>& events) {
  for (Event& event : events) sink.record(std::move(event));
  events.clear();
}

void count_unknown_submessages(const rtps::DecodedDatagram& datagram) {
  std::uint64_t unknown = 0;
  for (const auto& submessage : datagram.submessages) {
    const auto* other = std::get_if<rtps::UnknownSubmessage>(&submessage);
    // PAD submessages decode as unknown but are legitimate padding, so they are not counted.
    if (other != nullptr && other->id != rtps::SUBMESSAGE_PAD) ++unknown;
  }
  // The shared counter is touched once per datagram and only when something was found, rather than
  // once per submessage.
  if (unknown != 0) observability::rtps_counters().unknown_submessages->add(unknown);
}

}  // namespace kelvane::dcps
