#include "discovery/spdp.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <variant>

#include "discovery/participants_cache.hpp"
#include "discovery/peer_locators.hpp"
#include "rtps/datagram.hpp"

using namespace kelvane;

// A received datagram through the SPDP parser and into the participants cache, as the
// runtime does it; only an announcement from the participant itself may add it.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto datagram = rtps::decode_datagram(std::span<const std::uint8_t>(data, size));
  if (!datagram) return 0;
  auto message = discovery::parse_spdp(*datagram, rtps::GuidPrefix{});
  if (!message) return 0;
  discovery::DiscoveredParticipantsCache cache;
  if (const auto* announcement = std::get_if<discovery::SpdpAnnouncement>(&*message)) {
    const auto update =
        cache.update(*announcement, rtps::Locator::udpv4({127, 0, 0, 1}, 7400), std::chrono::seconds(1));
    const bool own = announcement->source == announcement->data.guid.prefix;
    if ((update.update == discovery::ParticipantUpdate::New) != own) __builtin_trap();
    // Traffic never goes to more locators than the bound.
    if (const auto* kept = cache.find(announcement->data.guid.prefix);
        kept != nullptr && (kept->data.metatraffic_unicast_locators.size() > discovery::kMaxLocatorsPerPeer ||
                            kept->data.default_unicast_locators.size() > discovery::kMaxLocatorsPerPeer)) {
      __builtin_trap();
    }
    (void)cache.expire(std::chrono::hours(1));
  } else {
    (void)cache.remove(std::get<discovery::SpdpDisposal>(*message).participant);
  }
  return 0;
}
