#pragma once

#include <atomic>
#include <chrono>
#include <expected>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

#include "bridge/dds_binding.hpp"
#include "bridge/router.hpp"
#include "observability/bridge_metrics.hpp"

namespace kelvane::bridge {

// How long a pump waits for a sample before it looks at the shutdown flag again.
inline constexpr std::chrono::milliseconds kPumpPollInterval{200};

// One thread per DDS reader topic that carries the reader's alive samples to the
// router; disposals and unregistrations are dropped. A pump ends when the daemon's
// shutdown flag is raised, when it is stopped, or when its reader's channel is gone.
class TopicPumps {
 public:
  // The error is the system's reason when a thread cannot be started; the pumps
  // started before it are stopped and joined.
  [[nodiscard]] static std::expected<TopicPumps, std::error_code> start(
      std::vector<TopicReader> readers, const std::shared_ptr<SharedRouter>& router,
      const std::shared_ptr<std::atomic<bool>>& shutdown, const observability::BridgeMetrics& metrics);

  TopicPumps(TopicPumps&&) noexcept = default;
  TopicPumps& operator=(TopicPumps&&) = delete;
  TopicPumps(const TopicPumps&) = delete;
  TopicPumps& operator=(const TopicPumps&) = delete;
  ~TopicPumps();

  // Stops and joins every pump; each ends within kPumpPollInterval. Idempotent.
  void stop();

 private:
  TopicPumps() = default;

  std::shared_ptr<std::atomic<bool>> stop_ = std::make_shared<std::atomic<bool>>(false);
  std::vector<std::thread> threads_;
};

}  // namespace kelvane::bridge
