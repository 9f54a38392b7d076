/*
 * Picks the UDPv4 locators to send to a peer from the locators it announced, keeping only those on
 * the IPv4 address its datagrams arrive from whenever it announced any there.
 */
#include "discovery/peer_locators.hpp"

#include <algorithm>

namespace kelvane::discovery {

std::vector<rtps::Locator> reachable_locators(std::span<const rtps::Locator> announced,
                                              const std::optional<rtps::Locator>& heard_from) {
  const auto on_source_address = [&](const rtps::Locator& locator) {
    return heard_from && locator.ipv4() == heard_from->ipv4();
  };
  const bool answered_there = std::ranges::any_of(announced, [&](const rtps::Locator& locator) {
    return locator.kind == rtps::LOCATOR_KIND_UDPv4 && on_source_address(locator);
  });
  std::vector<rtps::Locator> chosen;
  for (const rtps::Locator& locator : announced) {
    if (chosen.size() == kMaxLocatorsPerPeer) break;
    if (locator.kind != rtps::LOCATOR_KIND_UDPv4 || (answered_there && !on_source_address(locator))) continue;
    if (std::ranges::find(chosen, locator) == chosen.end()) chosen.push_back(locator);
  }
  return chosen;
}

}  // namespace kelvane::discovery
