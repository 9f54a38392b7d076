/*
 * Turns the OpenTelemetry environment variables into an OtlpConfig through an injected lookup, so
 * callers can supply any environment. otlp_config_from_env first decides whether export is on at
 * all, then builds the three signals with signal_config. signal_config resolves the endpoint,
 * either the signal's own URL as given or the base URL plus the signal path, and reads per-signal
 * settings that fall back to the general ones through setting(). URLs go through
 * parse_otlp_endpoint, and header and resource lists through parse_key_value_list, which
 * percent-decodes values. Each failure returns a text that starts with the variable it came from.
 */
#include "observability/otlp_config.hpp"

#include <charconv>
#include <cstdlib>

#include "common/text.hpp"
#include "common/utf8.hpp"

namespace kelvane::observability {

namespace {

// Ties a signal's variable infix, its default path and the OtlpConfig member it fills, so one loop
// over kSignals fills all three signals.
struct Signal {
  std::string_view upper;  // TRACES, METRICS, LOGS
  std::string_view path;   // /v1/traces …
  OtlpSignalConfig OtlpConfig::*field;
};

constexpr Signal kSignals[] = {
    {"TRACES", "/v1/traces", &OtlpConfig::traces},
    {"METRICS", "/v1/metrics", &OtlpConfig::metrics},
    {"LOGS", "/v1/logs", &OtlpConfig::logs},
};

std::string trimmed(std::string_view text) { return std::string(trim_ascii_space(text)); }

// Returns -1 for anything that is not a hex digit, so that percent_decoded can reject the escape.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::expected<std::string, std::string> percent_decoded(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // An escape needs two more characters: for "%4" at the end, i + 2 equals the size, so both
    // digits are -1 and the text is rejected; "a%20b" decodes to "a b".
    const int high = i + 2 < text.size() ? hex_value(text[i + 1]) : -1;
    const int low = i + 2 < text.size() ? hex_value(text[i + 2]) : -1;
    if (high < 0 || low < 0) return std::unexpected(std::string("bad percent escape"));
    // The decoded byte can be anything, a control byte included; callers check the result
    // afterwards.
    out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return out;
}

// Counts bytes below 0x20 and DEL as control; bytes from 0x80 up pass, so UTF-8 text is allowed
// while CR and LF are not.
bool has_control(std::string_view text) {
  for (const char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return true;
  }
  return false;
}

// A header name is an HTTP token.
bool is_token(std::string_view text) {
  // An empty name is not a token.
  if (text.empty()) return false;
  for (const char c : text) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

// The value of OTEL_EXPORTER_OTLP_<SIGNAL>_<name>, else of OTEL_EXPORTER_OTLP_<name>,
// with the variable's name; an empty value counts as unset.
struct Setting {
  std::optional<std::string> value;
  std::string variable;
};

// The signal's own variable is tried first. A whitespace-only value counts as unset and falls
// through, so TRACES_TIMEOUT="  " with OTEL_EXPORTER_OTLP_TIMEOUT="2000" yields 2000 from the
// general variable. The value returned is trimmed.
Setting setting(const EnvLookup& env, std::string_view signal, std::string_view name) {
  for (const std::string& variable : {"OTEL_EXPORTER_OTLP_" + std::string(signal) + "_" + std::string(name),
                                      "OTEL_EXPORTER_OTLP_" + std::string(name)}) {
    auto value = env(variable);
    if (value && !trimmed(*value).empty()) return Setting{trimmed(*value), variable};
  }
  return {};
}

// Every error text starts with the variable it concerns.
std::string bad(const std::string& variable, std::string_view why) {
  return variable + ": " + std::string(why);
}

std::expected<OtlpSignalConfig, std::string> signal_config(const EnvLookup& env, const Signal& signal) {
  OtlpSignalConfig config;
  // The endpoint is not read through setting(): the signal's own URL is used as it is, while the
  // general one needs the signal path appended.
  const Setting own = Setting{env("OTEL_EXPORTER_OTLP_" + std::string(signal.upper) + "_ENDPOINT"),
                              "OTEL_EXPORTER_OTLP_" + std::string(signal.upper) + "_ENDPOINT"};
  const auto base = env("OTEL_EXPORTER_OTLP_ENDPOINT");
  std::expected<HttpTarget, std::string> target;
  if (own.value && !trimmed(*own.value).empty()) {
    target = parse_otlp_endpoint(trimmed(*own.value));
    if (!target) return std::unexpected(bad(own.variable, target.error()));
  } else {
    // The OpenTelemetry default when only another signal has an endpoint of its own.
    const std::string url = base && !trimmed(*base).empty() ? trimmed(*base) : "http://localhost:4318";
    target = signal_endpoint(url, signal.path);
    if (!target) return std::unexpected(bad("OTEL_EXPORTER_OTLP_ENDPOINT", target.error()));
  }
  config.target = std::move(*target);

  // An unset protocol is accepted as the default; any other value, such as "grpc" or "HTTP/JSON",
  // is an error, since the comparison is exact.
  if (const Setting protocol = setting(env, signal.upper, "PROTOCOL");
      protocol.value && *protocol.value != "http/json")
    return std::unexpected(bad(protocol.variable, "only http/json is supported, not " + *protocol.value));
  if (const Setting headers = setting(env, signal.upper, "HEADERS"); headers.value) {
    auto list = parse_key_value_list(*headers.value);
    if (!list) return std::unexpected(bad(headers.variable, list.error()));
    // Each header name must be an HTTP token and each decoded value free of control bytes before
    // the list is accepted; one bad pair fails the whole signal.
    for (const auto& [name, value] : *list) {
      if (!is_token(name) || has_control(value))
        return std::unexpected(bad(headers.variable, "not a header: " + name));
    }
    config.headers = std::move(*list);
  }
  if (const Setting timeout = setting(env, signal.upper, "TIMEOUT"); timeout.value) {
    std::uint32_t millis = 0;
    const auto& text = *timeout.value;
    // from_chars into a uint32_t rejects a sign, trailing text such as "5s" and anything above
    // 4294967295. The value is already trimmed, so surrounding spaces are allowed; zero is
    // rejected separately.
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), millis);
    if (ec != std::errc{} || ptr != text.data() + text.size() || millis == 0)
      return std::unexpected(bad(timeout.variable, "not a time-out in milliseconds: " + text));
    config.timeout = std::chrono::milliseconds(millis);
  }
  // Unset certificate paths become empty strings, which the TLS setup takes as none.
  config.ca_file = setting(env, signal.upper, "CERTIFICATE").value.value_or("");
  config.client_cert_file = setting(env, signal.upper, "CLIENT_CERTIFICATE").value.value_or("");
  config.client_key_file = setting(env, signal.upper, "CLIENT_KEY").value.value_or("");
  return config;
}

// Only a non-blank endpoint counts, so variables set to spaces leave export off.
bool any_endpoint(const EnvLookup& env) {
  for (const std::string_view name :
       {"OTEL_EXPORTER_OTLP_ENDPOINT", "OTEL_EXPORTER_OTLP_TRACES_ENDPOINT",
        "OTEL_EXPORTER_OTLP_METRICS_ENDPOINT", "OTEL_EXPORTER_OTLP_LOGS_ENDPOINT"}) {
    if (const auto value = env(name); value && !trimmed(*value).empty()) return true;
  }
  return false;
}

// The cast to unsigned char keeps std::tolower defined for bytes above 0x7f.
std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

// A value that is not valid UTF-8 is treated as unset.
std::optional<std::string> process_env(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr || !is_valid_utf8(std::string_view(value))) return std::nullopt;
  return std::string(value);
}

std::expected<HttpTarget, std::string> parse_otlp_endpoint(std::string_view url) {
  HttpTarget target;
  std::uint16_t default_port = kDefaultOtlpPort;
  const std::size_t scheme_end = url.find("://");
  if (scheme_end != std::string_view::npos) {
    const std::string scheme = lower(std::string(url.substr(0, scheme_end)));
    if (scheme != "http" && scheme != "https")
      return std::unexpected("not an http or https URL: " + std::string(url));
    target.tls = scheme == "https";
    default_port = target.tls ? 443 : 80;
    url.remove_prefix(scheme_end + 3);
  }
  // The path starts at the first '/' or '?'. "host?a=b" gives the path "?a=b", which the next step
  // turns into "/?a=b".
  const std::size_t path_at = url.find_first_of("/?");
  std::string_view authority = url.substr(0, path_at);
  target.path = path_at == std::string_view::npos ? "/" : std::string(url.substr(path_at));
  if (target.path.front() == '?') target.path.insert(0, "/");
  if (has_control(target.path) || target.path.find(' ') != std::string::npos)
    return std::unexpected("a path with spaces or control characters: " + std::string(url));
  // An authority with user information is refused outright rather than parsed.
  if (authority.find('@') != std::string_view::npos)
    return std::unexpected(std::string("user information in the URL is not supported"));
  std::string_view port_text;
  // An IPv6 address needs brackets: "[::1]:4318" gives host "::1" and port 4318, while without
  // brackets the last colon is taken as the port separator.
  if (authority.starts_with('[')) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos)
      return std::unexpected("unclosed IPv6 address: " + std::string(authority));
    target.host = std::string(authority.substr(1, close - 1));
    const std::string_view rest = authority.substr(close + 1);
    if (!rest.empty() && !rest.starts_with(':'))
      return std::unexpected("bad host: " + std::string(authority));
    if (!rest.empty()) port_text = rest.substr(1);
  } else {
    const std::size_t colon = authority.rfind(':');
    target.host = std::string(authority.substr(0, colon));
    // "host:" leaves port_text empty, so the default port applies.
    if (colon != std::string_view::npos) port_text = authority.substr(colon + 1);
  }
  if (target.host.empty() || has_control(target.host))
    return std::unexpected("no host in " + std::string(url));
  target.port = default_port;
  if (!port_text.empty()) {
    // from_chars into a uint16_t fails with out-of-range above 65535; a port of zero is rejected
    // after it.
    const auto [ptr, ec] =
        std::from_chars(port_text.data(), port_text.data() + port_text.size(), target.port);
    if (ec != std::errc{} || ptr != port_text.data() + port_text.size() || target.port == 0)
      return std::unexpected("not a port: " + std::string(port_text));
  }
  return target;
}

std::expected<HttpTarget, std::string> signal_endpoint(std::string_view base_url,
                                                       std::string_view signal_path) {
  auto target = parse_otlp_endpoint(base_url);
  if (!target) return target;
  const std::size_t query = target->path.find('?');
  std::string path = target->path.substr(0, query);
  while (path.ends_with('/')) path.pop_back();
  target->path = path + std::string(signal_path) +
                 (query == std::string::npos ? std::string() : target->path.substr(query));
  return target;
}

// Entries are split on commas and each entry on its first '=', so a value may contain '=' but a
// comma in a value must be written as %2C. Empty entries, as in "a=1,,b=2", are skipped. Keys are
// trimmed but not decoded, and duplicates are kept in the given order.
std::expected<std::vector<std::pair<std::string, std::string>>, std::string> parse_key_value_list(
    std::string_view text) {
  std::vector<std::pair<std::string, std::string>> pairs;
  while (!text.empty()) {
    const std::size_t comma = text.find(',');
    const std::string_view entry = text.substr(0, comma);
    text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    if (trimmed(entry).empty()) continue;
    const std::size_t equals = entry.find('=');
    if (equals == std::string_view::npos) return std::unexpected("no '=' in " + trimmed(entry));
    const std::string key = trimmed(entry.substr(0, equals));
    auto value = percent_decoded(trimmed(entry.substr(equals + 1)));
    // The empty-key check comes before the decode error, so "=%zz" reports the empty key.
    if (key.empty()) return std::unexpected("an empty key in " + trimmed(entry));
    if (!value) return std::unexpected(value.error() + " in " + trimmed(entry));
    if (!is_valid_utf8(*value)) return std::unexpected("not UTF-8 in " + key);
    pairs.emplace_back(key, std::move(*value));
  }
  return pairs;
}

// Export is off when OTEL_SDK_DISABLED is "true" in any case or when no endpoint is set. An error
// in any one signal fails the whole configuration.
std::expected<std::optional<OtlpConfig>, std::string> otlp_config_from_env(const EnvLookup& env,
                                                                           std::string_view service_name,
                                                                           std::string_view service_version) {
  if (const auto disabled = env("OTEL_SDK_DISABLED"); disabled && lower(trimmed(*disabled)) == "true")
    return std::nullopt;
  if (!any_endpoint(env)) return std::nullopt;
  OtlpConfig config;
  for (const Signal& signal : kSignals) {
    auto one = signal_config(env, signal);
    if (!one) return std::unexpected(one.error());
    config.*signal.field = std::move(*one);
    // A compression other than none yields a note, not an error. Because setting() falls back to
    // the general variable, OTEL_EXPORTER_OTLP_COMPRESSION=gzip adds the same note once for each
    // of the three signals.
    if (const Setting compression = setting(env, signal.upper, "COMPRESSION");
        compression.value && *compression.value != "none") {
      config.notes.push_back(compression.variable + "=" + *compression.value +
                             " is not supported: sending uncompressed");
    }
  }
  // OTEL_SERVICE_NAME over a service.name among the resource attributes over ours.
  std::string name(service_name);
  std::vector<std::pair<std::string, std::string>> extra;
  if (const auto attributes = env("OTEL_RESOURCE_ATTRIBUTES"); attributes && !trimmed(*attributes).empty()) {
    auto list = parse_key_value_list(*attributes);
    if (!list) return std::unexpected(bad("OTEL_RESOURCE_ATTRIBUTES", list.error()));
    for (auto& [key, value] : *list) {
      // A service.name attribute replaces ours, and a service.version attribute is dropped so that
      // the caller's version stands.
      if (key == "service.name") {
        name = std::move(value);
      } else if (key != "service.version") {
        extra.emplace_back(std::move(key), std::move(value));
      }
    }
  }
  if (const auto own = env("OTEL_SERVICE_NAME"); own && !trimmed(*own).empty()) name = trimmed(*own);
  // The resource lists service.name and service.version first, then the other attributes in the
  // order given.
  config.resource = {{"service.name", name}, {"service.version", std::string(service_version)}};
  config.resource.insert(config.resource.end(), extra.begin(), extra.end());
  return config;
}

}  // namespace kelvane::observability
