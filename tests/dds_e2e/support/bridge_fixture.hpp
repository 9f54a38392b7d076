#pragma once

// The daemon binary between WebSocket clients and real DDS applications: kelvane-dds-demo
// on Cyclone DDS and the Fast DDS interop peer. Each test runs one daemon in a DDS domain
// of its own (tests may run side by side in one network namespace); the daemon and every
// peer are killed and reaped when the test ends, whatever happened.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/ws_client.hpp"
#include "e2e/support/daemon_process.hpp"
#include "peer_process.hpp"

namespace kelvane::dds_e2e {

using namespace std::chrono_literals;
using interop::PeerProcess;
using wstest::WsClient;

// Generous bounds that only keep a broken exchange from hanging the test: discovery may
// wait for a participant announcement period (5 s) when the first one is missed.
inline constexpr std::chrono::milliseconds kPeerStart = 10s;
inline constexpr std::chrono::milliseconds kDelivery = 60s;
inline constexpr std::chrono::milliseconds kProbeInterval = 200ms;

// The DDS type name of every bridged topic here, and kelvane-dds-demo's default.
inline constexpr std::string_view kType = "kelvane::Json";

struct BridgedTopic {
  std::string name;
  std::string direction = "bidir";
  std::string ws_path{};
  bool transient_local = false;
};

[[nodiscard]] std::string notify_text(std::string_view topic, std::string_view rendered);
[[nodiscard]] std::string publish_text(std::string_view topic, std::string_view data);
// The line `kelvane-dds-demo --digest` prints for a sample holding bytes.
[[nodiscard]] std::string demo_sample_line(std::string_view bytes);
// The line the interop peers print for a sample holding bytes.
[[nodiscard]] std::string peer_sample_line(std::string_view bytes);
// The lines of a peer's lines that are not `exclude`.
[[nodiscard]] std::vector<std::string> without(std::vector<std::string> lines, std::string_view exclude);

// The next whole message (continuation frames joined); nullopt when none came in time.
[[nodiscard]] std::optional<std::string> next_message(WsClient& client, std::chrono::milliseconds timeout);
// Reads messages until one equals `last` and returns them all, `last` included; what was
// read so far (without `last`) when it did not come within timeout.
[[nodiscard]] std::vector<std::string> messages_through(WsClient& client, std::string_view last,
                                                        std::chrono::milliseconds timeout = kDelivery);

// Reads messages, skipping those containing `ignored` (when not empty), until every one
// of `expected` (a multiset) came or the time-out; returns what was read, in order.
[[nodiscard]] std::vector<std::string> receive_all(WsClient& client, const std::vector<std::string>& expected,
                                                   std::string_view ignored = {});
// The messages sorted, to compare deliveries whose order is not defined.
[[nodiscard]] std::vector<std::string> sorted(std::vector<std::string> messages);

class BridgeTest : public ::testing::Test {
 protected:
  // Starts the daemon in `domain` with `topics` (of type kType) and its admin endpoint.
  void start_bridge(std::uint32_t domain, const std::vector<BridgedTopic>& topics);
  // A client upgraded on path; nullptr (with a test failure) when the upgrade failed.
  [[nodiscard]] std::unique_ptr<WsClient> connect(std::string_view path = "/");
  // Waits until every subscriber receives what `publisher` publishes on topic (so their
  // subscriptions are in place), then drains what the wait left in their queues.
  void await_subscribed(WsClient& publisher, std::string_view topic,
                        const std::vector<WsClient*>& subscribers);
  // Publishes `probe` through `send` until the peer printed `probe_line`: the bridge's
  // writer has then matched the peer's reader.
  void probe_until_seen(const std::function<void()>& send, PeerProcess& peer, std::string_view probe_line);

  // kelvane-dds-demo with --digest and this test's domain before args; waits for "ready"
  // unless the program ends first.
  PeerProcess& start_demo(std::vector<std::string> args);
  // The Fast DDS peer with opaque samples of type kType in this test's domain.
  PeerProcess& start_fastdds(std::vector<std::string> args);

  [[nodiscard]] std::string admin() const;

  std::uint32_t domain_ = 0;
  std::optional<e2e::TempFile> config_;
  std::optional<e2e::DaemonProcess> daemon_;
  std::vector<std::unique_ptr<PeerProcess>> peers_;
};

}  // namespace kelvane::dds_e2e
