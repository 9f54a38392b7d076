/*
 * Turns "host:port" or "[host]:port" text into socket addresses, and formats addresses back into
 * that text. split_host_port separates host and port and validates the port.
 * resolve_socket_address then asks getaddrinfo for the host, keeps only IPv4 and IPv6 results and
 * stamps the parsed port into each. parse_ip_socket_address accepts only literal addresses and
 * chooses IPv6 exactly when the host was bracketed. local_address asks the kernel for the address
 * a socket is bound to.
 */
#include "common/socket_address.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>

#include "common/os_error.hpp"

namespace kelvane {

namespace {

constexpr std::string_view kInvalidAddress = "invalid socket address";
constexpr std::string_view kMissingPort = "invalid socket address: missing port";
constexpr std::string_view kInvalidPort = "invalid port value";
constexpr std::string_view kNoAddresses = "could not resolve to any addresses";
constexpr std::size_t kMaxPortDigits = 5;
constexpr unsigned kMaxPort = 65535;

struct HostPort {
  std::string host;
  std::uint16_t port;
  bool bracketed;  // written as "[host]:port"
};

std::expected<std::uint16_t, std::string> parse_port(std::string_view text) {
  // At most five digits keeps value below 100000, so the accumulation cannot overflow unsigned
  // before the range test. "65536" passes the length test and then fails the range test.
  if (text.empty() || text.size() > kMaxPortDigits) return std::unexpected(std::string(kInvalidPort));
  unsigned value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::unexpected(std::string(kInvalidPort));
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > kMaxPort) return std::unexpected(std::string(kInvalidPort));
  return static_cast<std::uint16_t>(value);
}

std::expected<HostPort, std::string> split_host_port(std::string_view text) {
  std::string_view host;
  std::string_view port;
  const bool bracketed = text.starts_with('[');
  if (bracketed) {
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos) return std::unexpected(std::string(kInvalidAddress));
    // Example: "[::1]" ends at the bracket and reports a missing port, while "[::1]80" has no
    // colon after the bracket and is invalid.
    if (close + 1 == text.size()) return std::unexpected(std::string(kMissingPort));
    if (text[close + 1] != ':') return std::unexpected(std::string(kInvalidAddress));
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    // The last colon splits the text, so "host:8080" gives host "host" and port "8080". An empty
    // port after a trailing colon fails in parse_port.
    const std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::unexpected(std::string(kMissingPort));
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    // An IPv6 address needs brackets to be told apart from its port.
    if (host.find(':') != std::string_view::npos) return std::unexpected(std::string(kInvalidAddress));
  }
  auto number = parse_port(port);
  if (!number) return std::unexpected(std::move(number.error()));
  return HostPort{std::string(host), *number, bracketed};
}

void set_port(SocketAddress& address, std::uint16_t port) {
  // Any family other than AF_INET is treated as IPv6; both callers in this file only produce those
  // two families.
  if (address.family() == AF_INET) {
    reinterpret_cast<sockaddr_in*>(&address.storage)->sin_port = htons(port);
  } else {
    reinterpret_cast<sockaddr_in6*>(&address.storage)->sin6_port = htons(port);
  }
}

struct AddrInfoDeleter {
  void operator()(addrinfo* list) const { ::freeaddrinfo(list); }
};

}  // namespace

std::expected<std::vector<SocketAddress>, std::string> resolve_socket_address(std::string_view text,
                                                                              bool numeric_only) {
  auto host_port = split_host_port(text);
  if (!host_port) return std::unexpected(std::move(host_port.error()));

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // AI_NUMERICHOST stops getaddrinfo from doing any name lookup, so a host name then fails with
  // EAI_NONAME, which is reported as an invalid address.
  hints.ai_flags = numeric_only ? AI_NUMERICHOST : 0;
  addrinfo* raw = nullptr;
  // No service is given; set_port writes the port into each result afterwards.
  const int rc = ::getaddrinfo(host_port->host.c_str(), nullptr, &hints, &raw);
  // Taken before the error check; the unique_ptr only calls freeaddrinfo when raw is non-null.
  const std::unique_ptr<addrinfo, AddrInfoDeleter> list(raw);
  if (rc != 0) {
    if (numeric_only && rc == EAI_NONAME) return std::unexpected(std::string(kInvalidAddress));
    if (rc == EAI_SYSTEM) return std::unexpected(os_error_text(errno));
    return std::unexpected(std::string("failed to lookup address information: ") + ::gai_strerror(rc));
  }

  std::vector<SocketAddress> addresses;
  for (const addrinfo* entry = list.get(); entry != nullptr; entry = entry->ai_next) {
    if (entry->ai_family != AF_INET && entry->ai_family != AF_INET6) continue;
    // Entries that would not fit in SocketAddress::storage are skipped rather than truncated.
    if (entry->ai_addrlen > sizeof(sockaddr_storage)) continue;
    SocketAddress address;
    std::memcpy(&address.storage, entry->ai_addr, entry->ai_addrlen);
    address.length = entry->ai_addrlen;
    set_port(address, host_port->port);
    addresses.push_back(address);
  }
  if (addresses.empty()) return std::unexpected(std::string(kNoAddresses));
  return addresses;
}

std::optional<SocketAddress> parse_ip_socket_address(std::string_view text) {
  const auto host_port = split_host_port(text);
  if (!host_port) return std::nullopt;
  SocketAddress address;
  if (host_port->bracketed) {
    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    if (::inet_pton(AF_INET6, host_port->host.c_str(), &v6.sin6_addr) != 1) return std::nullopt;
    std::memcpy(&address.storage, &v6, sizeof v6);
    address.length = sizeof v6;
  } else {
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    if (::inet_pton(AF_INET, host_port->host.c_str(), &v4.sin_addr) != 1) return std::nullopt;
    std::memcpy(&address.storage, &v4, sizeof v4);
    address.length = sizeof v4;
  }
  set_port(address, host_port->port);
  return address;
}

std::string format_socket_address(const SocketAddress& address) {
  char ip[INET6_ADDRSTRLEN] = {};
  std::string text;
  // The length check keeps the copy from reading beyond what the address claims to hold. Any other
  // family, or a length that is too short, yields an empty string.
  if (address.family() == AF_INET && address.length >= sizeof(sockaddr_in)) {
    sockaddr_in v4;
    std::memcpy(&v4, &address.storage, sizeof v4);
    ::inet_ntop(AF_INET, &v4.sin_addr, ip, sizeof ip);
    return text.append(ip).append(":").append(std::to_string(ntohs(v4.sin_port)));
  }
  if (address.family() == AF_INET6 && address.length >= sizeof(sockaddr_in6)) {
    sockaddr_in6 v6;
    std::memcpy(&v6, &address.storage, sizeof v6);
    ::inet_ntop(AF_INET6, &v6.sin6_addr, ip, sizeof ip);
    text.append("[").append(ip);
    // A non-zero scope id is written as a number, e.g. "[fe80::1%2]:80".
    if (v6.sin6_scope_id != 0) text.append("%").append(std::to_string(v6.sin6_scope_id));
    return text.append("]:").append(std::to_string(ntohs(v6.sin6_port)));
  }
  return text;
}

std::expected<SocketAddress, std::error_code> local_address(int socket) {
  SocketAddress address;
  // getsockname takes the buffer size in this field and returns the actual address size in the
  // same field.
  address.length = sizeof address.storage;
  if (::getsockname(socket, reinterpret_cast<sockaddr*>(&address.storage), &address.length) != 0) {
    return std::unexpected(std::error_code(errno, std::system_category()));
  }
  return address;
}

}  // namespace kelvane
