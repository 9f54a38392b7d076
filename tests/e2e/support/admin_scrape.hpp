#pragma once

// The admin endpoint of a running daemon as a scraper sees it.

#include <optional>
#include <string>
#include <string_view>

namespace kelvane::e2e {

// The address from the log line "admin endpoint on <address> (...)"; empty without one.
[[nodiscard]] std::string admin_address(const std::string& log);

// One HTTP/1.1 GET; the whole answer up to the server's close.
[[nodiscard]] std::string http_get(const std::string& address, std::string_view path);

// The text holds line as a whole line (not the first one).
[[nodiscard]] bool has_line(const std::string& text, std::string_view line);

// The value of one series ("name{labels}" as rendered) in a /metrics document.
[[nodiscard]] std::optional<double> metric_value(const std::string& metrics, std::string_view series);

// Polls /metrics until it shows line (the event loops update the counters
// asynchronously to the client's view); false when it did not within 5 s.
[[nodiscard]] bool metrics_show(const std::string& address, std::string_view line);

}  // namespace kelvane::e2e
