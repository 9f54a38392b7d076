#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "rtps/wire_types.hpp"

namespace kelvane::discovery {

// Most unicast locators of one kind that traffic to one participant goes to: a forged
// announcement naming many addresses cannot multiply what we send.
inline constexpr std::size_t kMaxLocatorsPerPeer = 4;

// The UDPv4 locators to send to, of those announced: the ones on the address the
// participant's own datagrams come from when it announced any there (the address that
// answers), else the first announced; at most kMaxLocatorsPerPeer, without duplicates.
[[nodiscard]] std::vector<rtps::Locator> reachable_locators(std::span<const rtps::Locator> announced,
                                                            const std::optional<rtps::Locator>& heard_from);

}  // namespace kelvane::discovery
