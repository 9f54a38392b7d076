#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/outbound_queue.hpp"
#include "common/shared_bytes.hpp"

namespace kelvane::bridge {

using ConnectionId = std::uint64_t;

// Topics one connection may be subscribed to at once: each costs router memory, and
// the topic names are the client's choice.
inline constexpr std::size_t kMaxSubscriptionsPerConnection = 1024;

enum class SubscribeResult { Subscribed, AlreadySubscribed, LimitReached };

// Subscriptions per topic and the outbound queue of every open connection. Every
// operation expects the caller to hold the mutex of the shared router (SharedRouter);
// none of them blocks on a client. Wake-ups of connection loops are collected into a
// WakeList for the caller to deliver once it has released the lock.
class Router {
 public:
  // Replaces any earlier entry of the same id.
  void register_connection(ConnectionId id, QueueSender sender);
  // Drops the queue (disconnecting it) and every subscription of the id.
  void deregister_connection(ConnectionId id);
  // Refuses a topic beyond kMaxSubscriptionsPerConnection.
  SubscribeResult subscribe(ConnectionId id, std::string_view topic);
  // A topic left without subscribers loses its entry.
  void unsubscribe(ConnectionId id, std::string_view topic);

  // Queues the sample to every subscriber and returns how many queues took it: one
  // shared NotifyFrame for all of them, so a delivery allocates nothing of its own. A
  // queue whose connection is gone, or whose connection let too much pile up, is
  // removed from the connections (the latter is woken to learn of it).
  std::size_t dispatch(std::string_view topic, const SharedBytes& payload, WakeList& wakes);

  // Queues Shutdown to every registered connection, in ascending id order.
  void broadcast_shutdown(WakeList& wakes);

  [[nodiscard]] bool is_registered(ConnectionId id) const { return connections_.contains(id); }
  [[nodiscard]] const std::vector<ConnectionId>* subscribers(std::string_view topic) const;
  [[nodiscard]] std::size_t topic_count() const { return subscriptions_.size(); }

 private:
  struct TopicEntry {
    std::shared_ptr<const std::string> name;  // shared by every sample dispatched to the topic
    std::vector<ConnectionId> subscribers;
  };

  std::map<std::string, TopicEntry, std::less<>> subscriptions_;
  // Each connection's own topics, so that leaving touches only those.
  std::map<ConnectionId, std::set<std::string, std::less<>>> topics_of_;
  std::map<ConnectionId, QueueSender> connections_;
};

// The one router of a server and the mutex that guards it.
struct SharedRouter {
  std::mutex mutex;
  Router router;  // guarded by mutex
};

// Locks the router, dispatches, unlocks and then wakes the loops of the receivers.
std::size_t dispatch(SharedRouter& shared, std::string_view topic, const SharedBytes& payload);
void broadcast_shutdown(SharedRouter& shared);

}  // namespace kelvane::bridge
