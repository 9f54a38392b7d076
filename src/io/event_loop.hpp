#pragma once

#include <sys/epoll.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

#include "common/unique_fd.hpp"

namespace kelvane::io {

using Clock = std::chrono::steady_clock;
using Task = std::move_only_function<void()>;

// Called by its loop when a registered descriptor is ready (epoll event bits).
class IoHandler {
 public:
  virtual ~IoHandler() = default;
  virtual void on_ready(std::uint32_t events) = 0;
};

// A timer's identity: its due time and a sequence number that keeps equal times apart.
using TimerId = std::pair<Clock::time_point, std::uint64_t>;

// One event-loop thread's engine: epoll over non-blocking descriptors, an eventfd that
// other threads use to hand it tasks, and one-shot timers. Everything except post()
// and stop() is called on the loop thread only.
class EventLoop {
 public:
  [[nodiscard]] static std::expected<std::shared_ptr<EventLoop>, std::error_code> create();

  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;
  ~EventLoop() = default;

  [[nodiscard]] std::expected<void, std::error_code> add(int fd, std::uint32_t events, IoHandler* handler);
  [[nodiscard]] std::expected<void, std::error_code> modify(int fd, std::uint32_t events, IoHandler* handler);
  void remove(int fd);

  TimerId add_timer(Clock::time_point when, Task task);
  void cancel_timer(const TimerId& id);

  // Any thread: runs task on the loop thread. Tasks posted once the loop has ended are
  // dropped.
  void post(Task task);
  // Any thread: runs task on `target`'s thread. Called on a loop thread, the task is
  // handed over once that loop's current pass has ended: a pass may wake another loop
  // many times over (a batch of samples for its clients), and woken at the first, the
  // other loop would serve the rest a piece at a time.
  static void post_after_pass(std::shared_ptr<EventLoop> target, Task task);
  // Any thread: makes run() return after the current pass.
  void stop();
  // Runs `task` at the end of every pass, after the events, tasks and timers it served:
  // work its handlers left for the whole pass to finish (sending what they batched).
  void at_pass_end(Task task) { pass_end_ = std::move(task); }

  // Serves events, tasks and timers until stop(); then drops pending tasks.
  void run();

 private:
  EventLoop(UniqueFd epoll, UniqueFd wake) : epoll_(std::move(epoll)), wake_(std::move(wake)) {}

  [[nodiscard]] std::expected<void, std::error_code> control(int operation, int fd, std::uint32_t events,
                                                             IoHandler* handler);
  void run_tasks();
  void hand_over_after_pass();
  void run_due_timers();
  [[nodiscard]] int wait_timeout_ms() const;

  UniqueFd epoll_;
  UniqueFd wake_;                   // eventfd; readable while tasks or a stop are pending
  std::map<TimerId, Task> timers_;  // loop thread only
  std::uint64_t next_timer_ = 0;    // loop thread only
  Task pass_end_;                   // loop thread only
  std::vector<std::pair<std::shared_ptr<EventLoop>, Task>> after_pass_;  // loop thread only

  std::mutex mutex_;
  std::vector<Task> tasks_;  // guarded by mutex_
  bool stopping_ = false;    // guarded by mutex_
  bool ended_ = false;       // guarded by mutex_
};

}  // namespace kelvane::io
