#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

#include "bridge/notify_frame.hpp"
#include "common/mpsc.hpp"
#include "common/shared_bytes.hpp"

namespace kelvane::bridge {

// One item of a connection's outbound queue: a sample, or the notice that the server is
// shutting down.
struct OutboundItem {
  // Topic, payload and notify frame, shared by every subscriber of the sample and never
  // copied per delivery; none in the shutdown notice.
  std::shared_ptr<const NotifyFrame> sample;

  [[nodiscard]] static OutboundItem shutdown() { return {}; }
  [[nodiscard]] bool is_shutdown() const { return sample == nullptr; }
};

// Defaults for how much a connection that does not keep up may have queued.
inline constexpr std::size_t kMaxQueuedBytes = std::size_t{64} << 20;
inline constexpr std::size_t kMaxQueuedMessages = 65536;

// Counts the samples queued for one connection. The router reserves before queueing,
// the connection releases after taking a sample out; the first reservation beyond a
// limit marks the queue as overflowed for good.
class QueueBudget {
 public:
  QueueBudget(std::size_t max_bytes, std::size_t max_messages)
      : max_bytes_(max_bytes), max_messages_(max_messages) {}

  // False (and overflowed from then on) when the sample does not fit.
  [[nodiscard]] bool try_reserve(std::size_t bytes);
  void release(std::size_t bytes);
  [[nodiscard]] bool overflowed() const { return overflowed_.load(); }

 private:
  const std::size_t max_bytes_;
  const std::size_t max_messages_;
  std::atomic<std::size_t> bytes_{0};
  std::atomic<std::size_t> messages_{0};
  std::atomic<bool> overflowed_{false};
};

// Tells a connection's event loop that its queue has something new. Only the first
// arm() after the connection last drained its queue asks for a wake-up, so a burst of
// samples costs one hand-over to the loop, not one per sample.
class QueueWake {
 public:
  explicit QueueWake(std::function<void()> wake) : wake_(std::move(wake)) {}

  // True when the caller must call wake() (outside any lock it holds).
  [[nodiscard]] bool arm() { return !armed_.exchange(true); }
  void wake() const { wake_(); }
  // Called by the connection before it drains its queue.
  void disarm() { armed_.store(false); }

 private:
  std::function<void()> wake_;
  std::atomic<bool> armed_{false};
};

// Wake-ups collected under the router lock, to be delivered after it is released.
using WakeList = std::vector<std::shared_ptr<QueueWake>>;

inline void deliver(const WakeList& wakes) {
  for (const auto& wake : wakes) wake->wake();
}

// The router's end of a connection queue.
struct QueueSender {
  Mpsc<OutboundItem>::Sender channel;
  std::shared_ptr<QueueBudget> budget;
  std::shared_ptr<QueueWake> wake;
};

// The connection's end of its queue.
struct QueueReceiver {
  Mpsc<OutboundItem>::Receiver channel;
  std::shared_ptr<QueueBudget> budget;
  std::shared_ptr<QueueWake> wake;
};

struct ConnectionQueue {
  QueueSender sender;
  QueueReceiver receiver;
};

[[nodiscard]] ConnectionQueue make_connection_queue(std::function<void()> wake,
                                                    std::size_t max_bytes = kMaxQueuedBytes,
                                                    std::size_t max_messages = kMaxQueuedMessages);

}  // namespace kelvane::bridge
