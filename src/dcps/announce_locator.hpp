#pragma once

#include "rtps/wire_types.hpp"
#include "transport/udp_transport.hpp"

namespace kelvane::dcps {

// The unicast locator to announce for a socket bound to `bound`: the bound address when
// it is specific, else the configured interface's address when one is set, else the
// host's outward address (found with a connected probe socket, which sends nothing),
// else 127.0.0.1.
[[nodiscard]] rtps::Locator announce_locator(const rtps::Locator& bound, transport::Ipv4 interface);

}  // namespace kelvane::dcps
