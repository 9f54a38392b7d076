// Counts heap allocations on the path from a dispatched sample to its subscribers' queues
// and to the notify frame they share.
#include <gtest/gtest.h>

#include <array>
#include <string_view>
#include <vector>

#include "bridge/router.hpp"
#include "fixtures/allocation_counter.hpp"

namespace kelvane::bridge {
namespace {

// Longer than any short-string buffer, so a copy per delivery would show.
constexpr std::string_view kTopic = "plant/hall-7/sensors/temperature/celsius";

SharedBytes one_kib_payload() {
  std::array<std::uint8_t, 1024> bytes{};
  bytes.fill('a');
  return SharedBytes::copy_of(bytes);
}

// subscribers connections subscribed to kTopic, their queues kept by the caller.
std::vector<QueueReceiver> subscribe_all(Router& router, std::size_t subscribers) {
  std::vector<QueueReceiver> receivers;
  for (ConnectionId id = 1; id <= subscribers; ++id) {
    auto queue = make_connection_queue([] {});
    router.register_connection(id, std::move(queue.sender));
    EXPECT_EQ(router.subscribe(id, kTopic), SubscribeResult::Subscribed);
    receivers.push_back(std::move(queue.receiver));
  }
  return receivers;
}

TEST(Allocations, DispatchAllocatesOneSharedSampleWhateverTheNumberOfSubscribers) {
  const SharedBytes payload = one_kib_payload();
  for (const std::size_t subscribers : {1U, 10U, 500U}) {
    Router router;
    const auto receivers = subscribe_all(router, subscribers);
    WakeList wakes;
    wakes.reserve(subscribers);
    std::size_t delivered = 0;
    EXPECT_EQ(testing::allocations_of([&] { delivered = router.dispatch(kTopic, payload, wakes); }), 1U)
        << subscribers << " subscribers";
    EXPECT_EQ(delivered, subscribers);
    EXPECT_EQ(wakes.size(), subscribers);
  }
}

TEST(Allocations, LockedDispatchReusesItsWakeList) {
  SharedRouter shared;
  auto receivers = subscribe_all(shared.router, 50);
  const SharedBytes payload = one_kib_payload();
  const auto drain_all = [&] {
    for (QueueReceiver& receiver : receivers) {
      receiver.wake->disarm();  // as a connection does before draining, so the next sample wakes it
      while (receiver.channel.try_pop()) {
      }
    }
  };
  ASSERT_EQ(dispatch(shared, kTopic, payload), 50U);  // the first one sizes this thread's wake list
  drain_all();
  std::size_t delivered = 0;
  EXPECT_EQ(testing::allocations_of([&] { delivered = dispatch(shared, kTopic, payload); }), 1U);
  EXPECT_EQ(delivered, 50U);
}

TEST(Allocations, NotifyFrameIsRenderedOnceAndThenOnlyRead) {
  Router router;
  const auto receivers = subscribe_all(router, 2);
  WakeList wakes;
  ASSERT_EQ(router.dispatch(kTopic, one_kib_payload(), wakes), 2U);
  std::vector<std::shared_ptr<const NotifyFrame>> notifies;
  for (const QueueReceiver& receiver : receivers) {
    auto item = const_cast<QueueReceiver&>(receiver).channel.try_pop();
    ASSERT_TRUE(item);
    notifies.push_back(item->sample);
  }
  (void)notifies[0]->frame();  // the first render sizes this thread's scratch text
  const NotifyFrame fresh(notifies[0]->shared_topic(), notifies[0]->payload());
  // The encoded frame and the shared copy of it.
  EXPECT_EQ(testing::allocations_of([&] { (void)fresh.frame(); }), 2U);
  EXPECT_EQ(testing::allocations_of([&] { (void)notifies[1]->frame(); }), 0U);
}

}  // namespace
}  // namespace kelvane::bridge
