// Peers that crash and come back. A DDS application killed without a clean exit sends no
// disposal, and its successor takes the same ports (participant index 0) while the dead
// one is still matched here. Round after round, the successor must be matched and served
// as a participant of its own: nothing addressed to the dead one may reach it as its own.

#include <csignal>
#include <iostream>

#include "interop/suite/interop_fixture.hpp"
#include "text_payload.hpp"

namespace kelvane::interop {
namespace {

constexpr std::uint32_t kRounds = 20, kCount = 10, kSize = 32;
// Longer than the whole test: every dead peer stays known while its successors come.
constexpr std::uint32_t kDeadPeerLease = 300;

struct RestartCase {
  PeerKind peer;
  std::uint32_t domain;
  bool transient_local;

  friend void PrintTo(const RestartCase& c, std::ostream* out) {
    *out << peer_name(c.peer) << (c.transient_local ? " transient-local" : " volatile");
  }
};

struct RestartCaseName {
  template <typename Info>
  std::string operator()(const Info& info) const {
    return std::string(peer_name(info.param.peer)) +
           (info.param.transient_local ? "TransientLocal" : "Volatile");
  }
};

class RestartTest : public InteropTest, public ::testing::WithParamInterface<RestartCase> {
 protected:
  PeerArgs peer_args(const char* role) const {
    return {.role = role,
            .topic = "restart",
            .transient_local = GetParam().transient_local,
            .count = kCount,
            .size = kSize,
            .lease_s = kDeadPeerLease,
            .abrupt_term = true};
  }

  // Even rounds kill the peer; odd ones send SIGTERM to a peer that does not handle it.
  static int death_of(std::uint32_t round) { return round % 2 == 0 ? SIGKILL : SIGTERM; }

  void report(const char* what, long long slowest_ms) const {
    std::cout << "[ restart ] " << kRounds << " " << what << " " << peer_name(GetParam().peer)
              << " peers each matched within " << slowest_ms << " ms of their start\n";
  }
};

// The peer printed the values of samples first .. first+count-1 last, in order; before
// them a transient-local reader may have had the history.
void expect_peer_received_last(PeerProcess& peer, std::uint32_t first, std::uint32_t count) {
  const auto last_line = sample_line(sample_value(first + count - 1, kSize));
  ASSERT_TRUE(peer.await_line(last_line, kExchange))
      << "sample " << first + count - 1 << " never arrived; " << peer.describe();
  const auto lines = peer.lines("sample ");
  ASSERT_GE(lines.size(), count);
  for (std::uint32_t i = 0; i < count; ++i) {
    EXPECT_EQ(lines[lines.size() - count + i], sample_line(sample_value(first + i, kSize)))
        << "sample " << first + i << " at the peer";
  }
}

TEST_P(RestartTest, RestartedSubscriberIsMatchedAndServedAsNew) {
  start_runtime(GetParam().domain);
  const auto writer = add_writer({"restart", true, GetParam().transient_local});
  long long slowest = 0;
  for (std::uint32_t round = 0; round < kRounds; ++round) {
    const auto started = std::chrono::steady_clock::now();
    auto* peer = start_peer(GetParam().peer, peer_args("sub"));
    ASSERT_NE(peer, nullptr);
    // The dead predecessors stay matched until their lease ends.
    ASSERT_TRUE(runtime_->wait_for_matches(writer, round + 1, kDiscovery))
        << "round " << round << ": the restarted peer's reader was never matched; " << peer->describe();
    await_peer_matched(*peer, "matched-writers");
    ASSERT_FALSE(HasFailure()) << "round " << round;
    slowest = std::max(slowest, elapsed_ms(started));
    write_samples(writer, round * kCount, kCount, kSize);
    expect_peer_received_last(*peer, round * kCount, kCount);
    ASSERT_FALSE(HasFailure()) << "round " << round;
    ASSERT_TRUE(peer->end_by(death_of(round))) << peer->describe();
  }
  report("restarted subscribing", slowest);
}

TEST_P(RestartTest, RestartedPublisherIsMatchedAndHeardAsNew) {
  start_runtime(GetParam().domain + 1);
  const auto reader = add_reader({"restart", true, GetParam().transient_local});
  long long slowest = 0;
  for (std::uint32_t round = 0; round < kRounds; ++round) {
    const auto started = std::chrono::steady_clock::now();
    auto* peer = start_peer(GetParam().peer, peer_args("pub"));
    ASSERT_NE(peer, nullptr);
    ASSERT_TRUE(runtime_->wait_for_matches(reader, round + 1, kDiscovery))
        << "round " << round << ": the restarted peer's writer was never matched; " << peer->describe();
    slowest = std::max(slowest, elapsed_ms(started));
    // Each peer writes its samples once it has matched our reader.
    const auto samples = receive(0, kCount, kExchange);
    ASSERT_EQ(samples.size(), kCount) << "round " << round << "; " << peer->describe();
    expect_values(samples, 0, kSize);
    ASSERT_FALSE(HasFailure()) << "round " << round;
    ASSERT_TRUE(peer->end_by(death_of(round))) << peer->describe();
  }
  expect_no_more_samples(0);
  report("restarted publishing", slowest);
}

INSTANTIATE_TEST_SUITE_P(Peers, RestartTest,
                         ::testing::Values(RestartCase{PeerKind::Cyclone, 110, false},
                                           RestartCase{PeerKind::Cyclone, 112, true},
                                           RestartCase{PeerKind::FastDds, 114, false},
                                           RestartCase{PeerKind::FastDds, 116, true}),
                         RestartCaseName{});

}  // namespace
}  // namespace kelvane::interop
