/*
 * Checks that a TopicFeed hands the alive samples of a batch to the connections subscribed to that
 * batch's topic, in batch order, and counts them both in the bridge-wide metric and in the counter
 * passed to sink_for. Once the feed is closed, a sink takes its batch but neither delivers nor
 * counts it. The router is shared with the feed, so a subscription registered before the feed is
 * built is the one the feed's sinks deliver to.
 */
#include "bridge/topic_feed.hpp"

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <vector>

#include "observability/registry.hpp"

namespace kelvane::bridge {
namespace {

// Copies the text's bytes into a SharedBytes, so the payload does not depend on the lifetime of
// the string_view.
SharedBytes bytes(std::string_view text) {
  return SharedBytes::copy_of(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// Pops until the channel is empty, so a later call sees only what arrived after this one.
std::vector<std::string> drained_payloads(QueueReceiver& rx) {
  std::vector<std::string> out;
  while (auto item = rx.channel.try_pop()) {
    const auto payload = item->sample->payload().span();
    out.emplace_back(payload.begin(), payload.end());
  }
  return out;
}

TEST(TopicFeed, AliveSamplesReachTheTopicsSubscribersInOrderUntilClosed) {
  auto router = std::make_shared<SharedRouter>();
  auto queue = make_connection_queue([] {});
  // Connection 1 subscribes to T only; nothing subscribes to U, so U's sample reaches no queue yet
  // is still counted.
  router->router.register_connection(1, std::move(queue.sender));
  ASSERT_EQ(router->router.subscribe(1, "T"), SubscribeResult::Subscribed);
  observability::Registry registry;
  const auto metrics = observability::BridgeMetrics::register_in(registry);
  const TopicFeed feed(router, metrics);
  const auto t = observability::TopicMetrics::register_in(registry, "T");
  const auto u = observability::TopicMetrics::register_in(registry, "U");
  const dcps::SampleSink sink = feed.sink_for("T", t.samples_out);
  const dcps::SampleSink other = feed.sink_for("U", u.samples_out);

  // The lifecycle sample sits between the two alive ones, so delivering one and two in order shows
  // that it is skipped without reordering the rest.
  std::array<dcps::UserSample, 3> batch{dcps::AliveSample{bytes("one"), {}, 0}, dcps::LifecycleSample{2, {}},
                                        dcps::AliveSample{bytes("two"), {}, 0}};
  sink(batch);
  std::array<dcps::UserSample, 1> elsewhere{dcps::AliveSample{bytes("not for T"), {}, 0}};
  other(elsewhere);
  EXPECT_EQ(drained_payloads(queue.receiver), (std::vector<std::string>{"one", "two"}))
      << "a disposal has nothing to show; another topic's sample goes to its own subscribers";
  // 3 is the two alive samples for T plus the one for U; the lifecycle sample is counted nowhere.
  EXPECT_EQ(metrics.dds_samples_out->get(), 3U);
  EXPECT_EQ(t.samples_out->get(), 2U);
  EXPECT_EQ(u.samples_out->get(), 1U);

  feed.close();
  std::array<dcps::UserSample, 1> late{dcps::AliveSample{bytes("late"), {}, 0}};
  // After close the sink still accepts the batch, but nothing is queued and the counters stay
  // where they were.
  sink(late);
  EXPECT_TRUE(drained_payloads(queue.receiver).empty());
  EXPECT_EQ(metrics.dds_samples_out->get(), 3U);
}

}  // namespace
}  // namespace kelvane::bridge
