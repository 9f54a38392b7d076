#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "io/event_loop.hpp"

namespace kelvane::io {

// A fixed set of event loops, each run by a thread of its own named prefix + index.
// Stopping is up to the loops' users (EventLoop::stop); join() waits for every thread.
class LoopGroup {
 public:
  // count 0 means one loop per processor.
  [[nodiscard]] static std::expected<LoopGroup, std::error_code> start(std::size_t count,
                                                                       std::string thread_prefix);

  LoopGroup(LoopGroup&&) noexcept = default;
  LoopGroup& operator=(LoopGroup&&) noexcept = default;
  LoopGroup(const LoopGroup&) = delete;
  LoopGroup& operator=(const LoopGroup&) = delete;
  // Stops and joins loops still running.
  ~LoopGroup();

  [[nodiscard]] std::size_t size() const { return loops_.size(); }
  [[nodiscard]] const std::shared_ptr<EventLoop>& loop(std::size_t index) const { return loops_[index]; }

  void join();

 private:
  LoopGroup() = default;

  std::vector<std::shared_ptr<EventLoop>> loops_;
  std::vector<std::thread> threads_;
};

}  // namespace kelvane::io
