/*
 * Tests the OTLP export pieces. otlp_config_from_env builds per-signal targets, headers, timeouts
 * and resource attributes from OTEL_* variables read through an injected lookup. Its result holds
 * either an error string, which refuses the input, or an optional config that is empty when export
 * is off. The JSON helpers escape strings and render histogram points, and parse_http_response
 * extracts a status and body. OtlpExporter limits how many events it keeps pending and reports
 * failed uploads by path.
 */
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

#include "observability/http_client.hpp"
#include "observability/otlp_config.hpp"
#include "observability/otlp_exporter.hpp"
#include "observability/otlp_json.hpp"

namespace kelvane::observability {
namespace {

// Turns a fixed map into an EnvLookup, so tests set variables without touching the process
// environment. The map is moved into the lambda, and a name that is not present yields nullopt.
EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    const auto it = vars.find(std::string(name));
    return it == vars.end() ? std::nullopt : std::optional(it->second);
  };
}

// Rebuilds a URL from a target for comparison. The port is always printed, so default ports show
// up as :80, :443 or :4318.
std::string url_of(const HttpTarget& t) {
  return std::string(t.tls ? "https://" : "http://") + t.host + ":" + std::to_string(t.port) + t.path;
}

TEST(OtlpConfig, SignalEndpointsFromTheBaseKeepItsPath) {
  struct Case {
    std::string base;
    std::string traces;  // empty: refused
  };
  // Covers the default port for each scheme, which is 4318 when no scheme is given. A base path is
  // kept before /v1/traces, and a query moves after the signal path. IPv6 brackets are dropped
  // from the host. Non-numeric or out-of-range ports, other schemes, user info and an empty host
  // are refused.
  const Case cases[] = {
      {"http://collector:4317/", "http://collector:4317/v1/traces"},
      {"https://10.0.0.1", "https://10.0.0.1:443/v1/traces"},
      {"http://collector", "http://collector:80/v1/traces"},
      {"http://gw:8080/otlp/base/", "http://gw:8080/otlp/base/v1/traces"},
      {"http://gw:8080/otlp?tenant=a", "http://gw:8080/otlp/v1/traces?tenant=a"},
      {"http://[::1]:4318", "http://::1:4318/v1/traces"},
      {"collector:4317", "http://collector:4317/v1/traces"},
      {"collector", "http://collector:4318/v1/traces"},
      {"http://collector:abc", ""},
      {"http://collector:70000", ""},
      {"grpc://collector:4317", ""},
      {"http://user@collector:4318", ""},
      {"http://:4318", ""},
  };
  for (const Case& c : cases) {
    // Only the general endpoint is set, so every signal's target is derived from it.
    const auto config = otlp_config_from_env(env_of({{"OTEL_EXPORTER_OTLP_ENDPOINT", c.base}}), "svc", "1");
    if (c.traces.empty()) {
      EXPECT_FALSE(config.has_value()) << c.base;
      continue;
    }
    ASSERT_TRUE(config.has_value() && config->has_value())
        << c.base << ": " << (config ? "" : config.error());
    EXPECT_EQ(url_of((*config)->traces.target), c.traces) << c.base;
    // Checks that logs were derived from the same base. Cutting the logs path 8 characters past
    // "/v1/" drops any query, so "/otlp/v1/logs?tenant=a" compares as "/otlp/v1/logs".
    EXPECT_EQ(
        (*config)->logs.target.path.substr(0, (*config)->logs.target.path.find("/v1/") + 8),
        (*config)->traces.target.path.substr(0, (*config)->traces.target.path.find("/v1/")) + "/v1/logs");
  }
}

TEST(OtlpConfig, PerSignalSettingsOverTheGeneralOnes) {
  // A per-signal endpoint is used as given, with no /v1/ suffix added, while logs fall back to the
  // base plus /v1/logs. Signal headers replace the general ones instead of merging with them.
  // Header and resource values are percent-decoded, and spaces around names and values are
  // trimmed.
  const auto config =
      otlp_config_from_env(env_of({
                               {"OTEL_EXPORTER_OTLP_ENDPOINT", "http://base:4318"},
                               {"OTEL_EXPORTER_OTLP_METRICS_ENDPOINT", "https://m:9000/custom"},
                               {"OTEL_EXPORTER_OTLP_HEADERS", "api-key=a%20b, x-tenant = t1"},
                               {"OTEL_EXPORTER_OTLP_LOGS_HEADERS", "x-logs=1"},
                               {"OTEL_EXPORTER_OTLP_TIMEOUT", "2500"},
                               {"OTEL_EXPORTER_OTLP_TRACES_TIMEOUT", "100"},
                               {"OTEL_EXPORTER_OTLP_COMPRESSION", "gzip"},
                               {"OTEL_SERVICE_NAME", "edge-bridge"},
                               {"OTEL_RESOURCE_ATTRIBUTES", "service.name=ignored,zone=z%2C1"},
                           }),
                           "kelvane-ws-bridged", "1.0.0-rc.1");
  ASSERT_TRUE(config.has_value() && config->has_value()) << config.error();
  const OtlpConfig& c = **config;
  EXPECT_EQ(url_of(c.metrics.target), "https://m:9000/custom");
  EXPECT_EQ(url_of(c.logs.target), "http://base:4318/v1/logs");
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(c.metrics.headers, (Pairs{{"api-key", "a b"}, {"x-tenant", "t1"}}));
  EXPECT_EQ(c.logs.headers, (Pairs{{"x-logs", "1"}}));
  // Metrics have no timeout of their own, so they take the general 2500 ms, while traces use their
  // own 100 ms.
  EXPECT_EQ(c.metrics.timeout, std::chrono::milliseconds(2500));
  EXPECT_EQ(c.traces.timeout, std::chrono::milliseconds(100));
  // OTEL_SERVICE_NAME wins over the service.name given in OTEL_RESOURCE_ATTRIBUTES.
  // service.version comes from the version argument.
  EXPECT_EQ(c.resource,
            (Pairs{{"service.name", "edge-bridge"}, {"service.version", "1.0.0-rc.1"}, {"zone", "z,1"}}));
  EXPECT_EQ(c.notes.size(), 3u) << "gzip is named for each signal";
}

TEST(OtlpConfig, NothingWithoutAnEndpointOrWhenDisabled_RefusalsNameTheVariable) {
  // With no endpoint, a blank endpoint or OTEL_SDK_DISABLED set, the result is an empty optional,
  // not an error.
  EXPECT_EQ(otlp_config_from_env(env_of({}), "s", "1"), std::nullopt);
  EXPECT_EQ(otlp_config_from_env(env_of({{"OTEL_EXPORTER_OTLP_ENDPOINT", " "}}), "s", "1"), std::nullopt);
  EXPECT_EQ(
      otlp_config_from_env(
          env_of({{"OTEL_EXPORTER_OTLP_ENDPOINT", "http://c:1"}, {"OTEL_SDK_DISABLED", "TRUE"}}), "s", "1"),
      std::nullopt);
  // Each value here is refused with an error that begins with its variable's name. The cases are
  // an unsupported protocol, a header without =, a CR/LF produced by percent-decoding, a space in
  // a header name, a timeout with a unit suffix and a non-HTTP scheme.
  const std::pair<std::string, std::string> refused[] = {
      {"OTEL_EXPORTER_OTLP_PROTOCOL", "grpc"},
      {"OTEL_EXPORTER_OTLP_METRICS_PROTOCOL", "http/protobuf"},
      {"OTEL_EXPORTER_OTLP_HEADERS", "novalue"},
      {"OTEL_EXPORTER_OTLP_HEADERS", "x=a%0d%0aInjected: 1"},
      {"OTEL_EXPORTER_OTLP_HEADERS", "bad name=1"},
      {"OTEL_EXPORTER_OTLP_TIMEOUT", "5s"},
      {"OTEL_EXPORTER_OTLP_LOGS_ENDPOINT", "ftp://c/"},
  };
  for (const auto& [variable, value] : refused) {
    const auto config = otlp_config_from_env(
        env_of({{"OTEL_EXPORTER_OTLP_ENDPOINT", "http://c:1"}, {variable, value}}), "s", "1");
    ASSERT_FALSE(config.has_value()) << variable << "=" << value;
    EXPECT_TRUE(config.error().starts_with(variable + ": ")) << config.error();
  }
}

TEST(OtlpJson, InvalidUtf8BecomesReplacementCharactersAndControlsAreEscaped) {
  std::string out;
  push_str_escaped(out, std::string("ok \"q\" \x01\n\xff\xc3(", 12));
  EXPECT_EQ(out, "ok \\\"q\\\" \\u0001\\n\xef\xbf\xbd\xef\xbf\xbd(");
  // Each byte gives two lowercase hex digits, with leading zeros kept.
  EXPECT_EQ(bytes_to_hex(std::array<std::uint8_t, 3>{0x00, 0xab, 0x10}), "00ab10");
}

TEST(OtlpJson, HistogramCountsAddUpToTheTotal) {
  Registry registry;
  // The values 0 and 20e9 land in the first bucket and in the overflow bucket, which is the 12th
  // after the 11 explicit bounds. Counts are rendered as strings, while bounds and sum are
  // rendered as numbers.
  const auto h = registry.histogram("d_ns", {});
  h->observe(0);
  h->observe(20'000'000'000);  // above the last bound
  const std::string doc = render_metrics_document({{{"service.name", "s"}}, "1"}, registry.snapshot(), 1, 2);
  EXPECT_NE(doc.find(R"("bucketCounts":["1","0","0","0","0","0","0","0","0","0","0","1"],)"
                     R"("explicitBounds":[1,10,100,1000,10000,100000,1000000,10000000,100000000,1000000000,)"
                     R"(10000000000],"count":"2","sum":20000000000,"min":0,"max":20000000000,)"
                     R"("startTimeUnixNano":"1","timeUnixNano":"2"})"),
            std::string::npos)
      << doc;
  // There is one more bucket than there are bounds, and the last one holds values above every
  // bound.
  EXPECT_EQ(histogram_bounds_nanos().size() + 1, 12u);
}

TEST(HttpResponse, StatusIsTheSecondTokenOfTheFirstLine) {
  // The status is the digits of the status line's second token, and the body follows the blank
  // line. A missing or non-numeric token, or empty input, gives 0.
  EXPECT_EQ(parse_http_response("HTTP/1.1 202 Accepted\r\n\r\n").status, 202);
  const HttpResponse refused = parse_http_response("HTTP/1.1 503 Busy\r\nContent-Length: 4\r\n\r\nbusy");
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.body, "busy");
  EXPECT_EQ(parse_http_response("HTTP/1.1\r\n\r\n").status, 0);
  EXPECT_EQ(parse_http_response("HTTP/1.1 2x0 OK\r\n\r\n").status, 0);
  EXPECT_EQ(parse_http_response("").status, 0);
}

TEST(OtlpExporter, FullBuffersDropAndCountInsteadOfGrowing_EmptyFlushSendsNothing) {
  // Port 9 on loopback serves as a target that does not take the upload.
  const auto config =
      otlp_config_from_env(env_of({{"OTEL_EXPORTER_OTLP_ENDPOINT", "http://127.0.0.1:9"}}), "s", "1");
  ASSERT_TRUE(config && *config);
  auto exporter = OtlpExporter::create(**config, {{{"service.name", "s"}}, "1"}, {});
  ASSERT_TRUE(exporter.has_value()) << exporter.error();
  // With no events queued, flush succeeds without opening a connection.
  EXPECT_TRUE((*exporter)->flush().has_value()) << "nothing to send: no connection is tried";
  // Five records past kMaxPendingEvents are dropped. take_dropped returns that count and resets it
  // to zero.
  for (std::size_t i = 0; i < kMaxPendingEvents + 5; ++i)
    (*exporter)->record(Event("e", EventLevel::Info, Component::Dcps));
  EXPECT_EQ((*exporter)->take_dropped(), 5u);
  EXPECT_EQ((*exporter)->take_dropped(), 0u);
  // The failed flush reports the logs path. Its events are discarded, so the next flush has
  // nothing to send and succeeds.
  const auto failed = (*exporter)->flush();
  ASSERT_FALSE(failed.has_value()) << "port 9 of loopback does not take the logs";
  EXPECT_EQ(failed.error().path, "/v1/logs");
  EXPECT_TRUE((*exporter)->flush().has_value()) << "a failed flush's events are not kept";
}

}  // namespace
}  // namespace kelvane::observability
