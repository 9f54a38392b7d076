#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvane::dcps {

// Largest CPU number a CPU set can name (1024-bit set).
inline constexpr unsigned kCpuSetBits = 1024;

// Gives the calling thread SCHED_FIFO at `priority` and pins it to `cpus`, each when
// given. Failures are written to standard error ("kvln[name]: ...") and the thread goes on.
void apply_thread_tuning(std::string_view name, std::optional<std::int32_t> priority,
                         const std::optional<std::vector<unsigned>>& cpus);

// The two warning lines, without the line feed.
[[nodiscard]] std::string priority_failure_text(std::string_view name, std::int32_t priority, int rc);
[[nodiscard]] std::string affinity_failure_text(std::string_view name, const std::vector<unsigned>& cpus);

}  // namespace kelvane::dcps
