#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "common/shared_bytes.hpp"

namespace kelvane::bridge {

// One dispatched sample, shared by the queue items of all its subscribers: the topic
// name (shared with the router's entry of the topic), the payload, and the notify frame,
// rendered by the first subscriber's loop that sends it and then read by every other
// subscriber, whichever loop serves it.
class NotifyFrame {
 public:
  NotifyFrame(std::shared_ptr<const std::string> topic, SharedBytes payload)
      : topic_(std::move(topic)), payload_(std::move(payload)) {}

  [[nodiscard]] const std::string& topic() const { return *topic_; }
  // The same object for every sample of one router entry of the topic.
  [[nodiscard]] const std::shared_ptr<const std::string>& shared_topic() const { return topic_; }
  [[nodiscard]] const SharedBytes& payload() const { return payload_; }

  // The whole Text frame; the same bytes for every call, from any thread.
  [[nodiscard]] const SharedBytes& frame() const;

 private:
  void render() const;

  std::shared_ptr<const std::string> topic_;
  SharedBytes payload_;
  mutable std::mutex render_mutex_;
  mutable std::atomic<bool> rendered_{false};
  mutable SharedBytes frame_;  // written once under render_mutex_, read-only once rendered_
};

}  // namespace kelvane::bridge
