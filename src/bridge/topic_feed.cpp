/*
 * Builds DDS sample sinks that forward each alive sample's data to the shared router on the thread
 * that delivers it. Each sample is counted both in the bridge-wide output counter and in the
 * topic's own handle. Every sink shares one State, and close() clears its open flag to stop
 * further forwarding.
 */
#include "bridge/topic_feed.hpp"

#include <utility>
#include <variant>

namespace kelvane::bridge {

TopicFeed::TopicFeed(std::shared_ptr<SharedRouter> router, observability::BridgeMetrics metrics)
    : state_(std::make_shared<State>(std::move(router), std::move(metrics))) {}

dcps::SampleSink TopicFeed::sink_for(std::string topic, observability::CounterHandle taken) const {
  return [state = state_, topic = std::move(topic),
          taken = std::move(taken)](std::span<dcps::UserSample> samples) {
    for (const dcps::UserSample& sample : samples) {
      // The flag is checked before each sample, so a batch stops partway through once the feed is
      // closed, and its remaining samples are dropped.
      if (!state->open.load()) return;
      const auto* alive = std::get_if<dcps::AliveSample>(&sample);
      if (alive == nullptr) continue;
      state->metrics.dds_samples_out->inc();
      taken->inc();
      dispatch(*state->router, topic, alive->data);
    }
  };
}

void TopicFeed::close() const { state_->open.store(false); }

}  // namespace kelvane::bridge
