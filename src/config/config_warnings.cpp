/*
 * Builds readable warning lines for configuration values outside the sets the daemon recognises:
 * the log level, the auth mode and, for each topic, its direction, reliability and durability.
 * Each offending value is shown JSON-escaped in quotes, together with the accepted values and what
 * happens instead. Lines come out in a fixed order: log level, auth mode, then topics in
 * configured order. Nothing is changed or rejected here.
 */
#include "config/config_warnings.hpp"

#include <algorithm>
#include <initializer_list>
#include <string_view>

#include "common/json_escape.hpp"

namespace kelvane::config {

namespace {

// Exact, case-sensitive byte comparison, so "Info" or "info " counts as unknown.
bool known(std::string_view value, std::initializer_list<std::string_view> values) {
  return std::ranges::find(values, value) != values.end();
}

// The value as the line shows it: quoted and escaped, so that stray spaces or control
// characters are visible.
std::string quoted(std::string_view value) {
  std::string out = "\"";
  append_json_escaped(out, value);
  return out + "\"";
}

// Produces a line of the form: config warning: topic "NAME": KEY "VALUE" is not one of EXPECTED:
// EFFECT.
std::string topic_warning(const TopicConfig& topic, std::string_view key, std::string_view value,
                          std::string_view expected, std::string_view effect) {
  return "config warning: topic " + quoted(topic.name) + ": " + std::string(key) + " " + quoted(value) +
         " is not one of " + std::string(expected) + ": " + std::string(effect);
}

}  // namespace

std::vector<std::string> config_warnings(const DaemonConfig& config) {
  std::vector<std::string> lines;
  if (!known(config.log_level, {"trace", "debug", "info", "warn", "error"})) {
    lines.push_back("config warning: log_level " + quoted(config.log_level) +
                    " is not one of trace, debug, info, warn, error: it is ignored");
  }
  if (!known(config.auth_mode, {"none", "bearer", "jwt", "mtls"})) {
    lines.push_back("config warning: auth.mode " + quoted(config.auth_mode) +
                    " is not one of none, bearer, jwt, mtls: the security set-up refuses it");
  }
  for (const TopicConfig& topic : config.topics) {
    // The empty string is accepted for direction, as it is for the QoS fields, although
    // TopicConfig defaults direction to "bidir".
    if (!known(topic.direction, {"in", "out", "bidir", ""})) {
      lines.push_back(topic_warning(topic, "direction", topic.direction, "in, out, bidir",
                                    "the topic is neither read from nor written to DDS"));
    }
    if (!known(topic.reliability, {"", "reliable", "best_effort"})) {
      lines.push_back(topic_warning(topic, "qos.reliability", topic.reliability, "reliable, best_effort",
                                    "reliable is used"));
    }
    if (!known(topic.durability, {"", "volatile", "transient_local", "transient", "persistent"})) {
      lines.push_back(topic_warning(topic, "qos.durability", topic.durability,
                                    "volatile, transient_local, transient, persistent", "volatile is used"));
    }
  }
  return lines;
}

}  // namespace kelvane::config
