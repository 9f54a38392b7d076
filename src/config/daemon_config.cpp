/*
 * Loads the daemon configuration from YAML text. Environment variables are expanded in the raw
 * text, the lines are parsed into a node tree, and each root key is then applied in turn on top of
 * the development defaults. Section helpers copy the scalars they find and leave a field alone
 * when its key is absent or not a scalar. Only a few values produce errors: domain, leeway,
 * limits, the origins shape, topic names and scalar shapes. The first error aborts the whole load.
 * The file also derives each topic's default WebSocket path.
 */
#include "config/daemon_config.hpp"

#include <utility>

#include "common/text.hpp"
#include "config/env.hpp"
#include "config/text.hpp"
#include "config/yaml.hpp"

namespace kelvane::config {

DaemonConfig default_for_dev() {
  DaemonConfig config;
  config.listen = "127.0.0.1:8080";
  config.log_level = "info";
  config.auth_mode = "none";
  return config;
}

std::string default_ws_path(std::string_view topic_name) {
  std::string path = "/topics/";
  path.reserve(path.size() + topic_name.size());
  // Example: "Sensors::Temp.v2" becomes "/topics/sensors/temp_v2". A single ':' is not a pair, so
  // "a:b" becomes "/topics/a_b". Bytes outside ASCII are replaced one at a time, so a two-byte
  // UTF-8 letter turns into "__".
  for (std::size_t i = 0; i < topic_name.size(); ++i) {
    char c = topic_name[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // The check on i + 1 keeps the lookahead inside the name; the extra ++i skips the second ':'.
    if (c == ':' && i + 1 < topic_name.size() && topic_name[i + 1] == ':') {
      path.push_back('/');
      ++i;
    } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '/' || c == '_') {
      path.push_back(c);
    } else {
      path.push_back('_');
    }
  }
  return path;
}

namespace {

// The text of key inside map when it is a scalar.
const std::string* scalar_at(const YamlNode& map, std::string_view key) {
  // Returns null both when the key is absent and when it holds a map or sequence, so callers
  // silently keep their current value in either case.
  const YamlNode* node = map.find(key);
  return node != nullptr && node->is_scalar() ? &node->scalar : nullptr;
}

void copy_scalar(const YamlNode& map, std::string_view key, std::string& field) {
  if (const std::string* text = scalar_at(map, key)) field = *text;
}

// A comma-separated list; pieces are trimmed and empty pieces kept.
std::vector<std::string> split_list(std::string_view text) {
  // Example: "a, ,b" gives {"a", "", "b"}; an empty text gives one empty piece, never an empty
  // vector.
  std::vector<std::string> pieces;
  while (true) {
    const std::size_t comma = text.find(',');
    pieces.emplace_back(trim_white_space(text.substr(0, comma)));
    if (comma == std::string_view::npos) return pieces;
    text.remove_prefix(comma + 1);
  }
}

std::expected<std::string, ConfigError> required_scalar(const YamlNode& node) {
  if (!node.is_scalar()) return std::unexpected(ConfigError::syntax("expected scalar"));
  return node.scalar;
}

void apply_tls(const YamlNode& tls, DaemonConfig& config) {
  if (const std::string* enabled = scalar_at(tls, "enabled")) config.tls_enabled = parse_bool(*enabled);
  copy_scalar(tls, "cert_file", config.cert_file);
  copy_scalar(tls, "key_file", config.key_file);
  copy_scalar(tls, "client_ca_file", config.client_ca_file);
}

// An origin as browsers send it: no trailing '/', which a configured one may carry.
std::string origin_entry(std::string_view text) {
  text = trim_white_space(text);
  // Only one trailing '/' is dropped, after trimming, so a value ending in two keeps one.
  if (text.ends_with('/')) text.remove_suffix(1);
  return std::string(text);
}

// auth.allowed_origins: one comma-separated value (a sequence cannot hold them: every
// origin holds a ':', which makes a sequence item a map). Any other form is an error
// rather than ignored, since ignoring it would admit every origin.
std::expected<void, ConfigError> read_allowed_origins(const YamlNode& auth, DaemonConfig& config) {
  const YamlNode* node = auth.find("allowed_origins");
  if (node == nullptr) return {};
  if (!node->is_scalar()) {
    return std::unexpected(
        ConfigError::bad_value("auth.allowed_origins", "(expected one comma-separated value)"));
  }
  for (const std::string& piece : split_list(node->scalar)) {
    // Empty pieces, such as from "a,,b" or a trailing comma, are dropped. A value of only commas
    // therefore leaves the list empty, the same as having no key.
    if (std::string origin = origin_entry(piece); !origin.empty())
      config.allowed_origins.push_back(std::move(origin));
  }
  return {};
}

std::expected<void, ConfigError> apply_auth(const YamlNode& auth, DaemonConfig& config) {
  copy_scalar(auth, "mode", config.auth_mode);
  // The optional fields are set only when their key is present, so an absent key stays
  // distinguishable from an empty value.
  if (const std::string* token = scalar_at(auth, "bearer_token")) config.bearer_token = *token;
  if (const std::string* subject = scalar_at(auth, "bearer_subject")) config.bearer_subject = *subject;
  copy_scalar(auth, "jwt_public_key_file", config.jwt_public_key_file);
  if (const std::string* issuer = scalar_at(auth, "jwt_issuer")) config.jwt_issuer = *issuer;
  if (const std::string* audience = scalar_at(auth, "jwt_audience")) config.jwt_audience = *audience;
  if (const std::string* leeway = scalar_at(auth, "jwt_leeway_seconds")) {
    const auto seconds = parse_decimal_i32(*leeway);
    // Accepted range is 0 to kMaxJwtLeewaySeconds inclusive. A non-number, a negative or a larger
    // value fails the load and reports the raw text.
    if (!seconds || *seconds < 0 || *seconds > kMaxJwtLeewaySeconds)
      return std::unexpected(ConfigError::bad_value("auth.jwt_leeway_seconds", *leeway));
    config.jwt_leeway_seconds = *seconds;
  }
  // Origins are read last, so a bad origins value fails after the other auth fields were already
  // written; the failed load returns no config.
  return read_allowed_origins(auth, config);
}

void apply_metrics(const YamlNode& metrics, DaemonConfig& config) {
  if (const std::string* enabled = scalar_at(metrics, "enabled"))
    config.metrics_enabled = parse_bool(*enabled);
  copy_scalar(metrics, "address", config.metrics_address);
}

void apply_acl(const YamlNode& acl, DaemonConfig& config) {
  // Each key under acl is a topic name. Entries whose value is not a map are skipped, and a topic
  // without read or write keeps that list empty.
  for (const YamlEntry& topic : acl.entries) {
    if (!topic.value.is_map()) continue;
    AclEntry entry;
    if (const std::string* read = scalar_at(topic.value, "read")) entry.read = split_list(*read);
    if (const std::string* write = scalar_at(topic.value, "write")) entry.write = split_list(*write);
    config.acl[topic.key] = std::move(entry);
  }
}

// limits.<key> when present: a whole number from minimum up (to 2^31 - 1).
std::expected<void, ConfigError> read_limit(const YamlNode& limits, std::string_view key,
                                            std::int32_t minimum, std::uint64_t& field) {
  const std::string* text = scalar_at(limits, key);
  if (text == nullptr) return {};
  const auto value = parse_decimal_i32(*text);
  if (!value || *value < minimum)
    return std::unexpected(ConfigError::bad_value("limits." + std::string(key), *text));
  // The cast cannot wrap, because every call here passes a minimum of at least 0.
  field = static_cast<std::uint64_t>(*value);
  return {};
}

std::expected<void, ConfigError> apply_limits(const YamlNode& limits, DaemonConfig& config) {
  // Checked separately because the field is optional: when the key is absent it must stay unset
  // rather than become 0, and the temporary keeps it unset on error as well.
  if (scalar_at(limits, "max_connections") != nullptr) {
    std::uint64_t value = 0;
    if (auto read = read_limit(limits, "max_connections", 1, value); !read) return read;
    config.max_connections = value;
  }
  if (auto read = read_limit(limits, "dds_reassembly_mib", 1, config.dds_reassembly_mib); !read) return read;
  // event_loops allows 0, while dds_reassembly_mib above needs at least 1.
  return read_limit(limits, "event_loops", 0, config.event_loops);
}

std::expected<TopicConfig, ConfigError> topic_from(const YamlNode& map) {
  TopicConfig topic;
  copy_scalar(map, "name", topic.name);
  // A topic without a name, or with a non-scalar one, fails the whole load rather than being
  // skipped.
  if (topic.name.empty()) return std::unexpected(ConfigError::missing_field("topics[].name"));
  copy_scalar(map, "type", topic.type_name);
  copy_scalar(map, "direction", topic.direction);
  copy_scalar(map, "ws_path", topic.ws_path);
  // An explicit empty ws_path also gets the default.
  if (topic.ws_path.empty()) topic.ws_path = default_ws_path(topic.name);
  const YamlNode* qos = map.find("qos");
  if (qos != nullptr && qos->is_map()) {
    copy_scalar(*qos, "reliability", topic.reliability);
    copy_scalar(*qos, "durability", topic.durability);
    const YamlNode* history = qos->find("history");
    if (history != nullptr && history->is_map()) {
      if (const std::string* depth = scalar_at(*history, "depth")) {
        // A depth that is not a number records kUnparsableHistoryDepth instead of failing. A depth
        // that is not a scalar is ignored and leaves 0.
        topic.history_depth = parse_decimal_i32(*depth).value_or(kUnparsableHistoryDepth);
      }
    }
  }
  return topic;
}

std::expected<void, ConfigError> apply_root_key(const YamlEntry& entry, DaemonConfig& config) {
  const std::string& key = entry.key;
  const YamlNode& node = entry.value;
  if (key == "listen" || key == "log_level") {
    auto text = required_scalar(node);
    if (!text) return std::unexpected(std::move(text.error()));
    (key == "listen" ? config.listen : config.log_level) = std::move(*text);
  } else if (key == "domain") {
    auto text = required_scalar(node);
    if (!text) return std::unexpected(std::move(text.error()));
    const auto domain = parse_decimal_i32(*text);
    // No range check is made here beyond what parse_decimal_i32 itself accepts.
    if (!domain) return std::unexpected(ConfigError::bad_value("domain", std::move(*text)));
    config.domain = *domain;
  } else if (key == "tls" || key == "auth" || key == "metrics" || key == "acl") {
    // A section that is empty, a scalar or a sequence is ignored. This includes "tls:" with
    // nothing under it, which the parser yields as an empty scalar.
    if (!node.is_map() || node.entries.empty()) return {};
    if (key == "tls") apply_tls(node, config);
    // Of these four sections only auth can fail, so it alone returns its result.
    if (key == "auth") return apply_auth(node, config);
    if (key == "metrics") apply_metrics(node, config);
    if (key == "acl") apply_acl(node, config);
  } else if (key == "limits") {
    if (node.is_map()) return apply_limits(node, config);
  } else if (key == "topics") {
    if (!node.is_seq()) return {};
    for (const YamlNode& item : node.items) {
      // Non-map items are skipped, but a map item missing its name fails the load.
      if (!item.is_map()) continue;
      auto topic = topic_from(item);
      if (!topic) return std::unexpected(std::move(topic.error()));
      config.topics.push_back(std::move(*topic));
    }
  }
  return {};
}

}  // namespace

std::expected<DaemonConfig, ConfigError> load_from_str(std::string_view text) {
  // Substitution happens before parsing, so the parser sees only the expanded text.
  const std::string expanded = expand_env_vars(text);
  const std::vector<YamlLine> lines = prepare_lines(expanded);
  auto root = parse_block_map(lines, 0, 0);
  if (!root) return std::unexpected(std::move(root.error()));
  // Defaults are set first so that absent keys keep them; any root key that apply_root_key does
  // not name is ignored.
  DaemonConfig config = default_for_dev();
  // Entries are ordered byte-wise, so keys are applied in that order.
  for (const YamlEntry& entry : root->node.entries) {
    if (auto applied = apply_root_key(entry, config); !applied)
      return std::unexpected(std::move(applied.error()));
  }
  return config;
}

}  // namespace kelvane::config
