#pragma once

#include <string>
#include <vector>

#include "config/daemon_config.hpp"

namespace kelvane::config {

// One line per value the daemon does not know (a topic's direction, qos.reliability or
// qos.durability, log_level, auth.mode), naming it and what the daemon does instead, so
// that a typo is never silent. The values keep their effect.
[[nodiscard]] std::vector<std::string> config_warnings(const DaemonConfig& config);

}  // namespace kelvane::config
