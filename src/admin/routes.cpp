/*
 * Maps an admin request path to a complete HTTP/1.1 response string: the fixed index and liveness
 * texts, the catalog as JSON, the console page, health and readiness from the shared ready flag,
 * and Prometheus metrics from all registries. Every response names its exact Content-Length and
 * closes the connection; an unknown path gets 404 with an empty body.
 */
#include "admin/routes.hpp"

#include "observability/metric_families.hpp"
#include "observability/prometheus.hpp"

namespace kelvane::admin {

namespace {

constexpr std::string_view kOk = "200 OK";
constexpr std::string_view kUnavailable = "503 Service Unavailable";
constexpr std::string_view kNotFound = "404 Not Found";
constexpr std::string_view kPlainText = "text/plain; charset=utf-8";
constexpr std::string_view kJson = "application/json";
constexpr std::string_view kHtml = "text/html; charset=utf-8";
constexpr std::string_view kIndex = "kelvane-ws-bridged\nendpoints: /catalog /healthz /metrics\n";

std::string format_response(std::string_view status, std::string_view content_type, std::string_view body) {
  std::string out;
  // Reserves room for the headers plus the body, so the appends below rarely reallocate.
  out.reserve(128 + body.size());
  out.append("HTTP/1.1 ").append(status);
  out.append("\r\nContent-Type: ").append(content_type);
  out.append("\r\nContent-Length: ").append(std::to_string(body.size()));
  out.append("\r\nConnection: close\r\n\r\n");
  out.append(body);
  return out;
}

}  // namespace

std::string respond(std::string_view path, const RouteContext& context) {
  if (path == "/") return format_response(kOk, kPlainText, kIndex);
  if (path == "/catalog") return format_response(kOk, kJson, context.catalog.render_json());
  if (path == kConsolePath) return format_response(kOk, kHtml, context.console_page);
  // /healthz and /readyz read the same ready flag and differ only in their body text; the 503
  // tells a probe that this process is not serving yet, or is no longer serving.
  if (path == "/healthz") {
    return context.ready->load() ? format_response(kOk, kPlainText, "OK\n")
                                 : format_response(kUnavailable, kPlainText, "DOWN\n");
  }
  // Liveness: the process answers, also while it starts and stops (a restart would not
  // help then). Readiness: it serves clients and takes part in its DDS domain.
  if (path == "/livez") return format_response(kOk, kPlainText, "OK\n");
  if (path == "/readyz") {
    return context.ready->load() ? format_response(kOk, kPlainText, "READY\n")
                                 : format_response(kUnavailable, kPlainText, "NOT READY\n");
  }
  if (path == "/metrics") {
    // Every registry is snapshotted at request time and rendered together as one exposition
    // document.
    return format_response(kOk, observability::kPrometheusContentType,
                           observability::render_prometheus(observability::snapshot_all(context.registries)));
  }
  return format_response(kNotFound, kPlainText, "");
}

}  // namespace kelvane::admin
