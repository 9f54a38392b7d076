/*
 * Moves the calling thread to SCHED_FIFO and pins it to a CPU list, each only when asked, and
 * builds the warning line for either failure. Failures never stop the thread: the text goes to
 * standard error through write_raw_line and the call returns.
 */
#include "dcps/thread_tuning.hpp"

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <array>
#include <cstddef>
#include <cstring>

#include "common/log.hpp"

namespace kelvane::dcps {

namespace {

constexpr std::size_t kCpuSetBytes = kCpuSetBits / 8;

// Shared start of both warnings, e.g. name "tick" gives "kvln[tick]: ".
std::string prefix(std::string_view name) {
  std::string out = "kvln[";
  out += name;
  out += "]: ";
  return out;
}

}  // namespace

std::string priority_failure_text(std::string_view name, std::int32_t priority, int rc) {
  return prefix(name) + "pthread_setschedparam SCHED_FIFO " + std::to_string(priority) +
         " failed (rc=" + std::to_string(rc) + "). Need CAP_SYS_NICE or RLIMIT_RTPRIO.";
}

std::string affinity_failure_text(std::string_view name, const std::vector<unsigned>& cpus) {
  std::string list = "[";
  for (std::size_t i = 0; i < cpus.size(); ++i) {
    if (i != 0) list += ", ";
    list += std::to_string(cpus[i]);
  }
  list += "]";
  return prefix(name) + "sched_setaffinity(" + list + ") failed.";
}

void apply_thread_tuning(std::string_view name, std::optional<std::int32_t> priority,
                         const std::optional<std::vector<unsigned>>& cpus) {
  if (priority) {
    sched_param param{};
    param.sched_priority = *priority;
    // rc is the error number pthread_setschedparam returns, printed as is.
    if (const int rc = pthread_setschedparam(pthread_self(), SCHED_FIFO, &param); rc != 0) {
      write_raw_line(STDERR_FILENO, priority_failure_text(name, *priority, rc));
    }
  }
  if (cpus) {
    std::array<unsigned long, kCpuSetBytes / sizeof(unsigned long)> bits{};
    constexpr unsigned kWordBits = sizeof(unsigned long) * 8;
    for (const unsigned cpu : *cpus) {
      // CPUs at or above kCpuSetBits are skipped silently. With 64-bit words, CPU 70 sets bit 6 of
      // word 1.
      if (cpu < kCpuSetBits) bits[cpu / kWordBits] |= 1UL << (cpu % kWordBits);
    }
    static_assert(sizeof(cpu_set_t) == kCpuSetBytes);
    cpu_set_t set;
    std::memcpy(&set, bits.data(), kCpuSetBytes);
    // Pid 0 means the calling thread.
    if (sched_setaffinity(0, kCpuSetBytes, &set) != 0) {
      write_raw_line(STDERR_FILENO, affinity_failure_text(name, *cpus));
    }
  }
}

}  // namespace kelvane::dcps
