/*
 * Drives daemon start-up and shutdown against real loopback sockets and real signals.
 * bind_listener returns a listening socket and the port it was actually given, and
 * wake_by_connecting can release a thread blocked in accept on it. start combines these with the
 * WebSocket event loops, an optional admin listener, a metrics registry, shared shutdown and ready
 * flags, and a signal-watcher thread. shutdown must join all of them and may be called again
 * safely. Signal tests block the watched signals before a watcher is installed and then aim
 * signals at that thread.
 */
#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

#include "config/daemon_config.hpp"
#include "daemon/listener.hpp"
#include "daemon/server.hpp"
#include "daemon/signals.hpp"

namespace kelvane::daemon {
namespace {

using namespace std::chrono_literals;

// Port 0 lets the system choose a free port, so tests do not collide over a fixed one.
config::DaemonConfig loopback_config() {
  config::DaemonConfig config = config::default_for_dev();
  config.listen = "127.0.0.1:0";
  return config;
}

// Waits (bounded, so a broken build fails instead of hanging) until flag is set.
bool eventually_set(const SharedFlag& flag) {
  // The flag is polled every millisecond for at most ten seconds.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!flag->load()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// The reported address carries the real port, not 0, and the socket is already listening. Binding
// that same address again fails with the address-in-use bind error, and an address with no port is
// also a bind error.
TEST(BindListener, BindsTheActualAddressAndReportsAddressInUse) {
  auto first = bind_listener("127.0.0.1:0");
  ASSERT_TRUE(first) << first.error().line();
  ASSERT_TRUE(first->socket.valid());
  EXPECT_TRUE(first->address.starts_with("127.0.0.1:"));
  EXPECT_NE(first->address, "127.0.0.1:0");

  int accepting = 0;
  socklen_t length = sizeof accepting;
  ASSERT_EQ(::getsockopt(first->socket.get(), SOL_SOCKET, SO_ACCEPTCONN, &accepting, &length), 0);
  EXPECT_EQ(accepting, 1);

  const auto second = bind_listener(first->address);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), ServerError::bind("Address already in use (os error 98)"));

  const auto no_port = bind_listener("localhost");
  ASSERT_FALSE(no_port);
  EXPECT_EQ(no_port.error().kind, ServerError::Kind::Bind);
}

TEST(BindListener, WakeByConnectingEndsABlockedAccept) {
  auto bound = bind_listener("127.0.0.1:0");
  ASSERT_TRUE(bound);
  std::atomic<int> accepted{-1};
  // accept blocks this thread until the wake-up connection arrives, so joining it proves that the
  // connection happened.
  std::thread acceptor([&] { accepted = ::accept(bound->socket.get(), nullptr, nullptr); });
  wake_by_connecting(bound->address, kWakeConnectTimeout);
  acceptor.join();
  EXPECT_GE(accepted.load(), 0);
  ::close(accepted);
  // Text that is not a numeric address is ignored.
  wake_by_connecting("localhost:1", kWakeConnectTimeout);
  wake_by_connecting("", kWakeConnectTimeout);
}

// With metrics disabled in the development defaults, no admin listener starts. The registry holds
// nine series in total, counters and gauges together, and incrementing a counter does not add one.
TEST(Start, BindsCreatesFlagsAndMetrics) {
  auto handle = start(loopback_config());
  ASSERT_TRUE(handle) << handle.error().line();
  EXPECT_TRUE(handle->bound_address.starts_with("127.0.0.1:"));
  ASSERT_TRUE(handle->ws_server);
  EXPECT_GE(handle->ws_server->loop_count(), 1u);
  EXPECT_FALSE(handle->admin);  // metrics are off in the development defaults
  EXPECT_FALSE(handle->shutdown_flag->load());
  EXPECT_TRUE(handle->ready_flag->load());
  ASSERT_TRUE(handle->signal_watcher);
  EXPECT_TRUE(handle->signal_watcher->joinable());
  ASSERT_NE(handle->registry, nullptr);
  handle->metrics.frames_in->inc();
  const auto snapshot = handle->registry->snapshot();
  EXPECT_EQ(snapshot.counters.size() + snapshot.gauges.size(), 9u);
}

// While the first daemon still holds the port, a second start on it fails with the bind error and
// exit status 2.
TEST(Start, BindFailuresAreBindErrors) {
  auto running = start(loopback_config());
  ASSERT_TRUE(running);
  config::DaemonConfig same = loopback_config();
  same.listen = running->bound_address;
  const auto clash = start(same);
  ASSERT_FALSE(clash);
  EXPECT_EQ(clash.error().line(), "bind error: Address already in use (os error 98)");
  EXPECT_EQ(clash.error().exit_status(), 2);
}

// Setting only metrics_address is enough to start the admin listener here, with metrics_enabled
// still false. After shutdown, both flags are flipped and every thread owner is empty.
TEST(Start, ShutdownWakesAndJoinsEveryThreadOnceAndIsIdempotent) {
  config::DaemonConfig config = loopback_config();
  config.metrics_address = "127.0.0.1:0";
  auto handle = start(config);
  ASSERT_TRUE(handle);
  ASSERT_TRUE(handle->admin);
  ASSERT_TRUE(handle->admin_address);

  handle->shutdown();
  EXPECT_TRUE(handle->shutdown_flag->load());
  EXPECT_FALSE(handle->ready_flag->load());
  EXPECT_FALSE(handle->ws_server);  // the event loops and the blocked admin thread were joined
  EXPECT_FALSE(handle->admin);
  EXPECT_FALSE(handle->signal_watcher);

  handle->shutdown();  // nothing left to join; must not block or fail
  EXPECT_FALSE(handle->ws_server);
}

// Moving the handle out must leave the owner's daemon running. If the moved-from handle's
// destructor shut it down, these flags would be flipped.
TEST(Start, MovedFromHandleDoesNothingOnDestruction) {
  std::optional<DaemonHandle> owner;
  {
    auto started = start(loopback_config());
    ASSERT_TRUE(started);
    owner.emplace(std::move(*started));
  }  // the moved-from handle is destroyed here
  EXPECT_FALSE(owner->shutdown_flag->load());
  EXPECT_TRUE(owner->ready_flag->load());
  EXPECT_TRUE(owner->ws_server);
}

// Signals are blocked before the watcher is installed, so its thread inherits the blocked mask.
// pthread_kill then delivers each signal to that thread. SIGHUP raises only the reload flag.
TEST(SignalWatcher, HangupRaisesReloadTerminateRaisesShutdownAndEnds) {
  block_watched_signals();
  const SharedFlag shutdown = make_flag(false);
  const SharedFlag reload = make_flag(false);
  auto watcher = install_signal_watcher(shutdown, reload);
  ASSERT_TRUE(watcher) << watcher.error();

  ASSERT_EQ(::pthread_kill(watcher->native_handle(), SIGHUP), 0);
  ASSERT_TRUE(eventually_set(reload));
  EXPECT_FALSE(shutdown->load());

  // Named before it first waited, so certainly by now.
  char name[16] = {};
  ASSERT_EQ(::pthread_getname_np(watcher->native_handle(), name, sizeof name), 0);
  EXPECT_STREQ(name, "kelvane-ws-sign");  // the 15-byte cut of "kelvane-ws-signals"

  // Clearing reload first lets the final check show that SIGINT sets only the shutdown flag.
  // wait_for_flag has no deadline, unlike eventually_set.
  reload->store(false);
  ASSERT_EQ(::pthread_kill(watcher->native_handle(), SIGINT), 0);
  wait_for_flag(shutdown);
  watcher->join();  // the watcher ends after SIGINT
  EXPECT_FALSE(reload->load());
}

// Stopping a watcher raises the shutdown flag and joins the thread. A second stop on a thread that
// is no longer joinable must return at once.
TEST(SignalWatcher, StopEndsAWaitingWatcher) {
  block_watched_signals();
  const SharedFlag shutdown = make_flag(false);
  auto watcher = install_signal_watcher(shutdown, make_flag(false));
  ASSERT_TRUE(watcher);
  stop_signal_watcher(*watcher);
  EXPECT_FALSE(watcher->joinable());
  EXPECT_TRUE(shutdown->load());
  stop_signal_watcher(*watcher);  // already joined: nothing to do
}

}  // namespace
}  // namespace kelvane::daemon
