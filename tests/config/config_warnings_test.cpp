/*
 * Checks that config_warnings turns each unrecognised enumerated value of a loaded configuration
 * into one warning line that names the field, lists the accepted words and says what the daemon
 * does instead. Warnings appear in a fixed order: log_level, then auth.mode, then each topic's
 * direction, reliability and durability, and valid values produce none.
 */
#include "config/config_warnings.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelvane::config {
namespace {

TEST(ConfigWarnings, UnknownValuesAreNamedKnownOnesAreNot) {
  // Values are compared exactly. "Bearer" differs from "bearer" only in case and is still
  // reported. The quoted "transient-local " keeps its trailing space, which also shows in the
  // warning text.
  auto config = load_from_str(R"(
log_level: verbose
auth:
  mode: Bearer
topics:
  - name: ok/topic
    direction: out
    qos:
      reliability: best_effort
      durability: transient_local
  - name: typo/topic
    direction: inn
    qos:
      reliability: "best effort"
      durability: "transient-local "
)");
  ASSERT_TRUE(config.has_value());
  EXPECT_EQ(
      config_warnings(*config),
      (std::vector<std::string>{
          "config warning: log_level \"verbose\" is not one of trace, debug, info, warn, error: it is "
          "ignored",
          "config warning: auth.mode \"Bearer\" is not one of none, bearer, jwt, mtls: the security set-up "
          "refuses it",
          "config warning: topic \"typo/topic\": direction \"inn\" is not one of in, out, bidir: the topic "
          "is "
          "neither read from nor written to DDS",
          "config warning: topic \"typo/topic\": qos.reliability \"best effort\" is not one of reliable, "
          "best_effort: reliable is used",
          "config warning: topic \"typo/topic\": qos.durability \"transient-local \" is not one of volatile, "
          "transient_local, transient, persistent: volatile is used",
      }));
  // Every value in the development defaults is an accepted one, so they produce no warnings.
  EXPECT_TRUE(config_warnings(default_for_dev()).empty());
}

}  // namespace
}  // namespace kelvane::config
