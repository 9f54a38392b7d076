#pragma once

#include <chrono>

namespace kelvane::io {

// Keep-alive probing on accepted sockets: a peer that vanished without a FIN (power
// loss, a dropped NAT mapping) is found after about idle + count * interval.
inline constexpr std::chrono::seconds kKeepAliveIdle{60};
inline constexpr std::chrono::seconds kKeepAliveInterval{10};
inline constexpr int kKeepAliveProbes = 6;

// Turns on TCP keep-alive with the values above; failures are ignored (the connection
// then works without it).
void enable_keepalive(int fd);

}  // namespace kelvane::io
