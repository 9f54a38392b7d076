#pragma once

// Where and how the OTLP exporter sends, from the standard OpenTelemetry environment
// variables: OTEL_EXPORTER_OTLP_ENDPOINT (a base URL; /v1/traces, /v1/metrics and /v1/logs
// are appended to its path), the per-signal OTEL_EXPORTER_OTLP_{TRACES,METRICS,LOGS}_*
// variables (ENDPOINT used as it is, HEADERS, TIMEOUT, PROTOCOL, COMPRESSION,
// CERTIFICATE, CLIENT_CERTIFICATE, CLIENT_KEY) over the general ones, OTEL_SERVICE_NAME,
// OTEL_RESOURCE_ATTRIBUTES and OTEL_SDK_DISABLED.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "observability/http_client.hpp"

namespace kelvane::observability {

// Per post, when OTEL_EXPORTER_OTLP_TIMEOUT does not say: one flush period.
inline constexpr std::chrono::milliseconds kDefaultOtlpTimeout{5000};
inline constexpr std::uint16_t kDefaultOtlpPort = 4318;

// Where one signal goes and with what.
struct OtlpSignalConfig {
  HttpTarget target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::chrono::milliseconds timeout = kDefaultOtlpTimeout;
  std::string ca_file, client_cert_file, client_key_file;  // TLS only; empty: none
};

struct OtlpConfig {
  OtlpSignalConfig traces, metrics, logs;
  // The resource's attributes: service.name, service.version, then OTEL_RESOURCE_ATTRIBUTES.
  std::vector<std::pair<std::string, std::string>> resource;
  // What the daemon should say at start about settings it does not follow (gzip).
  std::vector<std::string> notes;
};

// Reads a variable; nullopt when unset.
using EnvLookup = std::function<std::optional<std::string>(std::string_view)>;
[[nodiscard]] std::optional<std::string> process_env(std::string_view name);

// nullopt when no endpoint variable is set (or OTEL_SDK_DISABLED is true); an error text
// naming the variable when a value is unusable: an endpoint that is not an http:// or
// https:// URL (a bare host:port is taken as http), a port that is not a number, a
// protocol other than http/json, a malformed header list or time-out.
[[nodiscard]] std::expected<std::optional<OtlpConfig>, std::string> otlp_config_from_env(
    const EnvLookup& env, std::string_view service_name, std::string_view service_version);

// The target of an endpoint URL as given (the path kept; "/" when it has none).
[[nodiscard]] std::expected<HttpTarget, std::string> parse_otlp_endpoint(std::string_view url);

// A base endpoint with the signal's path appended ("/v1/traces" …), a base path kept.
[[nodiscard]] std::expected<HttpTarget, std::string> signal_endpoint(std::string_view base_url,
                                                                     std::string_view signal_path);

// "k1=v1,k2=v2" with percent-encoded values, as OTEL_EXPORTER_OTLP_HEADERS and
// OTEL_RESOURCE_ATTRIBUTES hold them.
[[nodiscard]] std::expected<std::vector<std::pair<std::string, std::string>>, std::string>
parse_key_value_list(std::string_view text);

}  // namespace kelvane::observability
