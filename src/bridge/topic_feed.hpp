#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "bridge/router.hpp"
#include "dcps/runtime.hpp"
#include "observability/bridge_metrics.hpp"

namespace kelvane::bridge {

// Carries the alive samples of the DDS readers to the router on the thread that delivers
// them: the runtime's receive thread, or a connection's loop for the bridge's own writes.
// A thread of its own in between would cost a wake-up on every sample's way to the
// clients. Disposals and unregistrations have no data to show and are dropped.
class TopicFeed {
 public:
  TopicFeed(std::shared_ptr<SharedRouter> router, observability::BridgeMetrics metrics);

  // The sink of the reader of `topic`; `taken` counts its alive samples.
  [[nodiscard]] dcps::SampleSink sink_for(std::string topic, observability::CounterHandle taken) const;

  // Samples delivered after this are dropped; one being dispatched finishes. Idempotent.
  void close() const;

 private:
  struct State {
    std::shared_ptr<SharedRouter> router;
    observability::BridgeMetrics metrics;
    std::atomic<bool> open{true};
  };
  std::shared_ptr<State> state_;
};

}  // namespace kelvane::bridge
