// Remote participants leave: one that is killed disappears once its lease runs out, one
// that exits cleanly is removed at once through its disposal.

#include <iostream>

#include "interop/suite/interop_fixture.hpp"

namespace kelvane::interop {
namespace {

// Longer than any wait of the clean-exit test: only the disposal can remove that peer.
constexpr std::uint32_t kLongLeaseSeconds = 60;

class PresenceTest : public InteropTest, public ::testing::WithParamInterface<PeerCase> {
 protected:
  // Starts a matched subscriber peer with the given lease; returns our writer.
  rtps::EntityId start_matched_peer(std::uint32_t lease_s) {
    const auto writer = add_writer({"presence"});
    peer_ = start_peer(GetParam().peer, {.role = "sub", .topic = "presence", .lease_s = lease_s});
    EXPECT_NE(peer_, nullptr);
    EXPECT_TRUE(peer_ != nullptr && runtime_->wait_for_matches(writer, 1, kDiscovery))
        << runtime_->known_participants();
    EXPECT_EQ(runtime_->known_participants(), 1u);
    return writer;
  }

  bool removed(const rtps::EntityId& writer) {
    return runtime_->matched_remote_readers(writer) == 0 && runtime_->known_participants() == 0;
  }

  PeerProcess* peer_ = nullptr;
};

TEST_P(PresenceTest, KilledPeerDisappearsAfterItsLease) {
  start_runtime(GetParam().domain);
  const auto writer = start_matched_peer(kShortLeaseSeconds);
  ASSERT_FALSE(HasFailure());
  peer_->kill();
  const auto killed = std::chrono::steady_clock::now();
  ASSERT_TRUE(eventually([&] { return removed(writer); }, kDiscovery))
      << "still matched " << runtime_->matched_remote_readers(writer) << ", known participants "
      << runtime_->known_participants() << " long after a " << kShortLeaseSeconds << " s lease";
  std::cout << "[ lease ] killed " << peer_name(GetParam().peer) << " peer removed " << elapsed_ms(killed)
            << " ms after the kill (lease " << kShortLeaseSeconds << " s)\n";
}

TEST_P(PresenceTest, PeerExitingCleanlyIsRemovedAtOnce) {
  start_runtime(GetParam().domain + 3);
  const auto writer = start_matched_peer(kLongLeaseSeconds);
  ASSERT_FALSE(HasFailure());
  ASSERT_EQ(peer_->terminate(kPeerStart), 0) << peer_->describe();
  const auto exited = std::chrono::steady_clock::now();
  ASSERT_TRUE(eventually([&] { return removed(writer); }, kDiscovery))
      << "still matched " << runtime_->matched_remote_readers(writer) << ", known participants "
      << runtime_->known_participants() << " after the peer exited and disposed itself";
  std::cout << "[ disposal ] " << peer_name(GetParam().peer) << " peer removed " << elapsed_ms(exited)
            << " ms after it exited\n";
}

INSTANTIATE_TEST_SUITE_P(Peers, PresenceTest,
                         ::testing::Values(PeerCase{PeerKind::Runtime, 50}, PeerCase{PeerKind::Cyclone, 51},
                                           PeerCase{PeerKind::FastDds, 52}),
                         PeerCaseName{});

}  // namespace
}  // namespace kelvane::interop
