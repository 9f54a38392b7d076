#pragma once

#include <expected>
#include <system_error>

#include "common/socket_address.hpp"
#include "common/unique_fd.hpp"

namespace kelvane {

inline constexpr int kListenBacklog = 128;

enum class Blocking { Yes, No };

// A close-on-exec TCP socket bound to address with address reuse and listening with a
// backlog of kListenBacklog. The error is the system's.
[[nodiscard]] std::expected<UniqueFd, std::error_code> listen_tcp(const SocketAddress& address,
                                                                  Blocking blocking);

}  // namespace kelvane
