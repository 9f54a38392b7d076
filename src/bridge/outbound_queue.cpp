/*
 * Checks a connection's queue budget and builds its queue: one MPSC channel whose two ends share a
 * single budget and wake-up object, so the router's reservations and the connection's releases
 * count against the same limits.
 */
#include "bridge/outbound_queue.hpp"

namespace kelvane::bridge {

bool QueueBudget::try_reserve(std::size_t bytes) {
  if (overflowed_.load()) return false;
  // Counts are raised before they are checked, so concurrent reservations each see the others; a
  // refused one takes back its own share before it marks the overflow.
  const std::size_t queued_messages = messages_.fetch_add(1) + 1;
  const std::size_t queued_bytes = bytes_.fetch_add(bytes) + bytes;
  if (queued_messages > max_messages_ || queued_bytes > max_bytes_) {
    messages_.fetch_sub(1);
    bytes_.fetch_sub(bytes);
    overflowed_.store(true);
    return false;
  }
  return true;
}

void QueueBudget::release(std::size_t bytes) {
  messages_.fetch_sub(1);
  bytes_.fetch_sub(bytes);
}

ConnectionQueue make_connection_queue(std::function<void()> wake, std::size_t max_bytes,
                                      std::size_t max_messages) {
  auto [tx, rx] = Mpsc<OutboundItem>::channel();
  auto budget = std::make_shared<QueueBudget>(max_bytes, max_messages);
  auto waker = std::make_shared<QueueWake>(std::move(wake));
  return ConnectionQueue{QueueSender{std::move(tx), budget, waker},
                         QueueReceiver{std::move(rx), budget, waker}};
}

}  // namespace kelvane::bridge
