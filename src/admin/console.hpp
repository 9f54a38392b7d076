#pragma once

#include <string>
#include <string_view>

namespace kelvane::admin {

// The console page: one self-contained HTML file (src/admin/console.html) with which a
// browser connects to the bridge, subscribes, publishes and watches notifies and errors.
extern const std::string_view kConsoleTemplate;

// The page with the bridge's WebSocket scheme ("wss" with TLS, else "ws") and the port of
// its listen address filled in, so the page connects by default to the bridge on the
// host the page was loaded from.
[[nodiscard]] std::string render_console_page(bool tls, std::string_view bridge_address);

}  // namespace kelvane::admin
