#pragma once

// The events the runtime records into its sink, and the count of submessages it does not
// know. Events are gathered while locks are held and recorded after they are released.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "observability/event.hpp"
#include "rtps/datagram.hpp"
#include "rtps/wire_types.hpp"

namespace kelvane::dcps {

enum class EndpointSide { Writer, Reader };

// Why a remote participant is gone.
enum class ParticipantLoss { Disposed, LeaseExpired, Evicted };

[[nodiscard]] observability::Event participant_discovered_event(const rtps::GuidPrefix& participant,
                                                                rtps::VendorId vendor_id);
[[nodiscard]] observability::Event participant_lost_event(const rtps::GuidPrefix& participant,
                                                          ParticipantLoss why);
[[nodiscard]] observability::Event endpoint_created_event(EndpointSide side, const rtps::Guid& endpoint,
                                                          std::string_view topic, std::string_view type,
                                                          bool reliable);
[[nodiscard]] observability::Event matched_event(EndpointSide side, const rtps::Guid& local,
                                                 const rtps::Guid& remote, std::string_view topic);
[[nodiscard]] observability::Event unmatched_event(EndpointSide side, const rtps::Guid& local,
                                                   const rtps::Guid& remote, std::string_view topic);
[[nodiscard]] observability::Event incompatible_qos_event(EndpointSide side, const rtps::Guid& local,
                                                          const rtps::Guid& remote, std::string_view topic,
                                                          std::uint32_t policy_id);

// The DDS name of a QoS policy id ("DURABILITY" …), "POLICY_<id>" for others.
[[nodiscard]] std::string qos_policy_name(std::uint32_t policy_id);

// "<prefix hex>.<entity id hex>".
[[nodiscard]] std::string guid_text(const rtps::Guid& guid);

void record_all(observability::Sink& sink, std::vector<observability::Event>& events);

// Counts the datagram's submessages of kinds this participant does not know.
void count_unknown_submessages(const rtps::DecodedDatagram& datagram);

}  // namespace kelvane::dcps
