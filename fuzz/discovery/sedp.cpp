/*
 * Builds a fresh SEDP stack for each input, makes known every participant the datagram names,
 * passes the datagram through it, checks the reported endpoints against the stack's cache, then
 * ticks it once.
 */
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <variant>

#include "discovery/entity_ids.hpp"
#include "discovery/sedp_stack.hpp"
#include "rtps/datagram.hpp"

using namespace kelvane;

// A received datagram through the SEDP stack, its sender (and every INFO_SRC prefix)
// discovered first as the runtime would: whatever is accepted concerns the sender's own
// endpoints only, and the stack keeps working afterwards.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto datagram = rtps::decode_datagram(std::span<const std::uint8_t>(data, size));
  if (!datagram) return 0;
  // The local prefix and vendor are fixed, and the stack lives only for this input, so no state
  // carries over between runs.
  discovery::SedpStack stack(rtps::GuidPrefix{{0xAA, 0xBB}}, rtps::VENDORID_KELVANE);
  const auto discover = [&](const rtps::GuidPrefix& prefix, rtps::VendorId vendor) {
    builtin_data::ParticipantBuiltinTopicData participant;
    participant.guid = rtps::Guid{prefix, rtps::ENTITYID_PARTICIPANT};
    participant.vendor_id = vendor;
    participant.builtin_endpoint_set = 0x3F;
    participant.metatraffic_unicast_locators = {rtps::Locator::udpv4({127, 0, 0, 1}, 7410)};
    stack.on_participant_discovered(participant);
  };
  // The header's prefix goes first, then each INFO_SRC prefix, so data relayed under another
  // source prefix still meets a known participant.
  discover(datagram->guid_prefix, datagram->vendor_id);
  for (const auto& submessage : datagram->submessages) {
    if (const auto* source = std::get_if<rtps::InfoSource>(&submessage))
      discover(source->guid_prefix, source->vendor_id);
  }
  auto events = stack.handle_datagram(*datagram, std::chrono::seconds(1));
  // A rejected datagram ends the run; only accepted events are checked.
  if (!events) return 0;
  for (const auto& p : events->publications) {
    // Each endpoint must share its participant's prefix and be findable in the cache afterwards.
    if (p.endpoint_guid.prefix != p.participant_guid.prefix) __builtin_trap();
    if (stack.cache().find_publication(p.endpoint_guid) == nullptr) __builtin_trap();
  }
  for (const auto& s : events->subscriptions) {
    if (s.endpoint_guid.prefix != s.participant_guid.prefix) __builtin_trap();
    if (stack.cache().find_subscription(s.endpoint_guid) == nullptr) __builtin_trap();
  }
  (void)stack.tick(std::chrono::seconds(2));
  return 0;
}
