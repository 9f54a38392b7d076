/*
 * Exercises the daemon configuration loader: the development defaults, how topic names become
 * WebSocket paths, and how load_from_str maps a YAML-like text onto DaemonConfig fields. It also
 * covers what is silently ignored and what is refused with an exact error message. Environment
 * substitution happens on the raw text before parsing. load_from_file adds I/O and UTF-8 failures
 * on top of the same parsing, and a fixture writes and removes the temporary files those tests
 * read. The last test loads the shipped example configuration and checks its documented values.
 */
#include "config/daemon_config.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelvane::config {
namespace {

// A failed load is recorded with its message and replaced by a default configuration, so the
// calling test can keep running and report more mismatches.
DaemonConfig load_ok(std::string_view text) {
  auto config = load_from_str(text);
  EXPECT_TRUE(config) << text << "\n-> " << config.error().message();
  return config.value_or(DaemonConfig{});
}

// Returns an empty string when the text loads after all, and that also fails the comparison in the
// caller.
std::string load_error(std::string_view text) {
  auto config = load_from_str(text);
  EXPECT_FALSE(config) << text;
  return config ? std::string() : config.error().message();
}

TEST(DefaultForDev, Values) {
  const DaemonConfig config = default_for_dev();
  EXPECT_EQ(config.listen, "127.0.0.1:8080");
  EXPECT_EQ(config.domain, 0);
  EXPECT_EQ(config.log_level, "info");
  EXPECT_TRUE(config.topics.empty());
  EXPECT_FALSE(config.tls_enabled);
  EXPECT_EQ(config.cert_file, "");
  EXPECT_EQ(config.key_file, "");
  EXPECT_EQ(config.client_ca_file, "");
  EXPECT_EQ(config.auth_mode, "none");
  EXPECT_FALSE(config.bearer_token);
  EXPECT_FALSE(config.bearer_subject);
  EXPECT_FALSE(config.metrics_enabled);
  EXPECT_EQ(config.metrics_address, "");
  EXPECT_TRUE(config.acl.empty());
}

// Letters are lowercased. Each "::" becomes '/', and every other byte outside letters, digits,
// '-', '_' and '/' becomes '_'. For example, "a:::b" has its first two colons turned into '/' and
// the third into '_', which gives "a/_b". The non-ASCII name has four such bytes and gets four
// underscores.
TEST(DefaultWsPath, MapsNamesToPaths) {
  const struct {
    std::string_view name;
    std::string_view path;
  } cases[] = {
      {"Sensors::Temp.Raw", "/topics/sensors/temp_raw"},
      {"plain", "/topics/plain"},
      {"a-b_c/d9", "/topics/a-b_c/d9"},
      {"a:b", "/topics/a_b"},
      {"a:::b", "/topics/a/_b"},
      {"x y", "/topics/x_y"},
      {"gr\xc3\xbc\xc3\x9f", "/topics/gr____"},  // every byte of a multi-byte character
      {"", "/topics/"},
  };
  for (const auto& c : cases) EXPECT_EQ(default_ws_path(c.name), c.path) << c.name;
}

// Unknown keys, nested or not, are skipped without an error, so they leave the defaults untouched.
TEST(LoadFromStr, EmptyOrCommentOnlyGivesTheDefaults) {
  EXPECT_EQ(load_ok(""), default_for_dev());
  EXPECT_EQ(load_ok("# nothing\n\n   # at all\n"), default_for_dev());
  EXPECT_EQ(load_ok("unknown: key\nother:\n  nested: ignored\n"), default_for_dev());
}

// This text also shows that "YES" counts as true, that either kind of quote is removed, and that a
// '#' inside quotes stays part of the value.
TEST(LoadFromStr, EveryField) {
  const DaemonConfig config = load_ok(R"(
listen: "0.0.0.0:9000"   # quoted, then a comment
domain: -3
log_level: debug
tls:
  enabled: YES
  cert_file: /etc/kelvane/cert.pem
  key_file: '/etc/kelvane/key.pem'
  client_ca_file: /etc/kelvane/ca.pem
  unknown: ignored
auth:
  mode: bearer
  bearer_token: "s3cret#not-a-comment"
  bearer_subject: robot
metrics:
  enabled: true
  address: 127.0.0.1:9191
acl:
  Sensors.Temp:
    read: "a, b, ,c"
    write: ops
  Other:
    write: ""
topics:
  - name: Sensors::Temp
    type: sensors::Temperature
    direction: out
    qos:
      reliability: reliable
      durability: transient_local
      history:
        depth: 25
  - name: Other
    ws_path: /custom
  - not a map
  - name: Neg
    qos:
      history:
        depth: -1
)");
  EXPECT_EQ(config.listen, "0.0.0.0:9000");
  EXPECT_EQ(config.domain, -3);
  EXPECT_EQ(config.log_level, "debug");
  EXPECT_TRUE(config.tls_enabled);
  EXPECT_EQ(config.cert_file, "/etc/kelvane/cert.pem");
  EXPECT_EQ(config.key_file, "/etc/kelvane/key.pem");
  EXPECT_EQ(config.client_ca_file, "/etc/kelvane/ca.pem");
  EXPECT_EQ(config.auth_mode, "bearer");
  EXPECT_EQ(config.bearer_token, "s3cret#not-a-comment");
  EXPECT_EQ(config.bearer_subject, "robot");
  EXPECT_TRUE(config.metrics_enabled);
  EXPECT_EQ(config.metrics_address, "127.0.0.1:9191");

  // ACL lists are split on commas and trimmed, and empty items are kept: "a, b, ,c" gives four
  // names, one of them empty. A list that is present but empty ("") gives one empty name, while an
  // absent list gives none.
  ASSERT_EQ(config.acl.size(), 2u);
  EXPECT_EQ(config.acl.at("Sensors.Temp"), (AclEntry{{"a", "b", "", "c"}, {"ops"}}));
  EXPECT_EQ(config.acl.at("Other"), (AclEntry{{}, {""}}));

  // Four items are listed but the scalar item "not a map" is dropped, which leaves three.
  ASSERT_EQ(config.topics.size(), 3u);
  EXPECT_EQ(config.topics[0], (TopicConfig{"Sensors::Temp", "sensors::Temperature", "out",
                                           "/topics/sensors/temp", "reliable", "transient_local", 25}));
  // A topic with only a name gets an empty type, direction "bidir", empty QoS words and depth 0. A
  // ws_path that is given replaces the one derived from the name.
  EXPECT_EQ(config.topics[1], (TopicConfig{"Other", "", "bidir", "/custom", "", "", 0}));
  EXPECT_EQ(config.topics[2].name, "Neg");
  // A negative depth is kept as written rather than refused.
  EXPECT_EQ(config.topics[2].history_depth, -1);
}

// Quoting lets an ACL key hold colons, so it can match a topic name such as "Sensors::Temp".
TEST(LoadFromStr, QuotedAclKeyNamesATopicWithColons) {
  const DaemonConfig config = load_ok(
      "acl:\n  \"Sensors::Temp\":\n    read: a\n  'x:y':\n    write: b\ntopics:\n  - name: Sensors::Temp\n");
  ASSERT_EQ(config.acl.size(), 2u);
  EXPECT_EQ(config.acl.at("Sensors::Temp"), (AclEntry{{"a"}, {}}));
  EXPECT_EQ(config.acl.at("x:y"), (AclEntry{{}, {"b"}}));
  EXPECT_EQ(config.topics.at(0).name, "Sensors::Temp");
}

TEST(LoadFromStr, KeysEndAtTheFirstColon) {
  // A map key cannot hold ':', so "A::B:" is the key "A" with the value ":B:".
  const DaemonConfig config = load_ok("acl:\n  A::B:\n  C:\n    read: x\n");
  // A's value ":B:" is a scalar rather than a map, so that entry is dropped like any ACL entry
  // with a scalar value, and only C remains.
  ASSERT_EQ(config.acl.size(), 1u);
  EXPECT_EQ(config.acl.count("C"), 1u);
}

TEST(LoadFromStr, HashInsideQuotesStaysInTheValue) {
  EXPECT_EQ(load_ok("listen: \"127.0.0.1:1#2\" # comment\n").listen, "127.0.0.1:1#2");
}

// Depths that fit a signed 32-bit integer are kept. Text that is out of that range, not a number
// or empty becomes kUnparsableHistoryDepth instead of a load error. A missing history or a missing
// depth gives 0.
TEST(LoadFromStr, HistoryDepthRules) {
  const auto depth_of = [](std::string_view qos) {
    const DaemonConfig config = load_ok("topics:\n  - name: t\n    qos:\n" + std::string(qos));
    return config.topics.at(0).history_depth;
  };
  // The smallest value is written as -2147483647 - 1 because the literal 2147483648 does not fit
  // an int, and negating it would not narrow into the int32 field.
  const std::pair<std::string_view, std::int32_t> depths[] = {
      {"7", 7},
      {"-3", -3},
      {"2147483647", 2147483647},
      {"-2147483648", -2147483647 - 1},
      {"2147483648", kUnparsableHistoryDepth},
      {"-2147483649", kUnparsableHistoryDepth},
      {"4294967295", kUnparsableHistoryDepth},
      {"many", kUnparsableHistoryDepth},
      {"\"\"", kUnparsableHistoryDepth},
  };
  for (const auto& [text, depth] : depths) {
    EXPECT_EQ(depth_of("      history:\n        depth: " + std::string(text) + "\n"), depth) << text;
  }
  EXPECT_EQ(depth_of("      history:\n        kind: keep_all\n"), 0);
  // Flow mappings are plain scalars, so history is ignored.
  EXPECT_EQ(depth_of("      history: {depth: 5}\n"), 0);
  EXPECT_EQ(depth_of("      reliability: best_effort\n"), 0);
}

// In these sections a value of the wrong node kind is ignored and the defaults stay in place.
// Plain scalar keys such as domain or listen are different: a map there is a syntax error (see
// Errors).
TEST(LoadFromStr, WrongNodeKindsInsideSectionsAreIgnored) {
  const DaemonConfig config = load_ok(R"(
acl: everyone
auth:
  mode:
    nested: map
tls: on
metrics:
  enabled:
    - yes
topics: scalar
)");
  EXPECT_EQ(config, default_for_dev());

  // T has a scalar value and is dropped. U is a map, so it is kept, but its read list is a
  // sequence and is ignored, which leaves U empty.
  const DaemonConfig acl = load_ok("acl:\n  T: scalar\n  U:\n    read:\n      - a\n");
  ASSERT_EQ(acl.acl.size(), 1u);
  EXPECT_EQ(acl.acl.at("U"), AclEntry{});
}

// An empty bearer_token is present and holds "", while the absent bearer_subject stays empty. An
// empty ws_path counts as unset, so the path is derived from "A.B".
TEST(LoadFromStr, EmptyWsPathAndEmptyBearerTakeTheirRules) {
  const DaemonConfig config = load_ok("auth:\n  bearer_token:\ntopics:\n  - name: A.B\n    ws_path: ''\n");
  EXPECT_EQ(config.bearer_token, "");  // present, empty
  EXPECT_FALSE(config.bearer_subject);
  EXPECT_EQ(config.topics.at(0).ws_path, "/topics/a_b");
}

// allowed_origins is split on commas and trimmed, and a trailing '/' is removed. Unlike ACL lists,
// empty items are dropped here, so four comma-separated parts give two origins.
TEST(LoadFromStr, JwtAndBrowserSettings) {
  const DaemonConfig jwt = load_ok(R"(
auth:
  mode: jwt
  jwt_public_key_file: /etc/kelvane/idp.pem
  jwt_issuer: "https://idp.example"
  jwt_audience: kelvane
  jwt_leeway_seconds: 30
  allowed_origins: "https://app.example/, http://127.0.0.1:9090,,"
)");
  EXPECT_EQ(jwt.jwt_public_key_file, "/etc/kelvane/idp.pem");
  EXPECT_EQ(jwt.jwt_issuer, "https://idp.example");
  EXPECT_EQ(jwt.jwt_audience, "kelvane");
  EXPECT_EQ(jwt.jwt_leeway_seconds, 30);
  EXPECT_EQ(jwt.allowed_origins, (std::vector<std::string>{"https://app.example", "http://127.0.0.1:9090"}));

  // Setting only the mode leaves issuer and audience empty and the leeway at 0.
  const DaemonConfig defaults = load_ok("auth:\n  mode: jwt\n");
  EXPECT_EQ(defaults.jwt_public_key_file, "");
  EXPECT_FALSE(defaults.jwt_issuer);
  EXPECT_FALSE(defaults.jwt_audience);
  EXPECT_EQ(defaults.jwt_leeway_seconds, 0);
  EXPECT_TRUE(defaults.allowed_origins.empty());
}

// domain must parse completely as a signed 32-bit integer, so "7x", 2147483648 and an empty quoted
// value are refused. A topic item without a usable name fails the whole load even when an earlier
// item is fine. The leeway accepts 30 but refuses -1 and 86401.
TEST(LoadFromStr, Errors) {
  const struct {
    std::string_view text;
    std::string_view message;
  } cases[] = {
      {"domain: 7x\n", "config bad value for domain: 7x"},
      {"domain: 2147483648\n", "config bad value for domain: 2147483648"},
      {"domain: \"\"\n", "config bad value for domain: "},
      {"domain:\n  a: 1\n", "config syntax: expected scalar"},
      {"listen:\n  host: x\n", "config syntax: expected scalar"},
      {"log_level:\n  - a\n", "config syntax: expected scalar"},
      {"topics:\n  - type: T\n", "config missing field: topics[].name"},
      {"topics:\n  - name: \"\"\n", "config missing field: topics[].name"},
      {"topics:\n  - name:\n      x: y\n", "config missing field: topics[].name"},
      {"topics:\n  - name: ok\n  - direction: in\n", "config missing field: topics[].name"},
      // Keys are applied in byte-wise order: domain comes before listen and topics.
      {"topics:\n  - type: T\nlisten:\n  x: 1\ndomain: bad\n", "config bad value for domain: bad"},
      {"a:\n  - name: x\n     type: y\n", "config syntax: seq misindented"},
      {"auth:\n  jwt_leeway_seconds: soon\n", "config bad value for auth.jwt_leeway_seconds: soon"},
      {"auth:\n  jwt_leeway_seconds: -1\n", "config bad value for auth.jwt_leeway_seconds: -1"},
      {"auth:\n  jwt_leeway_seconds: 86401\n", "config bad value for auth.jwt_leeway_seconds: 86401"},
      // An allow-list in a form that cannot be read must not open the bridge to every origin.
      {"auth:\n  allowed_origins:\n    - https://a.example\n",
       "config bad value for auth.allowed_origins: (expected one comma-separated value)"},
  };
  for (const auto& c : cases) EXPECT_EQ(load_error(c.text), c.message) << c.text;
}

// Substitution is done on the raw text, so what it inserts is parsed as if written there. The '#'
// in KVL_TEST_LISTEN starts a comment. The newline in KVL_TEST_LINES starts a new line, so
// log_level becomes "x" and domain becomes 12. ${NAME:-default} uses the default when the variable
// is unset. The environment is shared by the whole process, so the variables are removed
// afterwards.
TEST(LoadFromStr, SubstitutesBeforeParsing) {
  ::setenv("KVL_TEST_LISTEN", "127.0.0.1:7000 # a comment arriving by substitution", 1);
  ::setenv("KVL_TEST_LINES", "x\ndomain: 12", 1);
  ::unsetenv("KVL_TEST_UNSET");
  const DaemonConfig config = load_ok(
      "listen: ${KVL_TEST_LISTEN}\n"
      "log_level: ${KVL_TEST_LINES}\n"
      "metrics:\n  address: ${KVL_TEST_UNSET:-127.0.0.1:9090}\n");
  EXPECT_EQ(config.listen, "127.0.0.1:7000");
  EXPECT_EQ(config.log_level, "x");
  EXPECT_EQ(config.domain, 12);
  EXPECT_EQ(config.metrics_address, "127.0.0.1:9090");
  ::unsetenv("KVL_TEST_LISTEN");
  ::unsetenv("KVL_TEST_LINES");
}

// A file in the test's temporary directory, removed afterwards.
class ConfigFile : public ::testing::Test {
 protected:
  // The process id in the name keeps test processes running at the same time from sharing a file.
  // Each call overwrites the same path. The temporary stream is closed at the end of its
  // statement, so the file is complete before the caller loads it.
  std::string write(std::string_view content) {
    path_ = ::testing::TempDir() + "kelvane_config_test_" + std::to_string(::getpid()) + ".yaml";
    std::ofstream(path_, std::ios::binary) << content;
    return path_;
  }
  // Only removes a file if write was called.
  void TearDown() override {
    if (!path_.empty()) std::remove(path_.c_str());
  }

 private:
  std::string path_;
};

TEST_F(ConfigFile, LoadsAFile) {
  const auto config = load_from_file(write("listen: 127.0.0.1:1234\ndomain: 4\n"));
  ASSERT_TRUE(config);
  EXPECT_EQ(config->listen, "127.0.0.1:1234");
  EXPECT_EQ(config->domain, 4);
}

// Read failures are reported in the form "text (os error N)". A directory fails the same way, and
// a file containing a lone high byte that is not valid UTF-8 is refused as an I/O error before any
// parsing.
TEST_F(ConfigFile, ReadFailuresAreIoErrors) {
  const auto missing = load_from_file("/nonexistent/kelvane.yaml");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), ConfigError::io("No such file or directory (os error 2)"));
  EXPECT_EQ(missing.error().message(), "config io: No such file or directory (os error 2)");

  const auto directory = load_from_file("/");
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().message(), "config io: Is a directory (os error 21)");

  const auto latin1 = load_from_file(write("listen: caf\xe9\n"));
  ASSERT_FALSE(latin1);
  EXPECT_EQ(latin1.error().message(), "config io: file is not valid UTF-8");
}

// The parser's syntax error reaches the caller with its message unchanged.
TEST_F(ConfigFile, SyntaxErrorsPassThrough) {
  const auto config = load_from_file(write("listen 127.0.0.1\n"));
  ASSERT_FALSE(config);
  EXPECT_EQ(config.error().message(), "config syntax: no `:` in line: listen 127.0.0.1");
}

// The example's file path is built by joining the KELVANE_SOURCE_DIR string literal to a relative
// path. Unsetting the two variables keeps the expected values from depending on the caller's
// environment.
TEST(ExampleConfiguration, LoadsWithTheDocumentedValues) {
  ::unsetenv("KELVANE_LISTEN");
  ::unsetenv("KELVANE_BEARER_TOKEN");
  const auto config = load_from_file(KELVANE_SOURCE_DIR "/examples/kelvane-ws-bridged.yaml");
  ASSERT_TRUE(config) << config.error().message();
  EXPECT_EQ(config->listen, "127.0.0.1:8080");
  EXPECT_EQ(config->domain, 0);
  EXPECT_EQ(config->log_level, "info");
  EXPECT_FALSE(config->tls_enabled);
  EXPECT_EQ(config->cert_file, "/etc/kelvane/server-chain.pem");
  EXPECT_EQ(config->key_file, "/etc/kelvane/server-key.pem");
  EXPECT_EQ(config->client_ca_file, "");
  EXPECT_EQ(config->auth_mode, "none");
  EXPECT_EQ(config->max_connections, std::optional<std::uint64_t>(10000));
  EXPECT_EQ(config->event_loops, 0U);
  EXPECT_EQ(config->bearer_token, "change-me");
  EXPECT_EQ(config->bearer_subject, "dashboard");
  EXPECT_TRUE(config->metrics_enabled);
  EXPECT_EQ(config->metrics_address, "127.0.0.1:9090");
  ASSERT_EQ(config->acl.size(), 3u);
  EXPECT_EQ(config->acl.at("SensorsTemperature"), (AclEntry{{"*"}, {"dashboard", "*group:sensors*"}}));
  // The first topic's ws_path is given explicitly, while the other two have paths derived from
  // their names.
  ASSERT_EQ(config->topics.size(), 3u);
  EXPECT_EQ(config->topics[0], (TopicConfig{"SensorsTemperature", "sensors::Temperature", "in",
                                            "/ws/temperature", "reliable", "transient_local", 10}));
  EXPECT_EQ(config->topics[1].ws_path, "/topics/commands");
  EXPECT_EQ(config->topics[2], (TopicConfig{"Chat", "", "bidir", "/topics/chat", "best_effort", "", 0}));
  // Every topic has an access entry.
  for (const TopicConfig& topic : config->topics) EXPECT_EQ(config->acl.count(topic.name), 1u) << topic.name;
}

}  // namespace
}  // namespace kelvane::config
