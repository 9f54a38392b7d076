/*
 * Drives one thread's epoll loop. Each pass waits until the earliest timer is due, dispatches
 * ready handlers, drains posted tasks if the eventfd fired, runs due timers and the pass-end task,
 * and then forwards tasks queued by post_after_pass. post and stop take the mutex and write the
 * eventfd from any thread; timers and after-pass tasks belong to the loop thread.
 */
#include "io/event_loop.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <exception>
#include <string>
#include <utility>

#include "common/log.hpp"

namespace kelvane::io {

namespace {

// Descriptors that are ready beyond this count are left for the next epoll_wait.
constexpr std::size_t kEventsPerWait = 256;

// The loop whose run() this thread is in, if any.
thread_local EventLoop* running_loop = nullptr;

std::error_code last_error() { return {errno, std::system_category()}; }

// A failing task or timer costs only itself; the loop goes on.
void run_guarded(Task& task) {
  try {
    task();
  } catch (const std::exception& e) {
    log_line(std::string("event loop task failed: ") + e.what());
  } catch (...) {
    log_line("event loop task failed: unknown exception");
  }
}

}  // namespace

// The constructor is private, so make_shared cannot reach it; plain new is used instead.
std::expected<std::shared_ptr<EventLoop>, std::error_code> EventLoop::create() {
  UniqueFd epoll(::epoll_create1(EPOLL_CLOEXEC));
  if (!epoll.valid()) return std::unexpected(last_error());
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake.valid()) return std::unexpected(last_error());
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.ptr = nullptr;  // the wake-up descriptor has no handler
  if (::epoll_ctl(epoll.get(), EPOLL_CTL_ADD, wake.get(), &event) != 0) return std::unexpected(last_error());
  return std::shared_ptr<EventLoop>(new EventLoop(std::move(epoll), std::move(wake)));
}

std::expected<void, std::error_code> EventLoop::control(int operation, int fd, std::uint32_t events,
                                                        IoHandler* handler) {
  epoll_event event{};
  event.events = events;
  event.data.ptr = handler;
  if (::epoll_ctl(epoll_.get(), operation, fd, &event) != 0) return std::unexpected(last_error());
  return {};
}

std::expected<void, std::error_code> EventLoop::add(int fd, std::uint32_t events, IoHandler* handler) {
  return control(EPOLL_CTL_ADD, fd, events, handler);
}

std::expected<void, std::error_code> EventLoop::modify(int fd, std::uint32_t events, IoHandler* handler) {
  return control(EPOLL_CTL_MOD, fd, events, handler);
}

// Errors are ignored, for example a descriptor that was never registered.
void EventLoop::remove(int fd) { (void)::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, fd, nullptr); }

TimerId EventLoop::add_timer(Clock::time_point when, Task task) {
  // Map keys order by due time and then by sequence, so timers with equal times run in the order
  // they were added.
  const TimerId id{when, next_timer_++};
  timers_.emplace(id, std::move(task));
  return id;
}

// Cancelling a timer that has already fired, or cancelling one twice, erases nothing.
void EventLoop::cancel_timer(const TimerId& id) { timers_.erase(id); }

void EventLoop::post_after_pass(std::shared_ptr<EventLoop> target, Task task) {
  if (running_loop == nullptr) {
    target->post(std::move(task));
    return;
  }
  // Queued on the calling loop, not on `target`, and forwarded at the end of the caller's pass.
  running_loop->after_pass_.emplace_back(std::move(target), std::move(task));
}

void EventLoop::hand_over_after_pass() {
  // Swapped out first: a task handed to this loop itself runs in a later pass.
  auto handed = std::exchange(after_pass_, {});
  for (auto& [target, task] : handed) target->post(std::move(task));
}

void EventLoop::post(Task task) {
  bool first = false;
  {
    const std::lock_guard lock(mutex_);
    if (ended_) return;
    // Only a post that finds the queue empty writes the eventfd; run_tasks swaps the queue out, so
    // the first post after a drain wakes the loop again.
    first = tasks_.empty();
    tasks_.push_back(std::move(task));
  }
  // One wake-up per batch: later posts find the loop already woken.
  if (first) (void)::eventfd_write(wake_.get(), 1);
}

void EventLoop::stop() {
  {
    const std::lock_guard lock(mutex_);
    // The eventfd write is unconditional, so a blocked epoll_wait returns and run() sees the flag.
    stopping_ = true;
  }
  (void)::eventfd_write(wake_.get(), 1);
}

int EventLoop::wait_timeout_ms() const {
  // A timeout of -1 makes epoll_wait block until an event arrives.
  if (timers_.empty()) return -1;
  const auto now = Clock::now();
  const auto due = timers_.begin()->first.first;
  if (due <= now) return 0;
  // Round up so a timer is never polled for in a busy loop just before it is due.
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(due - now).count();
  // Capped at 60 s; for example, 1.2 ms left rounds up to 2.
  return static_cast<int>(std::min<std::int64_t>(ms, 60'000));
}

void EventLoop::run_tasks() {
  // The counter is reset before the queue is swapped, so a post that lands after the swap writes
  // again and is not lost.
  eventfd_t ignored = 0;
  (void)::eventfd_read(wake_.get(), &ignored);
  std::vector<Task> batch;
  {
    const std::lock_guard lock(mutex_);
    batch.swap(tasks_);
  }
  // Tasks run outside the lock, so they can post again.
  for (Task& task : batch) run_guarded(task);
}

void EventLoop::run_due_timers() {
  const auto now = Clock::now();
  while (!timers_.empty() && timers_.begin()->first.first <= now) {
    // Each timer is moved out and erased before it runs, so it may add or cancel timers; a new
    // timer already due at `now` runs in this same call.
    Task task = std::move(timers_.begin()->second);
    timers_.erase(timers_.begin());
    run_guarded(task);
  }
}

void EventLoop::run() {
  running_loop = this;
  std::array<epoll_event, kEventsPerWait> events{};
  for (;;) {
    {
      const std::lock_guard lock(mutex_);
      // Checked once per pass, so stop() takes effect only after the current pass finishes.
      if (stopping_) break;
    }
    const int ready =
        ::epoll_wait(epoll_.get(), events.data(), static_cast<int>(events.size()), wait_timeout_ms());
    // On EINTR, `ready` is -1; the pass goes on with no events but still runs timers.
    if (ready < 0 && errno != EINTR) {
      log_line("event loop wait failed: " + last_error().message());
      break;
    }
    bool woken = false;
    for (int i = 0; i < std::max(ready, 0); ++i) {
      auto* handler = static_cast<IoHandler*>(events[static_cast<std::size_t>(i)].data.ptr);
      // A null pointer marks the eventfd registered in create().
      if (handler == nullptr) {
        woken = true;
        continue;
      }
      try {
        handler->on_ready(events[static_cast<std::size_t>(i)].events);
      } catch (const std::exception& e) {
        log_line(std::string("event loop handler failed: ") + e.what());
      } catch (...) {
        log_line("event loop handler failed: unknown exception");
      }
    }
    if (woken) run_tasks();
    run_due_timers();
    if (pass_end_) run_guarded(pass_end_);
    hand_over_after_pass();
  }
  running_loop = nullptr;
  // Dropped tasks are destroyed after the lock is released, and any post they make finds `ended_`
  // set.
  std::vector<Task> dropped;
  {
    const std::lock_guard lock(mutex_);
    ended_ = true;
    dropped.swap(tasks_);
  }
}

}  // namespace kelvane::io
