/*
 * Creates every event loop first, then starts one named thread per loop; the destructor stops all
 * the loops and joins their threads.
 */
#include "io/loop_group.hpp"

#include "common/thread_name.hpp"

namespace kelvane::io {

std::expected<LoopGroup, std::error_code> LoopGroup::start(std::size_t count, std::string thread_prefix) {
  // hardware_concurrency may return 0, so at least one loop is created.
  if (count == 0) count = std::max(1u, std::thread::hardware_concurrency());
  LoopGroup group;
  for (std::size_t i = 0; i < count; ++i) {
    auto loop = EventLoop::create();
    if (!loop) return std::unexpected(loop.error());
    group.loops_.push_back(std::move(*loop));
  }
  try {
    for (std::size_t i = 0; i < count; ++i) {
      // Each thread holds its own shared_ptr to its loop, so moving the group does not affect it.
      group.threads_.emplace_back([loop = group.loops_[i], name = thread_prefix + std::to_string(i)] {
        set_current_thread_name(name);
        loop->run();
      });
    }
  } catch (const std::system_error& e) {
    return std::unexpected(e.code());  // the destructor stops the loops already running
  }
  return group;
}

LoopGroup::~LoopGroup() {
  for (const auto& loop : loops_) loop->stop();
  join();
}

void LoopGroup::join() {
  for (std::thread& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
}

}  // namespace kelvane::io
