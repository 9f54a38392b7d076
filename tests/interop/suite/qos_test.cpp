// QoS against real peers: an incompatible durability is reported and not matched; a
// best-effort reader joining a writer that is already running receives its new samples.

#include "interop/suite/interop_fixture.hpp"
#include "text_payload.hpp"

namespace kelvane::interop {
namespace {

constexpr std::uint32_t kDurabilityPolicyId = 2;

// Each instance runs its two tests in separate domains: the first uses the case's domain and the
// second that domain plus 3. For Cyclone (41) this gives 41 and 44, so neither overlaps the 40 to
// 42 range the other instances start from.
class IncompatibleDurabilityTest : public InteropTest, public ::testing::WithParamInterface<PeerCase> {
 protected:
  // The endpoint reports the durability policy as incompatible, and matches nothing.
  void expect_refused(const rtps::EntityId& endpoint, PeerProcess& peer) {
    // The wait only ends once at least one incompatibility has been counted. The status is then
    // read again below, because the lambda keeps no copy of it.
    ASSERT_TRUE(eventually([&] { return runtime_->incompatible_qos(endpoint).total > 0; }, kDiscovery))
        << "no incompatible QoS reported; known participants " << runtime_->known_participants() << "; "
        << peer.describe();
    const auto status = runtime_->incompatible_qos(endpoint);
    EXPECT_EQ(status.last_policy_id, kDurabilityPolicyId);
    // The endpoint is either a reader or a writer, so the count that does not apply to it is
    // expected to be zero. Summing both counts checks whichever one applies.
    EXPECT_EQ(runtime_->matched_remote_readers(endpoint) + runtime_->matched_remote_writers(endpoint), 0u);
    EXPECT_TRUE(peer.await_line("incompatible 2", kDiscovery))
        << "the peer saw no incompatibility; " << peer.describe();
    // A peer line beginning "matched-" would mean the peer matched our endpoint despite reporting
    // the incompatibility.
    EXPECT_TRUE(peer.lines("matched-").empty()) << peer.describe();
  }
};

TEST_P(IncompatibleDurabilityTest, OurTransientLocalReaderRefusesVolatileWriter) {
  start_runtime(GetParam().domain);
  // The third field is the transient-local flag, as in the other suites. The peer's publisher sets
  // no transient_local, so it offers volatile.
  const auto reader = add_reader({"durability", true, true});
  auto* peer = start_peer(GetParam().peer, {.role = "pub", .topic = "durability", .count = 1});
  ASSERT_NE(peer, nullptr);
  expect_refused(reader, *peer);
}

TEST_P(IncompatibleDurabilityTest, OurVolatileWriterIsRefusedByTransientLocalReader) {
  // Plus 3 keeps this test apart from the first test's domain and from every other instance's base
  // domain.
  start_runtime(GetParam().domain + 3);
  const auto writer = add_writer({"durability"});
  auto* peer = start_peer(GetParam().peer, {.role = "sub", .topic = "durability", .transient_local = true});
  ASSERT_NE(peer, nullptr);
  expect_refused(writer, *peer);
}

INSTANTIATE_TEST_SUITE_P(Peers, IncompatibleDurabilityTest,
                         ::testing::Values(PeerCase{PeerKind::Runtime, 40}, PeerCase{PeerKind::Cyclone, 41},
                                           PeerCase{PeerKind::FastDds, 42}),
                         PeerCaseName{});

class BestEffortTest : public InteropTest, public ::testing::WithParamInterface<PeerCase> {};

TEST_P(BestEffortTest, ReaderJoiningRunningWriterReceivesItsNewSamples) {
  constexpr std::uint32_t kSize = 64, kWanted = 20;
  start_runtime(GetParam().domain);
  // With wait_readers at 0 the peer publishes every 20 ms from its start. Its writer is therefore
  // already sending when our reader is added.
  auto* peer = start_peer(GetParam().peer, {.role = "pub",
                                            .topic = "telemetry",
                                            .reliable = false,
                                            .count = 0,
                                            .size = kSize,
                                            .period_ms = 20,
                                            .wait_readers = 0});
  ASSERT_NE(peer, nullptr);
  // Our reader is added only after the peer's participant is known, so it really joins a running
  // writer.
  ASSERT_TRUE(eventually([&] { return runtime_->known_participants() == 1; }, kDiscovery))
      << peer->describe();
  const auto reader = add_reader({"telemetry", false, false});
  ASSERT_TRUE(runtime_->wait_for_matches(reader, 1, kDiscovery)) << peer->describe();
  const auto samples = receive(0, kWanted, kExchange);
  ASSERT_EQ(samples.size(), kWanted) << peer->describe();
  // Starting at -1 lets a first index of 0 pass the strictly-greater check.
  long long previous = -1;
  for (const auto& sample : samples) {
    const auto value = sample_text(sample);
    ASSERT_TRUE(value.has_value() && value->size() == kSize) << sample.data.size() << " bytes";
    // The first 8 characters are read as a hexadecimal index, so "0000001a" gives 26.
    const auto index = static_cast<std::uint32_t>(std::stoul(std::string(value->substr(0, 8)), nullptr, 16));
    // Comparing the whole text also checks the bytes after the index.
    EXPECT_EQ(*value, sample_value(index, kSize));
    // Indexes must rise, but gaps are accepted: a best-effort reader that joined late may miss
    // samples.
    EXPECT_GT(static_cast<long long>(index), previous) << "samples out of order";
    previous = index;
  }
}

// Only Cyclone and FastDds peers are run here, in domains 61 and 62.
INSTANTIATE_TEST_SUITE_P(Peers, BestEffortTest,
                         ::testing::Values(PeerCase{PeerKind::Cyclone, 61}, PeerCase{PeerKind::FastDds, 62}),
                         PeerCaseName{});

}  // namespace
}  // namespace kelvane::interop
