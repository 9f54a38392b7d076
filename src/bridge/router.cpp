/*
 * Keeps three maps, all guarded by the shared router's mutex: each topic's subscriber list and
 * shared name, each connection's own topic set, and each connection's outbound queue sender.
 * subscribe and unsubscribe change the first two together, so a topic entry exists only while it
 * has subscribers. dispatch walks a topic's subscribers and pushes one shared notify frame into
 * each registered queue; a queue that is gone or over budget is dropped. Wake-ups are collected
 * into a list while the lock is held, and the free functions deliver them only after the lock is
 * released.
 */
#include "bridge/router.hpp"

#include <algorithm>

namespace kelvane::bridge {

namespace {

// A wake is added to the list only when its arm() returns true; deliver() acts on the list later,
// outside the lock.
void arm(const std::shared_ptr<QueueWake>& wake, WakeList& wakes) {
  if (wake->arm()) wakes.push_back(wake);
}

}  // namespace

void Router::register_connection(ConnectionId id, QueueSender sender) {
  // insert_or_assign replaces the sender of a reused id but leaves its entries in topics_of_ and
  // subscriptions_ as they were.
  connections_.insert_or_assign(id, std::move(sender));
}

void Router::deregister_connection(ConnectionId id) {
  // The sender is dropped first. Subscriptions are then removed only through this id's own topic
  // set, so the cost follows the number of topics it holds, not the number of topics in the
  // router.
  connections_.erase(id);
  const auto own = topics_of_.find(id);
  if (own == topics_of_.end()) return;
  for (const std::string& topic : own->second) {
    const auto entry = subscriptions_.find(topic);
    if (entry == subscriptions_.end()) continue;
    // std::erase removes every occurrence of the id. An emptied topic loses its entry, so
    // topic_count() and later lookups see only topics that have subscribers.
    std::erase(entry->second.subscribers, id);
    if (entry->second.subscribers.empty()) subscriptions_.erase(entry);
  }
  topics_of_.erase(own);
}

SubscribeResult Router::subscribe(ConnectionId id, std::string_view topic) {
  // operator[] creates the id's set on its first subscription. The set's std::less<> comparator
  // lets the string_view be looked up without building a string.
  auto& own = topics_of_[id];
  if (own.contains(topic)) return SubscribeResult::AlreadySubscribed;
  // The limit is checked after the duplicate test, so resubscribing to a held topic at the limit
  // still answers AlreadySubscribed. Example: with 1024 topics held, a new 1025th topic is refused
  // and nothing changes.
  if (own.size() >= kMaxSubscriptionsPerConnection) return SubscribeResult::LimitReached;
  own.emplace(topic);
  auto it = subscriptions_.find(topic);
  if (it == subscriptions_.end()) {
    // A new topic entry makes one heap copy of the name, and every NotifyFrame dispatched to the
    // topic shares that copy.
    it =
        subscriptions_.emplace(std::string(topic), TopicEntry{std::make_shared<const std::string>(topic), {}})
            .first;
  }
  // The own-set test above keeps each id at most once in the list; the list keeps subscription
  // order.
  it->second.subscribers.push_back(id);
  return SubscribeResult::Subscribed;
}

void Router::unsubscribe(ConnectionId id, std::string_view topic) {
  const auto own = topics_of_.find(id);
  if (own == topics_of_.end()) return;
  const auto mine = own->second.find(topic);
  if (mine == own->second.end()) return;
  // The set is removed when it empties, so topics_of_ holds no ids with nothing subscribed.
  own->second.erase(mine);
  if (own->second.empty()) topics_of_.erase(own);
  if (auto it = subscriptions_.find(topic); it != subscriptions_.end()) {
    std::erase(it->second.subscribers, id);
    if (it->second.subscribers.empty()) subscriptions_.erase(it);
  }
}

std::size_t Router::dispatch(std::string_view topic, const SharedBytes& payload, WakeList& wakes) {
  const auto it = subscriptions_.find(topic);
  // A topic with no entry returns 0 without allocating. Otherwise, the single frame built below is
  // shared by every queue that takes it.
  if (it == subscriptions_.end()) return 0;
  std::size_t delivered = 0;
  const auto notify = std::make_shared<const NotifyFrame>(it->second.name, payload);
  // Iterating the list itself is safe: only connections_ changes below.
  for (const ConnectionId id : it->second.subscribers) {
    const auto conn = connections_.find(id);
    if (conn == connections_.end()) continue;
    QueueSender& queue = conn->second;
    // The connection's byte budget is charged the payload's size before the push. On refusal the
    // sender is erased here, so later samples reach the connections_.find test above and skip this
    // connection.
    if (!queue.budget->try_reserve(payload.size())) {
      // The connection learns of the overflow when woken and closes itself.
      arm(queue.wake, wakes);
      connections_.erase(conn);
      continue;
    }
    // A refused push also drops the sender but wakes no one. A sample counts toward delivered only
    // after a successful push.
    if (!queue.channel.push(OutboundItem{notify})) {
      connections_.erase(conn);
      continue;
    }
    arm(queue.wake, wakes);
    ++delivered;
  }
  return delivered;
}

void Router::broadcast_shutdown(WakeList& wakes) {
  // connections_ is an ordered map, which gives the ascending id order. A connection whose channel
  // refuses the Shutdown item is neither woken nor removed.
  for (const auto& [id, queue] : connections_) {
    if (queue.channel.push(OutboundItem::shutdown())) arm(queue.wake, wakes);
  }
}

const std::vector<ConnectionId>* Router::subscribers(std::string_view topic) const {
  const auto it = subscriptions_.find(topic);
  return it == subscriptions_.end() ? nullptr : &it->second.subscribers;
}

std::size_t dispatch(SharedRouter& shared, std::string_view topic, const SharedBytes& payload) {
  // Per thread, so that a thread dispatching sample after sample reuses its capacity.
  thread_local WakeList wakes;
  std::size_t delivered = 0;
  {
    const std::lock_guard lock(shared.mutex);
    delivered = shared.router.dispatch(topic, payload, wakes);
  }
  // deliver runs after the lock_guard's scope has ended. Clearing afterwards drops the list's
  // references to the wakes but keeps its thread_local capacity for the next sample.
  deliver(wakes);
  wakes.clear();
  return delivered;
}

void broadcast_shutdown(SharedRouter& shared) {
  // A local list is used here; it is delivered after the lock is released and freed on return.
  WakeList wakes;
  {
    const std::lock_guard lock(shared.mutex);
    shared.router.broadcast_shutdown(wakes);
  }
  deliver(wakes);
}

}  // namespace kelvane::bridge
