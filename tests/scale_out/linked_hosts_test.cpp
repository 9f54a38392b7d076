// The two-host fixture itself, checked with plain sockets: each host finds its link
// address as its outward address, and multicast sent on one host reaches the other.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "scale_out/support/net_namespace.hpp"

namespace kelvane::scale_out {
namespace {

using namespace std::chrono_literals;

constexpr const char* kGroup = "239.255.0.1";
constexpr std::uint16_t kGroupPort = 7400;
constexpr std::chrono::milliseconds kResendInterval = 100ms;
constexpr std::chrono::seconds kDeliveryBound = 10s;

class Socket {
 public:
  Socket() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {}
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  [[nodiscard]] int fd() const { return fd_; }

 private:
  int fd_;
};

sockaddr_in ipv4(const char* address, std::uint16_t port) {
  sockaddr_in out{};
  out.sin_family = AF_INET;
  out.sin_port = htons(port);
  ::inet_pton(AF_INET, address, &out.sin_addr);
  return out;
}

std::string text_of(const in_addr& address) {
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &address, text, sizeof text);
  return text;
}

// What the daemon's outward-address probe sees: the source address of a UDP socket
// connected towards a documentation address.
std::string outward_address(const Host& host) {
  std::string found = "no answer";
  host.ns.run_inside([&] {
    const Socket probe;
    const sockaddr_in to = ipv4("192.0.2.1", 7);
    sockaddr_in local{};
    socklen_t length = sizeof local;
    if (::connect(probe.fd(), reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0 ||
        ::getsockname(probe.fd(), reinterpret_cast<sockaddr*>(&local), &length) != 0) {
      found = "probe failed";
      return;
    }
    found = text_of(local.sin_addr);
  });
  return found;
}

TEST(LinkedHosts, EachHostFindsItsLinkAddressAsOutwardAddress) {
  auto hosts = make_linked_hosts();
  ASSERT_TRUE(hosts) << hosts.error();
  EXPECT_EQ(outward_address(hosts->a), "198.18.0.1");
  EXPECT_EQ(outward_address(hosts->b), "198.18.0.2");
  // The link lives only in the hosts' namespaces.
  EXPECT_EQ(::if_nametoindex(hosts->a.interface.c_str()), 0u);
  EXPECT_EQ(::if_nametoindex(hosts->b.interface.c_str()), 0u);
}

TEST(LinkedHosts, MulticastFromOneHostReachesTheOther) {
  auto hosts = make_linked_hosts();
  ASSERT_TRUE(hosts) << hosts.error();
  for (const auto& [from, to] : {std::pair{&hosts->a, &hosts->b}, std::pair{&hosts->b, &hosts->a}}) {
    SCOPED_TRACE(from->address + " -> " + to->address);
    // Joined the way the daemon joins: any interface, chosen by the multicast route.
    std::optional<Socket> receiver;
    to->ns.run_inside([&] { receiver.emplace(); });
    const int one = 1;
    ASSERT_EQ(::setsockopt(receiver->fd(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one), 0);
    const sockaddr_in bound = ipv4("0.0.0.0", kGroupPort);
    ASSERT_EQ(::bind(receiver->fd(), reinterpret_cast<const sockaddr*>(&bound), sizeof bound), 0);
    ip_mreq membership{};
    ::inet_pton(AF_INET, kGroup, &membership.imr_multiaddr);
    membership.imr_interface.s_addr = htonl(INADDR_ANY);
    ASSERT_EQ(::setsockopt(receiver->fd(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof membership), 0);

    std::optional<Socket> sender;
    from->ns.run_inside([&] { sender.emplace(); });
    const sockaddr_in group = ipv4(kGroup, kGroupPort);
    const std::string datagram = "hello from " + from->address;

    // The link may still be coming up: resend until one datagram arrives, within a bound.
    std::string received;
    sockaddr_in source{};
    const auto deadline = std::chrono::steady_clock::now() + kDeliveryBound;
    while (received.empty() && std::chrono::steady_clock::now() < deadline) {
      ASSERT_EQ(::sendto(sender->fd(), datagram.data(), datagram.size(), 0,
                         reinterpret_cast<const sockaddr*>(&group), sizeof group),
                static_cast<ssize_t>(datagram.size()));
      pollfd ready{receiver->fd(), POLLIN, 0};
      if (::poll(&ready, 1, static_cast<int>(kResendInterval.count())) != 1) continue;
      char buffer[256];
      socklen_t length = sizeof source;
      const ssize_t n =
          ::recvfrom(receiver->fd(), buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&source), &length);
      if (n > 0) received.assign(buffer, static_cast<std::size_t>(n));
    }
    EXPECT_EQ(received, datagram);
    EXPECT_EQ(text_of(source.sin_addr), from->address);
  }
}

}  // namespace
}  // namespace kelvane::scale_out
