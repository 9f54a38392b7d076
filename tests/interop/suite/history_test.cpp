// Transient-local history reaches readers that join after it was written, both ways.

#include "interop/suite/interop_fixture.hpp"

namespace kelvane::interop {
namespace {

constexpr std::uint32_t kCount = 5, kSize = 64;

// Each test runs once per PeerCase, in the domain that case names.
class HistoryTest : public InteropTest, public ::testing::WithParamInterface<PeerCase> {};

TEST_P(HistoryTest, OurTransientLocalWriterServesLatePeerReader) {
  start_runtime(GetParam().domain);
  const auto writer = add_writer({"history", true, true});
  // All samples are written before the peer exists, so the peer can get them only from history.
  write_samples(writer, 0, kCount, kSize);
  auto* peer = start_peer(
      GetParam().peer,
      {.role = "sub", .topic = "history", .transient_local = true, .count = kCount, .size = kSize});
  ASSERT_NE(peer, nullptr);
  expect_peer_received(*peer, 0, kCount, kSize);
}

TEST_P(HistoryTest, PeerTransientLocalWriterServesOurLateReader) {
  // The offset of 3 moves these cases to domains 33 to 35, clear of 30 to 32 used by the first
  // test.
  start_runtime(GetParam().domain + 3);
  auto* peer = start_peer(GetParam().peer, {.role = "pub",
                                            .topic = "history",
                                            .transient_local = true,
                                            .count = kCount,
                                            .size = kSize,
                                            .wait_readers = 0});
  ASSERT_NE(peer, nullptr);
  // Waiting for "written" makes sure our reader is created only after every sample was written.
  ASSERT_TRUE(peer->await_line("written", kPeerStart)) << peer->describe();
  const auto reader = add_reader({"history", true, true});
  ASSERT_TRUE(runtime_->wait_for_matches(reader, 1, kDiscovery)) << peer->describe();
  const auto samples = receive(0, kCount, kExchange);
  ASSERT_EQ(samples.size(), kCount) << peer->describe();
  expect_values(samples, 0, kSize);
  // Shows that history was not delivered a second time.
  expect_no_more_samples(0);
}

INSTANTIATE_TEST_SUITE_P(Peers, HistoryTest,
                         ::testing::Values(PeerCase{PeerKind::Runtime, 30}, PeerCase{PeerKind::Cyclone, 31},
                                           PeerCase{PeerKind::FastDds, 32}),
                         PeerCaseName{});

}  // namespace
}  // namespace kelvane::interop
