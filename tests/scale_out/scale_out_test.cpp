// Two bridges with one configuration on two hosts in one DDS domain, as behind a TCP load
// balancer: a sample published on either bridge reaches the subscribers of both, exactly
// once, and keeps doing so after one bridge restarts.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/ws_client.hpp"
#include "e2e/support/daemon_process.hpp"
#include "scale_out/support/net_namespace.hpp"
#include "scale_out/support/rtps_capture.hpp"

namespace kelvane::scale_out {
namespace {

using namespace std::chrono_literals;
using e2e::DaemonProcess;
using e2e::ExitStatus;
using e2e::kExitTimeout;
using e2e::kStartTimeout;
using e2e::TempFile;
using wstest::kSwitchingProtocols;
using wstest::WsClient;

// Every host runs the bridge with this same file, as a fleet behind a load balancer does.
constexpr std::uint16_t kBridgePort = 8080;
constexpr std::string_view kConfig = R"(listen: "0.0.0.0:8080"
domain: 17
topics:
  - name: Telemetry
    type: fleet::Reading
    direction: bidir
)";
constexpr std::string_view kTopic = "Telemetry";

// Discovery between two participants takes up to one announcement period (5 s) when the
// first announcement is missed; these bounds only keep a broken bridge from hanging.
constexpr std::chrono::seconds kRouteBound = 30s;
constexpr std::chrono::milliseconds kProbeInterval = 200ms;
constexpr std::chrono::seconds kDeliveryBound = 10s;
constexpr std::size_t kBurst = 8;

std::string publish_text(std::string_view data) {
  return R"({"op":"publish","topic":")" + std::string(kTopic) + R"(","data":)" + std::string(data) + "}";
}

std::string notify_text(std::string_view rendered) {
  return R"({"op":"notify","topic":")" + std::string(kTopic) + R"(","data":)" + std::string(rendered) + "}";
}

bool is_probe(const std::string& notify) {
  static const std::string prefix =
      R"({"op":"notify","topic":")" + std::string(kTopic) + R"(","data":{"probe":)";
  return notify.starts_with(prefix);
}

// The prefix from "dds participant guid-prefix=<hex>", empty without such a line.
std::string guid_prefix_of(const DaemonProcess& daemon) {
  static const std::regex line(R"(\[kelvane-ws-bridged\] dds participant guid-prefix=([0-9a-f]{24})\n)");
  std::smatch match;
  const std::string log = daemon.stderr_text();
  return std::regex_search(log, match, line) ? match[1].str() : std::string();
}

// A client of the bridge on host, subscribed to the topic.
std::unique_ptr<WsClient> subscriber_on(const Host& host) {
  std::unique_ptr<WsClient> client;
  host.ns.run_inside([&] { client = std::make_unique<WsClient>(kBridgePort); });
  if (!client->connected() || client->upgrade("/") != kSwitchingProtocols) return nullptr;
  client->send_text(R"({"op":"subscribe","topic":")" + std::string(kTopic) + R"("})");
  return client;
}

// Publishes numbered probes from `from` until one reaches `to`: the two bridges have
// then matched each other's endpoints and to's subscription is in place.
::testing::AssertionResult await_route(WsClient& from, WsClient& to) {
  const auto deadline = std::chrono::steady_clock::now() + kRouteBound;
  for (int n = 0; std::chrono::steady_clock::now() < deadline; ++n) {
    from.send_text(publish_text(R"({"probe":)" + std::to_string(n) + "}"));
    const auto frame = to.read_frame(kProbeInterval);
    if (!frame) continue;
    if (is_probe(frame->text())) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "unexpected frame while probing: " << frame->text();
  }
  return ::testing::AssertionFailure() << "no probe arrived within " << kRouteBound.count() << " s";
}

// The next count notifications on client, probes skipped (every probe was published
// before what the caller waits for).
std::vector<std::string> next_notifications(WsClient& client, std::size_t count) {
  std::vector<std::string> texts;
  while (texts.size() < count) {
    const auto frame = client.read_frame(kDeliveryBound);
    if (!frame) {
      texts.emplace_back("(nothing within the bound)");
      break;
    }
    if (!is_probe(frame->text())) texts.push_back(frame->text());
  }
  return texts;
}

// A publish on from's bridge reaches to's bridge and, by local delivery, from's own
// bridge, each exactly once: the fence published right after it is the next notification.
void expect_exchange(WsClient& from, WsClient& to, std::string_view data, std::string_view rendered,
                     std::string_view fence) {
  ASSERT_TRUE(await_route(from, to));
  from.send_text(publish_text(data));
  from.send_text(publish_text(fence));
  const std::vector<std::string> expected{notify_text(rendered), notify_text(fence)};
  EXPECT_EQ(next_notifications(to, 2), expected) << "on the other bridge";
  EXPECT_EQ(next_notifications(from, 2), expected) << "on the publishing bridge";
}

class ScaleOut : public ::testing::Test {
 protected:
  void SetUp() override {
    auto linked = make_linked_hosts();
    ASSERT_TRUE(linked) << linked.error();
    hosts_.emplace(std::move(*linked));
  }

  void TearDown() override {
    if (!HasFailure()) return;
    if (bridge_a_) ADD_FAILURE() << "bridge A wrote:\n" << bridge_a_->stderr_text();
    if (!first_b_log_.empty()) ADD_FAILURE() << "bridge B's first run wrote:\n" << first_b_log_;
    if (bridge_b_) ADD_FAILURE() << "bridge B wrote:\n" << bridge_b_->stderr_text();
  }

  // Starts the bridge on host from the shared configuration; false when it does not run.
  bool start(const Host& host, std::optional<DaemonProcess>& bridge) {
    host.ns.run_inside([&] { bridge.emplace(DaemonProcess::spawn({"--config", config_.path()})); });
    return bridge->wait_for_stderr_line("running on ", kStartTimeout).has_value();
  }

  static void stop(std::optional<DaemonProcess>& bridge) {
    bridge->send_signal(SIGTERM);
    EXPECT_EQ(bridge->wait_exit(kExitTimeout), ExitStatus::exited(0));
  }

  const TempFile config_{kConfig};
  std::optional<LinkedHosts> hosts_;
  std::optional<DaemonProcess> bridge_a_;
  std::optional<DaemonProcess> bridge_b_;
  std::string first_b_log_;
};

TEST_F(ScaleOut, BridgesWithOneConfigurationShareSamplesBothWaysAcrossARestart) {
  ASSERT_TRUE(start(hosts_->a, bridge_a_));
  ASSERT_TRUE(start(hosts_->b, bridge_b_));
  const std::string prefix_a = guid_prefix_of(*bridge_a_);
  const std::string prefix_b = guid_prefix_of(*bridge_b_);
  ASSERT_FALSE(prefix_a.empty());
  ASSERT_FALSE(prefix_b.empty());
  EXPECT_NE(prefix_a, prefix_b);

  const auto client_a = subscriber_on(hosts_->a);
  auto client_b = subscriber_on(hosts_->b);
  ASSERT_TRUE(client_a && client_b);
  expect_exchange(*client_a, *client_b, R"({"t":21.5})", R"({"t":21.5})", R"({"fence":1})");
  expect_exchange(*client_b, *client_a, R"("hi from b")", R"("hi from b")", R"({"fence":2})");

  // B restarts with the same configuration and a new participant.
  stop(bridge_b_);
  first_b_log_ = bridge_b_->stderr_text();
  client_b.reset();
  ASSERT_TRUE(start(hosts_->b, bridge_b_));
  const std::string prefix_b_again = guid_prefix_of(*bridge_b_);
  ASSERT_FALSE(prefix_b_again.empty());
  EXPECT_NE(prefix_b_again, prefix_b);
  EXPECT_NE(prefix_b_again, prefix_a);

  client_b = subscriber_on(hosts_->b);
  ASSERT_TRUE(client_b);
  expect_exchange(*client_a, *client_b, "42", R"("42")", R"({"fence":3})");
  expect_exchange(*client_b, *client_a, R"([1,"two",3])", R"([1,"two",3])", R"({"fence":4})");

  // A forgot B's old participant when it left. Had A kept its reader matched, A would
  // write every sample to it as well, to a port nobody reads any more: no client could
  // tell, but A's link shows one copy more of every sample (a repair adds a copy now
  // and then, never one per sample).
  auto sent_by_a = RtpsCapture::open(hosts_->a);
  ASSERT_TRUE(sent_by_a) << sent_by_a.error();
  std::vector<std::string> burst;
  std::vector<std::string> expected;
  for (std::size_t k = 0; k < kBurst; ++k) {
    burst.push_back(R"({"burst":)" + std::to_string(k) + "}");
    expected.push_back(notify_text(burst.back()));
    client_a->send_text(publish_text(burst.back()));
  }
  client_a->send_text(publish_text(R"({"fence":5})"));
  expected.push_back(notify_text(R"({"fence":5})"));
  EXPECT_EQ(next_notifications(*client_b, expected.size()), expected);
  EXPECT_EQ(next_notifications(*client_a, expected.size()), expected);
  // B's client has the fence, so every datagram of the burst has been sent (and seen).
  const auto datagrams = sent_by_a->take();
  std::size_t copies = 0;
  for (const std::string& payload : burst) copies += count_carrying(datagrams, payload);
  EXPECT_GE(copies, kBurst) << "each sample leaves A at least once";
  EXPECT_LT(copies, 2 * kBurst) << "A sent every sample twice: B's old participant is still matched";

  stop(bridge_a_);
  stop(bridge_b_);
}

}  // namespace
}  // namespace kelvane::scale_out
