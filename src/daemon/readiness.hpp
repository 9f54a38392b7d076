#pragma once

#include <string_view>

namespace kelvane::daemon {

// Tells the service manager that started the daemon (systemd with Type=notify, through
// NOTIFY_SOCKET) that it serves, with a status line, or that it is stopping. Without a
// service manager these do nothing.
void notify_ready(std::string_view status);
void notify_stopping();

}  // namespace kelvane::daemon
