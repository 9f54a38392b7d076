/*
 * Opens a listening TCP socket in one pass (create, enable SO_REUSEADDR, bind, listen), stopping
 * at the first call that fails.
 */
#include "common/listen_socket.hpp"

#include <sys/socket.h>

#include <cerrno>

namespace kelvane {

std::expected<UniqueFd, std::error_code> listen_tcp(const SocketAddress& address, Blocking blocking) {
  const int flags = SOCK_STREAM | SOCK_CLOEXEC | (blocking == Blocking::No ? SOCK_NONBLOCK : 0);
  UniqueFd socket(::socket(address.family(), flags, 0));
  const int on = 1;
  if (!socket.valid() || ::setsockopt(socket.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
      ::bind(socket.get(), address.get(), address.length) != 0 ||
      ::listen(socket.get(), kListenBacklog) != 0) {
    // errno still holds the code of whichever call failed, because the short-circuit skips every
    // later call.
    return std::unexpected(std::error_code(errno, std::system_category()));
  }
  return socket;
}

}  // namespace kelvane
