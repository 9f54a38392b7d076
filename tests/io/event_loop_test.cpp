#include "io/event_loop.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <thread>
#include <vector>

#include "io/loop_group.hpp"

namespace kelvane::io {
namespace {

using namespace std::chrono_literals;

struct Recorder final : IoHandler {
  std::vector<std::uint32_t> events;
  std::function<void()> then;
  void on_ready(std::uint32_t e) override {
    events.push_back(e);
    if (then) then();
  }
};

// One end of a socket pair watched by the loop: it records "readable" once, then stops
// watching.
struct ReadableOnce {
  ReadableOnce(EventLoop& loop, std::vector<std::string>& order) {
    int sockets[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sockets), 0);
    watched = UniqueFd(sockets[0]);
    other = UniqueFd(sockets[1]);
    recorder.then = [&loop, &order, fd = watched.get()] {
      order.push_back("readable");
      loop.remove(fd);
    };
    EXPECT_TRUE(loop.add(watched.get(), EPOLLIN, &recorder));
  }
  void make_readable() const { EXPECT_EQ(::send(other.get(), "x", 1, 0), 1); }

  UniqueFd watched, other;
  Recorder recorder;
};

TEST(EventLoop, RunsPostedTasksTimersInOrderAndReadyHandlers) {
  auto loop = EventLoop::create().value();
  std::vector<std::string> order;
  ReadableOnce readable(*loop, order);

  const auto now = Clock::now();
  loop->add_timer(now + 40ms, [&] {
    order.push_back("late");
    loop->stop();
  });
  const TimerId cancelled = loop->add_timer(now + 10ms, [&] { order.push_back("cancelled"); });
  loop->add_timer(now + 20ms, [&] { order.push_back("early"); });
  loop->cancel_timer(cancelled);

  std::thread other([&] {
    loop->post([&] { order.push_back("posted"); });
    readable.make_readable();
  });
  other.join();
  loop->run();
  EXPECT_EQ(order, (std::vector<std::string>{"readable", "posted", "early", "late"}));
  ASSERT_EQ(readable.recorder.events.size(), 1u);
  EXPECT_NE(readable.recorder.events[0] & EPOLLIN, 0u);

  bool ran = false;
  loop->post([&] { ran = true; });  // the loop has ended: dropped
  EXPECT_FALSE(ran);
}

// What handlers batch during a pass is finished once, after everything the pass served.
TEST(EventLoop, PassEndRunsAfterTheHandlersAndTasksOfItsPass) {
  auto loop = EventLoop::create().value();
  std::vector<std::string> order;
  ReadableOnce readable(*loop, order);
  readable.make_readable();
  loop->post([&] { order.push_back("posted"); });
  loop->at_pass_end([&] {
    order.push_back("pass end");
    loop->stop();
  });
  loop->run();
  EXPECT_EQ(order, (std::vector<std::string>{"readable", "posted", "pass end"}));
}

// Tasks a pass hands to another loop reach it together once the pass has ended; from a
// thread that runs no loop they go at once.
TEST(EventLoop, TasksForAnotherLoopLeaveWhenThePassEnds) {
  auto here = EventLoop::create().value();
  auto there = EventLoop::create().value();
  std::thread there_thread([&] { there->run(); });
  std::atomic<int> ran{0};
  const auto wait_for_ran = [&](int expected) {
    for (int i = 0; i < 500 && ran.load() != expected; ++i) std::this_thread::sleep_for(2ms);
    return ran.load();
  };
  int ran_during_pass = -1;
  here->post([&] {
    for (int i = 0; i < 3; ++i) EventLoop::post_after_pass(there, [&] { ++ran; });
    std::this_thread::sleep_for(50ms);  // time for the other loop to run a task posted at once
    ran_during_pass = ran.load();
  });
  here->at_pass_end([&] { here->stop(); });
  here->run();
  EXPECT_EQ(ran_during_pass, 0);
  EXPECT_EQ(wait_for_ran(3), 3);

  EventLoop::post_after_pass(there, [&] { ++ran; });
  EXPECT_EQ(wait_for_ran(4), 4);
  there->stop();
  there_thread.join();
}

TEST(LoopGroup, NamesItsThreadsAndJoinsThemWhenStopped) {
  auto group = LoopGroup::start(3, "kelvane-test-").value();
  ASSERT_EQ(group.size(), 3u);
  std::atomic<int> seen{0};
  for (std::size_t i = 0; i < group.size(); ++i) {
    group.loop(i)->post([&, i, loop = group.loop(i)] {
      char name[16] = {};
      pthread_getname_np(pthread_self(), name, sizeof name);
      if (std::string(name) == "kelvane-test-" + std::to_string(i)) ++seen;
      loop->stop();
    });
  }
  group.join();
  EXPECT_EQ(seen.load(), 3);
}

}  // namespace
}  // namespace kelvane::io
