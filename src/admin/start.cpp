/*
 * Decides whether and where the daemon's admin endpoint listens, and starts it with the configured
 * topics, registries and flags, wrapping parse and bind failures in AdminStartError for the log.
 */
#include "admin/start.hpp"

#include <utility>

#include "common/os_error.hpp"

namespace kelvane::admin {

std::optional<std::string> admin_address(const config::DaemonConfig& config) {
  if (!config.metrics_address.empty()) return config.metrics_address;
  if (config.metrics_enabled) return std::string(kDefaultAdminAddress);
  return std::nullopt;
}

std::string AdminStartError::message() const {
  return (kind == Kind::AddressParse ? "admin addr parse error: " : "admin bind error: ") + detail;
}

std::string started_message(const AdminEndpoint& endpoint) {
  return "admin endpoint on " + format_socket_address(endpoint.address) + " (/metrics /catalog /healthz)";
}

std::expected<AdminEndpoint, AdminStartError> start_admin_endpoint(
    std::string_view address, std::vector<std::shared_ptr<observability::Registry>> registries,
    std::span<const config::TopicConfig> topics, std::shared_ptr<std::atomic<bool>> ready,
    std::shared_ptr<std::atomic<bool>> shutdown, std::string console_page, AdminLimits limits) {
  // The parser's own error is replaced by a fixed text, which message() prefixes.
  const auto parsed = parse_ip_socket_address(address);
  if (!parsed)
    return std::unexpected(
        AdminStartError{AdminStartError::Kind::AddressParse, "invalid socket address syntax"});
  AdminShared shared{
      RouteContext{CatalogSnapshot{{topics.begin(), topics.end()}}, std::move(registries), std::move(ready),
                   std::move(console_page)},
      std::move(shutdown),
  };
  auto endpoint = serve_admin_endpoints(*parsed, std::move(shared), limits);
  if (!endpoint)
    return std::unexpected(
        AdminStartError{AdminStartError::Kind::Bind, os_error_text(endpoint.error().value())});
  return std::move(*endpoint);
}

}  // namespace kelvane::admin
