// Reliable exchange both ways through an echo peer: our writer -> peer reader, peer
// writer -> our reader, with exact bytes and order checked on both sides.

#include <iostream>
#include <map>

#include "interop/suite/interop_fixture.hpp"

namespace kelvane::interop {
namespace {

// One parameter set of ExchangeTest; PrintTo is the GoogleTest hook that shows the case in failure
// messages.
struct ExchangeCase {
  PeerKind peer;
  std::uint32_t size;
  std::uint32_t count;
  std::uint32_t domain;

  friend void PrintTo(const ExchangeCase& exchange, std::ostream* out) {
    *out << peer_name(exchange.peer) << " peer, " << exchange.count << " samples of " << exchange.size
         << " characters";
  }
};

class ExchangeTest : public InteropTest, public ::testing::WithParamInterface<ExchangeCase> {};

// Each case has a domain of its own, 20 to 28, so participants of one case never discover those of
// another; the 100 KiB cases send 4 samples, the others 20.
constexpr ExchangeCase kExchangeCases[] = {
    {PeerKind::Runtime, 1, 20, 20}, {PeerKind::Runtime, 1024, 20, 21}, {PeerKind::Runtime, 100 * 1024, 4, 22},
    {PeerKind::Cyclone, 1, 20, 23}, {PeerKind::Cyclone, 1024, 20, 24}, {PeerKind::Cyclone, 100 * 1024, 4, 25},
    {PeerKind::FastDds, 1, 20, 26}, {PeerKind::FastDds, 1024, 20, 27}, {PeerKind::FastDds, 100 * 1024, 4, 28},
};

// Our writer on ping reaches the echo peer, which writes every sample back on pong to our reader;
// both directions are checked value by value and in order.
TEST_P(ExchangeTest, ReliableSamplesBothWaysExactAndInOrder) {
  const auto& test_case = GetParam();
  start_runtime(test_case.domain);
  const auto writer = add_writer({"ping"});
  const auto reader = add_reader({"pong"});
  // Taken before the peer starts, so the reported discovery time includes starting the peer
  // process.
  const auto started = std::chrono::steady_clock::now();
  auto* peer = start_peer(test_case.peer, {.role = "echo",
                                           .topic = "ping",
                                           .echo_topic = "pong",
                                           .count = test_case.count,
                                           .size = test_case.size});
  ASSERT_NE(peer, nullptr);
  ASSERT_TRUE(runtime_->wait_for_matches(writer, 1, kDiscovery))
      << "our writer never matched; " << peer->describe();
  ASSERT_TRUE(runtime_->wait_for_matches(reader, 1, kDiscovery))
      << "our reader never matched; " << peer->describe();
  std::cout << "[ discovery ] " << peer_name(test_case.peer) << " peer matched both endpoints "
            << elapsed_ms(started) << " ms after it was started\n";
  RecordProperty("discovery_ms", std::to_string(elapsed_ms(started)));
  // Our own matches do not show that the peer has matched its endpoints, so the peer's side is
  // awaited too before the first write.
  await_peer_matched(*peer, "matched-readers");
  await_peer_matched(*peer, "matched-writers");

  write_samples(writer, 0, test_case.count, test_case.size);
  // The peer's lines show our samples reached it intact; the echoes received below show its
  // samples reached us.
  expect_peer_received(*peer, 0, test_case.count, test_case.size);
  const auto echoed = receive(0, test_case.count, kExchange);
  ASSERT_EQ(echoed.size(), test_case.count) << peer->describe();
  expect_values(echoed, 0, test_case.size);
  // All echoes must come from one remote writer.
  for (const auto& sample : echoed) EXPECT_EQ(sample.writer, echoed.front().writer);
  // Reliable delivery counts as complete only once the peer has acknowledged every sample.
  EXPECT_TRUE(runtime_->wait_for_acknowledgements(writer, kExchange))
      << "the peer never acknowledged everything";
  expect_no_more_samples(0);
}

// Names such as Cyclone_1024B; peer and size together are unique across the nine cases, as
// GoogleTest requires.
INSTANTIATE_TEST_SUITE_P(Peers, ExchangeTest, ::testing::ValuesIn(kExchangeCases), [](const auto& case_info) {
  return std::string(peer_name(case_info.param.peer)) + "_" + std::to_string(case_info.param.size) + "B";
});

// Three echo peers on one topic: each of the 10 samples comes back three times, 30 in all.
// Grouping by writer GUID must give three writers, each with the full sequence 0 to 9.
TEST_F(InteropTest, TwoCyclonePeersAndOneFastDdsPeerAtOnce) {
  constexpr std::uint32_t kCount = 10, kSize = 256;
  constexpr PeerKind kPeers[] = {PeerKind::Cyclone, PeerKind::Cyclone, PeerKind::FastDds};
  start_runtime(60);
  const auto writer = add_writer({"fan_out"});
  const auto reader = add_reader({"fan_in"});
  std::vector<PeerProcess*> peers;
  for (auto kind : kPeers) {
    peers.push_back(start_peer(
        kind, {.role = "echo", .topic = "fan_out", .echo_topic = "fan_in", .count = kCount, .size = kSize}));
    ASSERT_NE(peers.back(), nullptr);
  }
  ASSERT_TRUE(runtime_->wait_for_matches(writer, 3, kDiscovery)) << runtime_->matched_remote_readers(writer);
  ASSERT_TRUE(runtime_->wait_for_matches(reader, 3, kDiscovery)) << runtime_->matched_remote_writers(reader);
  // Exactly three participants, one per peer, are expected to be known.
  EXPECT_EQ(runtime_->known_participants(), 3u);
  for (auto* peer : peers) {
    await_peer_matched(*peer, "matched-readers");
    await_peer_matched(*peer, "matched-writers");
  }

  write_samples(writer, 0, kCount, kSize);
  for (auto* peer : peers) expect_peer_received(*peer, 0, kCount, kSize);
  const auto echoed = receive(0, 3 * kCount, kExchange);
  ASSERT_EQ(echoed.size(), 3 * kCount);
  std::map<rtps::Guid, std::vector<dcps::AliveSample>> by_writer;
  for (const auto& sample : echoed) by_writer[sample.writer].push_back(sample);
  ASSERT_EQ(by_writer.size(), 3u) << "echoes did not come from three distinct writers";
  for (const auto& [guid, samples] : by_writer) {
    ASSERT_EQ(samples.size(), kCount);
    expect_values(samples, 0, kSize);
  }
  expect_no_more_samples(0);
}

// Writes 8 samples of 100 KiB and shuts down without waiting for acknowledgements or echoes, so
// the runtime stops while that exchange may still be under way.
TEST_F(InteropTest, ShutdownJoinsPromptlyWithTrafficInFlight) {
  start_runtime(71);
  const auto writer = add_writer({"busy"});
  const auto reader = add_reader({"busy_echo"});
  auto* peer = start_peer(PeerKind::Cyclone, {.role = "echo", .topic = "busy", .echo_topic = "busy_echo"});
  ASSERT_NE(peer, nullptr);
  ASSERT_TRUE(runtime_->wait_for_matches(writer, 1, kDiscovery)) << peer->describe();
  ASSERT_TRUE(runtime_->wait_for_matches(reader, 1, kDiscovery)) << peer->describe();
  write_samples(writer, 0, 8, 100 * 1024);

  const auto started = std::chrono::steady_clock::now();
  runtime_->shutdown();
  const auto took = elapsed_ms(started);
  std::cout << "[ shutdown ] runtime shutdown took " << took << " ms\n";
  RecordProperty("shutdown_ms", std::to_string(took));
  // A liveness bound only: a loop that misses its stop condition hangs far longer.
  EXPECT_LT(took, 3000);
  runtime_->shutdown();  // idempotent
}

}  // namespace
}  // namespace kelvane::interop
