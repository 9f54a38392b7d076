/*
 * Checks the warning texts produced when setting SCHED_FIFO priority or CPU affinity fails, and
 * that apply_thread_tuning pins the calling thread.
 */
#include "dcps/thread_tuning.hpp"

#include <gtest/gtest.h>
#include <sched.h>

#include <thread>

namespace kelvane::dcps {
namespace {

TEST(ThreadTuning, WarningTexts) {
  EXPECT_EQ(
      priority_failure_text("tick", 50, 1),
      "kvln[tick]: pthread_setschedparam SCHED_FIFO 50 failed (rc=1). Need CAP_SYS_NICE or RLIMIT_RTPRIO.");
  EXPECT_EQ(affinity_failure_text("recv-meta", {2, 3}), "kvln[recv-meta]: sched_setaffinity([2, 3]) failed.");
  EXPECT_EQ(affinity_failure_text("recv-user", {}), "kvln[recv-user]: sched_setaffinity([]) failed.");
}

TEST(ThreadTuning, PinsTheCallingThreadAndSkipsCpusBeyondTheSet) {
  // Runs in its own thread so the pinning leaves the test runner's thread untouched. CPU 5000 lies
  // beyond the cpu_set_t range and is skipped, so only CPU 0 remains.
  std::thread([] {
    apply_thread_tuning("tick", std::nullopt, std::vector<unsigned>{0, 5000});
    cpu_set_t set;
    ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
    EXPECT_EQ(CPU_COUNT(&set), 1);
    EXPECT_TRUE(CPU_ISSET(0, &set));
  }).join();
}

}  // namespace
}  // namespace kelvane::dcps
