#pragma once

#include <cstdint>
#include <limits>
#include <string_view>

namespace kelvane {

// Writes "[kelvane-ws-bridged] " + text + "\n" to standard error in one write(2), so
// lines of concurrent threads never interleave.
void log_line(std::string_view text);

// Writes text + "\n" to the given descriptor in one write(2), without the prefix.
void write_raw_line(int fd, std::string_view text);

// Writes text + "\n" to standard error and aborts: the one way out of construction with
// impossible settings.
[[noreturn]] void panic(std::string_view text);

// Adds one to a statistics counter that stops at its maximum instead of wrapping.
inline void bump_saturating(std::uint64_t& counter) {
  if (counter != std::numeric_limits<std::uint64_t>::max()) ++counter;
}

}  // namespace kelvane
