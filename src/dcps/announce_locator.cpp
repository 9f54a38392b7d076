/*
 * Chooses the IPv4 unicast locator the participant announces, falling back through a chain when
 * the socket is bound to the any-address. The outward address comes from a connected UDP probe
 * whose local address is read back with getsockname.
 */
#include "dcps/announce_locator.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "common/unique_fd.hpp"

namespace kelvane::dcps {

namespace {

constexpr transport::Ipv4 kAnyAddress{0, 0, 0, 0};
constexpr transport::Ipv4 kLoopback{127, 0, 0, 1};
// A documentation address (TEST-NET-1): connecting to it only asks the routing table.
constexpr transport::Ipv4 kProbeAddress{192, 0, 2, 1};
constexpr std::uint16_t kProbePort = 7;

// Connecting a datagram socket sends nothing; the kernel only picks a route and a source address,
// which getsockname then reports.
std::optional<transport::Ipv4> outward_address() {
  const UniqueFd probe(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (probe.get() < 0) return std::nullopt;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(kProbePort);
  std::memcpy(&to.sin_addr, kProbeAddress.data(), kProbeAddress.size());
  int rc = 0;
  do {
    rc = ::connect(probe.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return std::nullopt;
  sockaddr_in local{};
  socklen_t length = sizeof local;
  if (::getsockname(probe.get(), reinterpret_cast<sockaddr*>(&local), &length) != 0) return std::nullopt;
  transport::Ipv4 address{};
  std::memcpy(address.data(), &local.sin_addr, address.size());
  if (address == kAnyAddress) return std::nullopt;
  return address;
}

}  // namespace

rtps::Locator announce_locator(const rtps::Locator& bound, transport::Ipv4 interface) {
  // A specific bound address is announced unchanged. Every substitute below keeps the bound port,
  // so a socket bound to the any-address on port 7410 is announced on port 7410 too.
  if (bound.ipv4() != kAnyAddress) return bound;
  // A configured interface is where peers reach us; the outward probe could pick another.
  if (interface != kAnyAddress) return rtps::Locator::udpv4(interface, bound.port);
  if (const auto outward = outward_address()) return rtps::Locator::udpv4(*outward, bound.port);
  return rtps::Locator::udpv4(kLoopback, bound.port);
}

}  // namespace kelvane::dcps
