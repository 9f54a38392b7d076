/*
 * Fills the console HTML template's placeholders with the bridge's WebSocket scheme and the port
 * of its listen address.
 */
#include "admin/console.hpp"

namespace kelvane::admin {

namespace {

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  // Searching resumes after the inserted text, so a replacement that itself contains the
  // placeholder is not replaced again.
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

}  // namespace

std::string render_console_page(bool tls, std::string_view bridge_address) {
  std::string page(kConsoleTemplate);
  // The last colon is used, so "[::1]:8080" yields "8080"; an address without a colon leaves the
  // port empty.
  const std::size_t colon = bridge_address.rfind(':');
  const std::string_view port =
      colon == std::string_view::npos ? std::string_view() : bridge_address.substr(colon + 1);
  replace_all(page, "{{BRIDGE_SCHEME}}", tls ? "wss" : "ws");
  replace_all(page, "{{BRIDGE_PORT}}", port);
  return page;
}

}  // namespace kelvane::admin
