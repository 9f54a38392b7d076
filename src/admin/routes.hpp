#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "admin/catalog.hpp"
#include "observability/registry.hpp"

namespace kelvane::admin {

// The route of the console page.
inline constexpr std::string_view kConsolePath = "/console";

// What the admin routes read: the immutable catalog, the registries /metrics renders as
// one document (the bridge's and the DDS side's), the daemon's ready flag and the console
// page (render_console_page).
struct RouteContext {
  CatalogSnapshot catalog;
  std::vector<std::shared_ptr<observability::Registry>> registries;
  std::shared_ptr<std::atomic<bool>> ready;
  std::string console_page;
};

// The complete HTTP/1.1 response (status line, Content-Type, Content-Length,
// "Connection: close", body) for a request path.
[[nodiscard]] std::string respond(std::string_view path, const RouteContext& context);

}  // namespace kelvane::admin
