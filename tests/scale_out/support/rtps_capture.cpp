/*
 * Records the RTPS datagrams a host sends on its link end. open creates a packet socket inside the
 * host's namespace, binds it to the interface and forces a large receive buffer, so frames queue
 * in the kernel until take drains them without blocking. take keeps only outgoing IPv4 UDP
 * payloads that begin with the RTPS magic, and count_carrying counts how many of them contain a
 * given byte string.
 */
#include "scale_out/support/rtps_capture.hpp"

#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <span>
#include <system_error>
#include <utility>

namespace kelvane::scale_out {

namespace {

constexpr std::string_view kRtpsMagic = "RTPS";
// An IPv4 packet is at most 65535 bytes, so one buffer of this size holds any frame.
constexpr std::size_t kMaxFrame = 65536;
// Room for every frame of a test's exchange between two reads.
constexpr int kReceiveBuffer = 8 << 20;

// The UDP payload of an IPv4 packet, empty for anything else.
std::span<const std::uint8_t> udp_payload(std::span<const std::uint8_t> packet) {
  if (packet.size() < sizeof(iphdr)) return {};
  // The low nibble counts 32-bit words, so 0x45 gives a 20-byte header.
  const std::size_t ip_header = (packet[0] & 0x0F) * 4u;
  // The high nibble is the IP version and byte 9 is the protocol field.
  if ((packet[0] >> 4) != 4 || packet[9] != IPPROTO_UDP || packet.size() < ip_header + sizeof(udphdr))
    return {};
  return packet.subspan(ip_header + sizeof(udphdr));
}

}  // namespace

std::expected<RtpsCapture, std::string> RtpsCapture::open(const Host& host) {
  int fd = -1;
  std::string failure;
  host.ns.run_inside([&] {
    // Zero means no such interface; it is checked below together with the other failures.
    const unsigned index = ::if_nametoindex(host.interface.c_str());
    // Only taps of every protocol see outgoing frames.
    fd = ::socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_ALL));
    sockaddr_ll link{};
    link.sll_family = AF_PACKET;
    link.sll_protocol = htons(ETH_P_ALL);
    link.sll_ifindex = static_cast<int>(index);
    if (index == 0 || fd < 0 ||
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &kReceiveBuffer, sizeof kReceiveBuffer) != 0 ||
        ::bind(fd, reinterpret_cast<const sockaddr*>(&link), sizeof link) != 0) {
      failure = "packet socket on " + host.interface + ": " + std::generic_category().message(errno);
    }
  });
  // The descriptor keeps capturing in the namespace after the thread that opened it has ended.
  if (failure.empty()) return RtpsCapture(fd);
  // A failed open has no owner for the socket, so it is closed here.
  if (fd >= 0) ::close(fd);
  return std::unexpected(failure);
}

RtpsCapture::RtpsCapture(RtpsCapture&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

RtpsCapture::~RtpsCapture() {
  if (fd_ >= 0) ::close(fd_);
}

std::vector<std::vector<std::uint8_t>> RtpsCapture::take() {
  std::vector<std::vector<std::uint8_t>> datagrams;
  std::vector<std::uint8_t> frame(kMaxFrame);
  while (true) {
    sockaddr_ll from{};
    socklen_t length = sizeof from;
    // MSG_DONTWAIT makes an empty queue end the loop with EAGAIN instead of blocking.
    const ssize_t n = ::recvfrom(fd_, frame.data(), frame.size(), MSG_DONTWAIT,
                                 reinterpret_cast<sockaddr*>(&from), &length);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    // Skips received frames and non-IPv4 frames, so only what this host sends is kept.
    if (from.sll_pkttype != PACKET_OUTGOING || from.sll_protocol != htons(ETH_P_IP)) continue;
    const auto payload = udp_payload(std::span(frame.data(), static_cast<std::size_t>(n)));
    if (payload.size() < kRtpsMagic.size() ||
        !std::equal(kRtpsMagic.begin(), kRtpsMagic.end(), payload.begin())) {
      continue;
    }
    datagrams.emplace_back(payload.begin(), payload.end());
  }
  return datagrams;
}

// Counts datagrams, not matches: a datagram that holds the bytes twice counts once. The projection
// compares chars as unsigned bytes.
std::size_t count_carrying(const std::vector<std::vector<std::uint8_t>>& datagrams, std::string_view bytes) {
  return static_cast<std::size_t>(
      std::ranges::count_if(datagrams, [&](const std::vector<std::uint8_t>& datagram) {
        return !std::ranges::search(datagram, bytes, {}, {}, [](char c) {
                  return static_cast<std::uint8_t>(c);
                }).empty();
      }));
}

}  // namespace kelvane::scale_out
