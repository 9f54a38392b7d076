/*
 * Exercises Router, which maps topics to subscribed connection ids and puts samples into each
 * connection's bounded queue. A test registers a queue made by make_connection_queue, keeps its
 * QueueReceiver, subscribes and dispatches. dispatch only collects wake-ups in a WakeList, which
 * deliver runs afterwards. Every subscriber receives the same NotifyFrame. A connection's wake
 * fires once per burst and must be disarmed before draining to fire again. QueueBudget bounds each
 * queue by bytes and messages; once over the bound, the budget stays overflowed and the router
 * drops that registration.
 */
#include "bridge/router.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace kelvane::bridge {
namespace {

using namespace std::chrono_literals;
using Status = Mpsc<OutboundItem>::PopStatus;

SharedBytes bytes(std::string_view text) {
  // Copies the text's bytes into a new SharedBytes, so the text need not outlive it.
  return SharedBytes::copy_of(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// Takes every queued message without waiting.
std::vector<OutboundItem> drain(QueueReceiver& rx) {
  // try_pop returns nothing once the queue is empty, which ends the loop.
  std::vector<OutboundItem> out;
  while (auto msg = rx.channel.try_pop()) out.push_back(std::move(*msg));
  return out;
}

// A registered connection whose wake-ups are counted instead of reaching a loop.
struct Connection {
  // The counter is shared with the wake callback, so the count stays readable after the sender has
  // moved into the router.
  std::shared_ptr<std::atomic<int>> wakes = std::make_shared<std::atomic<int>>(0);
  QueueReceiver rx;
  // rx is built by a lambda run in place so registration happens while rx is initialised. wakes is
  // declared before rx and is therefore ready when the lambda captures it.
  explicit Connection(Router& router, ConnectionId id, std::size_t max_bytes = kMaxQueuedBytes,
                      std::size_t max_messages = kMaxQueuedMessages)
      : rx([&] {
          auto queue = make_connection_queue([counter = wakes] { ++*counter; }, max_bytes, max_messages);
          router.register_connection(id, std::move(queue.sender));
          return std::move(queue.receiver);
        }()) {}
};

// Dispatches and delivers the wake-ups, as the locked helper does.
std::size_t dispatch(Router& router, std::string_view topic, const SharedBytes& payload) {
  // Uses a fresh WakeList each call and delivers only after dispatch returns.
  WakeList wakes;
  const std::size_t delivered = router.dispatch(topic, payload, wakes);
  deliver(wakes);
  return delivered;
}

TEST(Router, DispatchReachesEachSubscriberOnceSharingThePayload) {
  Router router;
  Connection a(router, 1), b(router, 2), c(router, 3);
  EXPECT_EQ(router.subscribe(1, "T"), SubscribeResult::Subscribed);
  EXPECT_EQ(router.subscribe(2, "T"), SubscribeResult::Subscribed);
  EXPECT_EQ(router.subscribe(2, "T"),
            SubscribeResult::AlreadySubscribed);  // a second subscribe does not duplicate
  router.subscribe(3, "U");

  const SharedBytes payload = bytes("sample");
  // Two deliveries: connection 3 holds only U, and the repeated subscribe by 2 added nothing.
  EXPECT_EQ(dispatch(router, "T", payload), 2u);
  std::vector<std::shared_ptr<const NotifyFrame>> notifies;
  for (auto* conn : {&a, &b}) {
    auto msgs = drain(conn->rx);
    ASSERT_EQ(msgs.size(), 1u);
    notifies.push_back(msgs[0].sample);
  }
  ASSERT_NE(notifies[0], nullptr);
  EXPECT_EQ(notifies[0], notifies[1]) << "one shared sample for every subscriber";
  EXPECT_EQ(notifies[0]->topic(), "T");
  EXPECT_EQ(notifies[0]->payload().data(), payload.data()) << "payload buffer must be shared, not copied";
  EXPECT_EQ(notifies[0]->payload().size(), payload.size());
  // Equal data pointers show the encoded frame is cached on the shared NotifyFrame.
  EXPECT_EQ(notifies[1]->frame().data(), notifies[0]->frame().data()) << "the notify is rendered once";
  const std::string frame(notifies[0]->frame().span().begin(), notifies[0]->frame().span().end());
  // 0x81 is a final unmasked Text frame, and 0x2B is 43, the length of the JSON that follows.
  EXPECT_EQ(frame,
            "\x81\x2B"
            R"({"op":"notify","topic":"T","data":"sample"})");
  EXPECT_TRUE(drain(c.rx).empty());
  EXPECT_EQ(dispatch(router, "nobody", payload), 0u);
  // A topic nobody ever subscribed to has no entry; subscribers returns nullptr.
  EXPECT_EQ(router.subscribers("nobody"), nullptr);
}

TEST(Router, OneWakeUpPerBurstUntilTheConnectionDrains) {
  Router router;
  Connection a(router, 1);
  router.subscribe(1, "T");
  for (int i = 0; i < 5; ++i) EXPECT_EQ(dispatch(router, "T", bytes("x")), 1u);
  // Five dispatches give one wake, because the wake stays fired until the connection disarms it.
  EXPECT_EQ(a.wakes->load(), 1);
  a.rx.wake->disarm();  // what the connection does before draining
  EXPECT_EQ(drain(a.rx).size(), 5u);
  EXPECT_EQ(dispatch(router, "T", bytes("x")), 1u);
  EXPECT_EQ(a.wakes->load(), 2);
}

// Unsubscribing from an absent topic does nothing, and removing the last subscriber deletes the
// topic's entry.
TEST(Router, TopicWithoutSubscribersLosesItsEntry) {
  Router router;
  Connection a(router, 1), b(router, 2);
  router.unsubscribe(1, "T");  // no entry: nothing happens
  EXPECT_EQ(router.subscribers("T"), nullptr);
  router.subscribe(1, "T");
  router.subscribe(2, "T");
  router.unsubscribe(1, "T");
  EXPECT_EQ(*router.subscribers("T"), std::vector<ConnectionId>{2});
  router.unsubscribe(2, "T");
  EXPECT_EQ(router.subscribers("T"), nullptr);
  EXPECT_EQ(router.topic_count(), 0u);
  EXPECT_EQ(dispatch(router, "T", bytes("x")), 0u);
}

TEST(Router, DeregisterDisconnectsQueueAndDropsSubscriptions) {
  Router router;
  Connection a(router, 1), b(router, 2);
  router.subscribe(1, "T");
  router.subscribe(2, "T");
  router.subscribe(1, "U");
  // Deregistering removes the id from every topic, deletes U's entry since 1 was its only
  // subscriber, and closes the queue.
  router.deregister_connection(1);
  EXPECT_FALSE(router.is_registered(1));
  EXPECT_EQ(*router.subscribers("T"), std::vector<ConnectionId>{2});
  EXPECT_EQ(router.subscribers("U"), nullptr);
  EXPECT_EQ(router.topic_count(), 1u);
  EXPECT_EQ(a.rx.channel.pop_for(0ms).status, Status::Disconnected);
  EXPECT_EQ(dispatch(router, "T", bytes("x")), 1u);
}

// The cap counts distinct topics per connection. A refused subscribe creates no entry, and a
// repeat subscribe still answers AlreadySubscribed at the cap.
TEST(Router, SubscriptionsPerConnectionAreCapped) {
  Router router;
  Connection a(router, 1), b(router, 2);
  for (std::size_t i = 0; i < kMaxSubscriptionsPerConnection; ++i) {
    std::string topic = "t";
    topic += std::to_string(i);  // "t" + to_string trips GCC 12's -Wrestrict at -O3
    ASSERT_EQ(router.subscribe(1, topic), SubscribeResult::Subscribed);
  }
  EXPECT_EQ(router.subscribe(1, "one-more"), SubscribeResult::LimitReached);
  EXPECT_EQ(router.subscribers("one-more"), nullptr) << "a refused topic leaves no entry";
  EXPECT_EQ(router.subscribe(1, "t0"), SubscribeResult::AlreadySubscribed);
  EXPECT_EQ(router.subscribe(2, "one-more"), SubscribeResult::Subscribed) << "the cap is per connection";
  router.unsubscribe(1, "t0");
  EXPECT_EQ(router.subscribe(1, "one-more"), SubscribeResult::Subscribed) << "a freed slot can be used again";
  router.deregister_connection(1);
  // Only "one-more", held by connection 2, is left once connection 1 is gone.
  EXPECT_EQ(router.topic_count(), 1u);
}

TEST(Router, ReRegisterReplacesTheOldQueue) {
  Router router;
  Connection first(router, 1);
  Connection second(router, 1);
  router.subscribe(1, "T");
  // Registering id 1 again replaces the sender, so the first receiver sees its queue disconnected.
  EXPECT_EQ(first.rx.channel.pop_for(0ms).status, Status::Disconnected);
  EXPECT_EQ(dispatch(router, "T", bytes("x")), 1u);
  EXPECT_EQ(drain(second.rx).size(), 1u);
}

TEST(Router, GoneReceiverIsRemovedOnNextDispatch) {
  Router router;
  Connection kept(router, 2);
  {
    Connection gone(router, 1);
    router.subscribe(1, "T");
    router.subscribe(2, "T");
  }  // the connection ended: its receiving end is dropped
  // The dropped receiver is found during dispatch and its registration removed, so only 2 counts.
  EXPECT_EQ(dispatch(router, "T", bytes("x")), 1u);
  EXPECT_FALSE(router.is_registered(1));
  // The id stays subscribed until the connection deregisters.
  EXPECT_EQ(*router.subscribers("T"), (std::vector<ConnectionId>{1, 2}));
  router.deregister_connection(1);
  EXPECT_EQ(*router.subscribers("T"), (std::vector<ConnectionId>{2}));
}

// Shutdown goes to every registered connection whatever it subscribed to, with one wake each.
TEST(Router, BroadcastShutdownReachesEveryConnectionIncludingUnsubscribed) {
  Router router;
  Connection a(router, 1), b(router, 2);
  router.subscribe(1, "T");
  WakeList wakes;
  router.broadcast_shutdown(wakes);
  EXPECT_EQ(wakes.size(), 2u);
  deliver(wakes);
  for (auto* conn : {&a, &b}) {
    EXPECT_EQ(conn->wakes->load(), 1);
    auto msgs = drain(conn->rx);
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_TRUE(msgs[0].is_shutdown());
  }
}

TEST(Router, SlowConsumerOverflowsItsOwnQueueOnly) {
  const struct {
    std::size_t max_bytes;
    std::size_t max_messages;
    std::size_t accepted;  // samples of 10 bytes queued before the bound
  } cases[] = {{1000, 3, 3}, {25, 100, 2}, {10, 1, 1}};
  for (const auto& c : cases) {
    Router router;
    Connection slow(router, 1, c.max_bytes, c.max_messages);
    Connection fast(router, 2);
    router.subscribe(1, "T");
    router.subscribe(2, "T");
    const SharedBytes payload = bytes("0123456789");
    for (std::size_t i = 0; i < c.accepted; ++i) EXPECT_EQ(dispatch(router, "T", payload), 2u);
    EXPECT_FALSE(slow.rx.budget->overflowed());
    // Disarming lets the overflow's wake show as a second one.
    slow.rx.wake->disarm();
    EXPECT_EQ(dispatch(router, "T", payload), 1u);  // one over the bound
    EXPECT_TRUE(slow.rx.budget->overflowed());
    EXPECT_EQ(slow.wakes->load(), 2) << "the overflowing connection is woken to close itself";
    EXPECT_FALSE(router.is_registered(1));
    // The slow connection is no longer registered, so only fast receives this sample.
    EXPECT_EQ(dispatch(router, "T", payload), 1u);
    EXPECT_EQ(drain(slow.rx).size(), c.accepted);
    // The fast queue holds the accepted samples, the one that overflowed slow, and this last one.
    EXPECT_EQ(drain(fast.rx).size(), c.accepted + 2);
    EXPECT_FALSE(fast.rx.budget->overflowed());
  }
}

TEST(QueueBudget, ReleasingMakesRoomAgain) {
  // The budget allows 20 bytes and 2 messages. Two 10-byte reserves fill both, and a release frees
  // one of each.
  QueueBudget budget(20, 2);
  EXPECT_TRUE(budget.try_reserve(10));
  EXPECT_TRUE(budget.try_reserve(10));
  budget.release(10);
  EXPECT_TRUE(budget.try_reserve(10));
  EXPECT_FALSE(budget.overflowed());
  // Two messages are queued again, so even one byte is refused, and the budget is marked
  // overflowed for good.
  EXPECT_FALSE(budget.try_reserve(1));
  EXPECT_TRUE(budget.overflowed());
  budget.release(10);
  EXPECT_FALSE(budget.try_reserve(1)) << "an overflowed queue stays overflowed";
}

}  // namespace
}  // namespace kelvane::bridge
