// The exchange with a Cyclone DDS application while a fifth of all UDP datagrams are
// dropped: every sample crosses the bridge once, whole and in order, both ways.

#include <sched.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "dds_e2e/support/bridge_fixture.hpp"
#include "e2e/support/admin_scrape.hpp"

namespace kelvane::dds_e2e {
namespace {

constexpr std::size_t kSmallCount = 24, kSmallSize = 1024, kLargeCount = 3, kLargeSize = 60 * 1024;
constexpr auto kLossExchange = 180s;
constexpr std::string_view kDropRule = "INPUT -p udp -m statistic --mode random --probability 0.2 -j DROP";

// Runs a shell script; true when it exits with status 0.
bool shell(const std::string& script) {
  PeerProcess process("/bin/sh", {"-c", script});
  return process.wait_exit(kPeerStart) == 0;
}

// Samples with distinct contents, each a JSON object so that it is rendered verbatim.
std::string sample(std::size_t index) {
  const std::size_t size = index < kSmallCount ? kSmallSize : kLargeSize;
  std::string text = R"({"i":)" + std::to_string(index) + R"(,"pad":")";
  while (text.size() < size - 2) text += static_cast<char>('a' + (index + text.size()) % 26);
  return text + "\"}";
}

// The drop rule would hit every test sharing the namespace, so this test moves itself (and
// the processes it starts) into a network namespace of its own first.
class LossyBridgeTest : public BridgeTest {
 protected:
  void SetUp() override {
    if (unshare(CLONE_NEWNET) != 0) {
      GTEST_SKIP() << "cannot create a private network namespace (needs root): " << std::strerror(errno);
    }
    ASSERT_TRUE(shell("ip link set lo up && ip link set lo multicast on && ip route add 224.0.0.0/4 dev lo"));
    if (!shell("iptables -A " + std::string(kDropRule))) {
      GTEST_SKIP() << "iptables is unusable here: cannot add the 20 % UDP drop rule";
    }
    rule_added_ = true;
  }

  // Later tests of this process run in this namespace too.
  void TearDown() override {
    if (rule_added_) {
      EXPECT_TRUE(shell("iptables -D " + std::string(kDropRule)));
    }
  }

  bool rule_added_ = false;
};

TEST_F(LossyBridgeTest, EverySampleCrossesOnceInOrderUnderTwentyPercentUdpLoss) {
  // Transient-local everywhere: a volatile Cyclone reader starts from the first heartbeat
  // it sees and would skip what was lost before it by its own rules; repair is the point.
  start_bridge(156, {{.name = "lossy/to", .direction = "out", .transient_local = true},
                     {.name = "lossy/from", .transient_local = true}});
  auto client = connect();
  ASSERT_TRUE(client);
  client->send_text(R"({"op":"subscribe","topic":"lossy/from"})");
  await_subscribed(*client, "lossy/from", {client.get()});
  PeerProcess& echo = start_demo({"--transient-local", "echo", "lossy/to", "lossy/from"});
  ASSERT_TRUE(echo.await_line("matched-writers 1", kLossExchange)) << echo.describe();
  ASSERT_TRUE(echo.await_line("matched-readers 1", kLossExchange)) << echo.describe();

  std::vector<std::string> lines, notifies;
  for (std::size_t i = 0; i < kSmallCount + kLargeCount; ++i) {
    client->send_text(publish_text("lossy/to", sample(i)));
    lines.push_back(demo_sample_line(sample(i)));
    notifies.push_back(notify_text("lossy/from", sample(i)));
  }
  ASSERT_TRUE(echo.await_line(lines.back(), kLossExchange)) << echo.describe();
  EXPECT_EQ(echo.lines("sample "), lines);
  EXPECT_EQ(messages_through(*client, notifies.back(), kLossExchange), notifies);

  PeerProcess counter("/bin/sh", {"-c", "iptables -L INPUT -v -n -x | grep statistic"});
  const auto rule = counter.await_line("", kPeerStart);
  EXPECT_GT(std::strtoll(rule.value_or("0").c_str(), nullptr, 10), 0)
      << "nothing was dropped: the exchange met no loss";

  // What an operator sees of it on /metrics: the repairs, the peer and its endpoints.
  const std::string metrics = e2e::http_get(admin(), "/metrics");
  const std::string domain = "domain_id=\"156\"";
  const std::pair<std::string, double> at_least[] = {
      {"dds_rtps_retransmits_total{writer_kind=\"reliable\"}", 1},
      {"dds_rtps_acknacks_received_total{writer_kind=\"reliable\"}", 1},
      {"dds_discovery_participants_known{" + domain + "}", 1},
      {"dds_discovery_endpoints_known{" + domain + ",kind=\"reader\"}", 1},
      {"dds_discovery_endpoints_known{" + domain + ",kind=\"writer\"}", 1},
      {"dds_discovery_sedp_updates_total{" + domain + ",kind=\"publication\"}", 1},
      {"dds_discovery_sedp_updates_total{" + domain + ",kind=\"subscription\"}", 1},
      {"kelvane_ws_topic_samples_in_total{topic=\"lossy/to\"}", kSmallCount + kLargeCount},
      {"kelvane_ws_topic_samples_out_total{topic=\"lossy/from\"}", kSmallCount + kLargeCount},
  };
  for (const auto& [series, minimum] : at_least) {
    const auto value = e2e::metric_value(metrics, series);
    ASSERT_TRUE(value.has_value()) << series << " is missing:\n" << metrics;
    EXPECT_GE(*value, minimum) << series;
  }
  EXPECT_EQ(e2e::metric_value(metrics, "dds_discovery_participants_known{" + domain + "}"), 1.0) << metrics;
}

}  // namespace
}  // namespace kelvane::dds_e2e
