/*
 * Opens, configures and drives UDP/IPv4 datagram sockets behind the Transport interface. bind_v4
 * and bind_multicast_v4 create a socket, bind it and read the bound address back with getsockname
 * to build the local locator. with_timeout and with_multicast_sending take an opened transport by
 * value and hand it back configured, so they are chained after a bind, and a failure drops and
 * closes it. send and the two receive calls share one socket and one set of counters, and repeat
 * sendto and recvfrom on EINTR. Setup failures come back as OpenError, holding either the OS error
 * code or a fixed text.
 */
#include "transport/udp_transport.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <thread>
#include <utility>

#include "common/os_error.hpp"

namespace kelvane::transport {

namespace {

// These texts become the detail of OpenError or the text of SendError and RecvError, so they are
// reported in place of an OS description.
constexpr std::string_view kSendFailed = "udp send_to failed";
constexpr std::string_view kRecvFailed = "udp recv_from failed";
// 4 << 20 is 4 MiB, 4194304 bytes.
constexpr int kReceiveBufferBytes = 4 << 20;
constexpr std::string_view kV6Source = "received V6 datagram on V4 socket";
constexpr std::string_view kV6Bind = "got V6 address on V4 bind";
constexpr std::string_view kV6MulticastBind = "got V6 address on V4 multicast bind";
constexpr std::string_view kZeroTimeout = "cannot set a 0 duration timeout";

// Reads errno when called, so it must run straight after the failing system call, before anything
// else can overwrite errno.
OpenError os_error() { return OpenError{std::error_code(errno, std::system_category())}; }

// The port is converted to network byte order, while the Ipv4 bytes are already in network order
// and are copied unchanged.
sockaddr_in to_sockaddr(Ipv4 address, std::uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  std::memcpy(&sa.sin_addr, address.data(), address.size());
  return sa;
}

in_addr to_in_addr(Ipv4 address) {
  in_addr a{};
  std::memcpy(&a, address.data(), address.size());
  return a;
}

// The locator of a sockaddr; nullopt when it is not IPv4.
std::optional<rtps::Locator> locator_of(const sockaddr_storage& storage) {
  // Only AF_INET is decoded, and the storage is copied into a sockaddr_in with memcpy rather than
  // reinterpreted in place.
  if (storage.ss_family != AF_INET) return std::nullopt;
  sockaddr_in sa{};
  std::memcpy(&sa, &storage, sizeof sa);
  Ipv4 ip{};
  std::memcpy(ip.data(), &sa.sin_addr, ip.size());
  // ntohs turns the port back to host order, so a socket bound to port 7400 yields a locator with
  // port 7400.
  return rtps::Locator::udpv4(ip, ntohs(sa.sin_port));
}

std::expected<UniqueFd, OpenError> udp_socket() {
  // SOCK_CLOEXEC keeps the descriptor out of programs started through exec; an invalid descriptor
  // reports errno through os_error.
  UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP));
  if (!fd.valid()) return std::unexpected(os_error());
  // A writer's burst of large datagrams overflows the default receive buffer (about
  // 200 KiB) and turns into repairs; ask for more. The kernel caps the request at
  // net.core.rmem_max, and a refusal leaves the default, so it is not an error.
  const int receive_buffer = kReceiveBufferBytes;
  (void)::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  return fd;
}

// Reads back the address the kernel actually bound, which is how a port 0 request learns the port
// chosen for it.
std::expected<sockaddr_storage, OpenError> local_address(const UniqueFd& fd) {
  sockaddr_storage storage{};
  socklen_t length = sizeof storage;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&storage), &length) != 0) {
    return std::unexpected(os_error());
  }
  return storage;
}

// One attempt of the multicast bind sequence; the socket closes on any failure.
std::expected<std::pair<UniqueFd, std::uint16_t>, OpenError> try_bind_multicast(Ipv4 group,
                                                                                std::uint16_t port,
                                                                                Ipv4 interface) {
  // Each attempt opens a fresh socket, so a failed attempt leaves nothing bound for the next one.
  auto fd = udp_socket();
  if (!fd) return std::unexpected(fd.error());
  const int one = 1;
  // Both reuse options are set before bind so that several sockets on this host can bind the same
  // group port; if either fails, the attempt ends.
  if (::setsockopt(fd->get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
      ::setsockopt(fd->get(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0) {
    return std::unexpected(os_error());
  }
  const sockaddr_in any = to_sockaddr({0, 0, 0, 0}, port);
  if (::bind(fd->get(), reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0)
    return std::unexpected(os_error());
  ip_mreq membership{};
  membership.imr_multiaddr = to_in_addr(group);
  membership.imr_interface = to_in_addr(interface);
  if (::setsockopt(fd->get(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof membership) != 0) {
    return std::unexpected(os_error());
  }
  const auto bound = local_address(*fd);
  if (!bound) return std::unexpected(bound.error());
  const auto locator = locator_of(*bound);
  if (!locator)
    return std::unexpected(
        OpenError{std::make_error_code(std::errc::address_family_not_supported), kV6MulticastBind});
  return std::pair{std::move(*fd), static_cast<std::uint16_t>(locator->port)};
}

// Retries only raw OS errors (empty detail, system category) that mean the address is busy or not
// available yet. Fixed-text errors such as kV6MulticastBind, and every other errno, fail at once.
bool worth_retrying(const OpenError& error) {
  return error.detail.empty() && error.code.category() == std::system_category() &&
         (error.code.value() == EADDRINUSE || error.code.value() == EADDRNOTAVAIL);
}

}  // namespace

// A fixed text takes precedence; otherwise the OS code is turned into text through os_error_text.
std::string OpenError::message() const {
  return detail.empty() ? os_error_text(code.value()) : std::string(detail);
}

UdpTransport::UdpTransport(UniqueFd socket, rtps::Locator local)
    : socket_(std::move(socket)), local_(local), counters_(&observability::udp_counters()) {}

std::expected<UdpTransport, OpenError> UdpTransport::bind_v4(Ipv4 address, std::uint16_t port) {
  auto fd = udp_socket();
  if (!fd) return std::unexpected(fd.error());
  const sockaddr_in sa = to_sockaddr(address, port);
  if (::bind(fd->get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0)
    return std::unexpected(os_error());
  const auto bound = local_address(*fd);
  if (!bound) return std::unexpected(bound.error());
  // A getsockname family other than AF_INET becomes a fixed-text error instead of a wrong locator.
  const auto locator = locator_of(*bound);
  if (!locator)
    return std::unexpected(OpenError{std::make_error_code(std::errc::address_family_not_supported), kV6Bind});
  return UdpTransport(std::move(*fd), *locator);
}

std::expected<UdpTransport, OpenError> UdpTransport::bind_multicast_v4(Ipv4 group, std::uint16_t port,
                                                                       Ipv4 interface) {
  // There are at most four attempts: the first, then one after each pause of 100, 300 and 700 ms,
  // about 1.1 s of sleep at worst. The loop leaves early on success or on an error that
  // worth_retrying rejects.
  auto attempt = try_bind_multicast(group, port, interface);
  for (const auto delay : kMulticastRetryDelays) {
    if (attempt || !worth_retrying(attempt.error())) break;
    std::this_thread::sleep_for(delay);  // resumes by itself after interruptions
    attempt = try_bind_multicast(group, port, interface);
  }
  if (!attempt) return std::unexpected(attempt.error());
  // The local locator names the group, not the wildcard bound address, together with the port read
  // back from the socket.
  return UdpTransport(std::move(attempt->first), rtps::Locator::udpv4(group, attempt->second));
}

std::expected<UdpTransport, OpenError> UdpTransport::with_timeout(
    UdpTransport transport, std::optional<std::chrono::nanoseconds> timeout) {
  timeval tv{};  // all zero: block for ever
  if (timeout) {
    if (timeout->count() == 0)
      return std::unexpected(OpenError{std::make_error_code(std::errc::invalid_argument), kZeroTimeout});
    // Rounding up means a timeout is never shorter than asked, so 1500 ns becomes 2 µs. max lifts
    // negative durations to 1 µs, because an all-zero timeval would mean no timeout at all.
    const auto micros =
        std::max(std::chrono::ceil<std::chrono::microseconds>(*timeout), std::chrono::microseconds(1));
    // The value is split into whole seconds and a remainder: 2.5 s is 2500000 µs, giving tv_sec 2
    // and tv_usec 500000.
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(micros);
    tv.tv_sec = static_cast<time_t>(seconds.count());
    tv.tv_usec = static_cast<suseconds_t>((micros - seconds).count());
  }
  // This also runs for nullopt, so the zero timeval explicitly clears any earlier receive timeout.
  if (::setsockopt(transport.socket_.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) {
    return std::unexpected(os_error());
  }
  return transport;
}

std::expected<UdpTransport, OpenError> UdpTransport::with_multicast_sending(UdpTransport transport,
                                                                            Ipv4 interface) {
  const int fd = transport.socket_.get();
  const in_addr outgoing = to_in_addr(interface);
  const unsigned char loop = 1;
  const unsigned char ttl = kMulticastTtl;
  // The options are set in order and the first failure stops the chain; earlier options stay set
  // on a socket that is then dropped with the transport.
  if (::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &outgoing, sizeof outgoing) != 0 ||
      ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop) != 0 ||
      ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl) != 0) {
    return std::unexpected(os_error());
  }
  return transport;
}

std::expected<void, SendError> UdpTransport::send(const rtps::Locator& destination,
                                                  std::span<const std::uint8_t> bytes) const {
  // The port is checked against 65535 before the narrowing cast below, so a larger value cannot
  // wrap around to another port.
  if (destination.kind != rtps::LOCATOR_KIND_UDPv4 || destination.port > 65535) {
    return std::unexpected(SendError{SendError::Kind::UnsupportedLocator});
  }
  // This is checked before the system call so the error can report both the size and the limit.
  if (bytes.size() > kMaxDatagramSize) {
    return std::unexpected(SendError{SendError::Kind::MessageTooLarge, bytes.size(), kMaxDatagramSize});
  }
  const sockaddr_in to = to_sockaddr(destination.ipv4(), static_cast<std::uint16_t>(destination.port));
  ssize_t sent = 0;
  do {
    // MSG_NOSIGNAL keeps a failing send from raising SIGPIPE; a call interrupted by a signal is
    // simply made again.
    sent = ::sendto(socket_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL,
                    reinterpret_cast<const sockaddr*>(&to), sizeof to);
  } while (sent < 0 && errno == EINTR);
  // Only failures raise send_errors; the returned error carries kSendFailed rather than the errno
  // value.
  if (sent < 0) {
    counters_->send_errors->inc();
    return std::unexpected(SendError{SendError::Kind::Io, 0, 0, kSendFailed});
  }
  counters_->packets_sent->inc();
  counters_->bytes_sent->add(bytes.size());
  return {};
}

std::expected<ReceivedDatagram, RecvError> UdpTransport::recv() const { return receive(0); }

// MSG_DONTWAIT makes only this call non-blocking without changing the socket, so recv on the same
// socket still waits.
std::expected<ReceivedDatagram, RecvError> UdpTransport::try_recv() const { return receive(MSG_DONTWAIT); }

std::expected<ReceivedDatagram, RecvError> UdpTransport::receive(int flags) const {
  // One buffer per receiving thread: never shared by concurrent calls, never on the heap
  // per datagram.
  thread_local std::array<std::uint8_t, kMaxDatagramSize> buffer;
  sockaddr_storage from{};
  socklen_t from_length = sizeof from;
  ssize_t received = 0;
  do {
    // The length is reset on each pass because recvfrom overwrites it with the size of the sender
    // address.
    from_length = sizeof from;
    received = ::recvfrom(socket_.get(), buffer.data(), buffer.size(), flags,
                          reinterpret_cast<sockaddr*>(&from), &from_length);
  } while (received < 0 && errno == EINTR);
  if (received < 0) {
    // An empty queue under MSG_DONTWAIT and an expired SO_RCVTIMEO both surface as EAGAIN or
    // EWOULDBLOCK, so both are reported as Timeout, and ETIMEDOUT is folded in as well.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ETIMEDOUT)
      return std::unexpected(RecvError{RecvError::Kind::Timeout});
    return std::unexpected(RecvError{RecvError::Kind::Io, kRecvFailed});
  }
  const auto length = static_cast<std::size_t>(received);
  // The datagram is counted before its source is checked, so a datagram from a non-IPv4 sender
  // still appears in the totals.
  counters_->packets_received->inc();
  counters_->bytes_received->add(length);
  const auto source = locator_of(from);
  if (!source) return std::unexpected(RecvError{RecvError::Kind::Io, kV6Source});
  // The payload is copied out of the thread-local buffer because the next receive on this thread
  // overwrites that buffer.
  return ReceivedDatagram{SharedBytes::copy_of({buffer.data(), length}), *source};
}

}  // namespace kelvane::transport
