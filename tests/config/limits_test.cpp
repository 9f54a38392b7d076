/*
 * Checks the limits section of the daemon configuration: the values used when it is absent, and
 * the range each field accepts. Each table row either loads and must give all three values, or
 * fails with an exact message.
 */
#include <gtest/gtest.h>

#include <string>

#include "config/daemon_config.hpp"

namespace kelvane::config {
namespace {

// An absent max_connections stays empty and event_loops stays 0, going by the test name both are
// sized to the machine, and dds_reassembly_mib defaults to 64.
TEST(Limits, AbsentMeansSizedToTheMachine) {
  const auto config = load_from_str("listen: 127.0.0.1:1\n");
  ASSERT_TRUE(config);
  EXPECT_FALSE(config->max_connections);
  EXPECT_EQ(config->event_loops, 0u);
  EXPECT_EQ(config->dds_reassembly_mib, 64u);
}

// max_connections and dds_reassembly_mib must be positive, so 0 is refused. event_loops accepts 0,
// which is the same as leaving it out, but refuses -1.
TEST(Limits, ValuesAndTheirErrors) {
  const struct {
    std::string text;
    std::optional<std::uint64_t> max_connections;
    std::uint64_t event_loops;
    std::uint64_t dds_reassembly_mib;
    std::string error;  // empty: loads
  } cases[] = {
      {"limits:\n  max_connections: 8\n  event_loops: 3\n  dds_reassembly_mib: 256\n", 8, 3, 256, ""},
      {"limits:\n  event_loops: 0\n", std::nullopt, 0, 64, ""},
      {"limits:\n  max_connections: 0\n", std::nullopt, 0, 64,
       "config bad value for limits.max_connections: 0"},
      {"limits:\n  max_connections: many\n", std::nullopt, 0, 64,
       "config bad value for limits.max_connections: many"},
      {"limits:\n  event_loops: -1\n", std::nullopt, 0, 64, "config bad value for limits.event_loops: -1"},
      {"limits:\n  dds_reassembly_mib: 0\n", std::nullopt, 0, 64,
       "config bad value for limits.dds_reassembly_mib: 0"},
  };
  // For rows that expect an error, only the message is checked, and the value columns hold the
  // defaults, which are never read.
  for (const auto& c : cases) {
    const auto config = load_from_str(c.text);
    if (!c.error.empty()) {
      ASSERT_FALSE(config) << c.text;
      EXPECT_EQ(config.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(config) << c.text;
    EXPECT_EQ(config->max_connections, c.max_connections) << c.text;
    EXPECT_EQ(config->event_loops, c.event_loops) << c.text;
    EXPECT_EQ(config->dds_reassembly_mib, c.dds_reassembly_mib) << c.text;
  }
}

}  // namespace
}  // namespace kelvane::config
