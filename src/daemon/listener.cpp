/*
 * Binds the daemon's TCP listener and makes loop-back connections that wake a thread blocked in
 * accept during shutdown. bind_listener walks the resolved addresses in order and keeps the first
 * one that binds.
 */
#include "daemon/listener.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include "common/listen_socket.hpp"
#include "common/os_error.hpp"
#include "common/socket_address.hpp"

namespace kelvane::daemon {

std::expected<BoundListener, ServerError> bind_listener(std::string_view listen_text) {
  auto addresses = resolve_socket_address(listen_text, /*numeric_only=*/false);
  if (!addresses) return std::unexpected(ServerError::bind(std::move(addresses.error())));

  // Only the last failure's text is kept; if resolution yields no address at all, the error text
  // stays empty.
  std::string last_error;
  for (const SocketAddress& address : *addresses) {
    auto socket = listen_tcp(address, Blocking::Yes);
    if (!socket) {
      last_error = os_error_text(socket.error().value());
      continue;
    }
    const auto local = local_address(socket->get());
    std::string bound = local ? format_socket_address(*local) : std::string();
    if (bound.empty()) bound = listen_text;
    return BoundListener{std::move(*socket), std::move(bound)};
  }
  return std::unexpected(ServerError::bind(std::move(last_error)));
}

void wake_by_connecting(std::string_view address, std::chrono::milliseconds timeout) {
  const auto resolved = resolve_socket_address(address, /*numeric_only=*/true);
  if (!resolved) return;
  const SocketAddress& target = resolved->front();
  const UniqueFd socket(::socket(target.family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!socket.valid()) return;
  // An immediate connect, or any error other than EINPROGRESS, ends here, and the socket closes as
  // it leaves scope.
  if (::connect(socket.get(), target.get(), target.length) == 0 || errno != EINPROGRESS) return;
  pollfd pending{socket.get(), POLLOUT, 0};
  // Waits until the connection completes or the timeout passes; an interrupted poll starts again
  // with the full timeout.
  while (::poll(&pending, 1, static_cast<int>(timeout.count())) < 0 && errno == EINTR) {
  }
}

}  // namespace kelvane::daemon
