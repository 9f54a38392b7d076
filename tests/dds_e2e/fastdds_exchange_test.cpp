// The bridge with a Fast DDS application exchanging opaque samples: small and fragmented
// samples both ways.

#include <string>
#include <vector>

#include "dds_e2e/support/bridge_fixture.hpp"
#include "peer_common.h"

namespace kelvane::dds_e2e {
namespace {

constexpr std::uint32_t kSmallSize = 13, kLargeSize = 100'000;

// The value the interop peers write as sample `index` of `size` characters.
std::string peer_value(std::uint32_t index, std::uint32_t size) {
  std::string value(size, '\0');
  peer_fill_value(index, size, value.data());
  return value;
}

TEST_F(BridgeTest, FastDdsSamplesReachClientsAndClientPublishesReachFastDds) {
  start_bridge(155, {{.name = "fast/from", .ws_path = "/fast/from"},
                     {.name = "fast/to", .direction = "out", .ws_path = "/fast/to"}});
  auto from = connect("/fast/from");
  auto to = connect("/fast/to");
  ASSERT_TRUE(from && to);
  await_subscribed(*from, "fast/from", {from.get()});

  // Fast DDS to clients; the peer writes once it matched the bridge's reader.
  std::vector<std::string> expected;
  for (const auto& [count, size] : {std::pair{3u, kSmallSize}, std::pair{1u, kLargeSize}}) {
    PeerProcess& publisher = start_fastdds({"--role", "pub", "--topic", "fast/from", "--count",
                                            std::to_string(count), "--size", std::to_string(size)});
    EXPECT_TRUE(publisher.await_line("acked", kDelivery)) << publisher.describe();
    for (std::uint32_t i = 0; i < count; ++i)
      expected.push_back(notify_text("fast/from", "\"" + peer_value(i, size) + "\""));
  }
  EXPECT_EQ(messages_through(*from, expected.back()), expected);

  // Clients to Fast DDS, byte for byte.
  PeerProcess& subscriber = start_fastdds({"--role", "sub", "--topic", "fast/to", "--count", "0"});
  const std::string probe_line = peer_sample_line("probe");
  probe_until_seen([&] { to->send_text("probe"); }, subscriber, probe_line);
  const std::vector<std::string> published = {R"({"t":21.5})", "h\xc3\xa9llo \x01",
                                              peer_value(7, kLargeSize)};
  for (const auto& text : published) to->send_text(text);
  ASSERT_TRUE(subscriber.await_line(peer_sample_line(published.back()), kDelivery)) << subscriber.describe();
  std::vector<std::string> lines;
  for (const auto& text : published) lines.push_back(peer_sample_line(text));
  EXPECT_EQ(without(subscriber.lines("sample "), probe_line), lines);
}

}  // namespace
}  // namespace kelvane::dds_e2e
