// Forged but well-formed RTPS from scripted participants, as anyone on the network can
// send it: what the runtime holds and sends stays bounded, and real peers still get in.

#include "interop/suite/forged_peers.hpp"

#include <iostream>
#include <thread>

#include "discovery/entity_ids.hpp"
#include "discovery/participants_cache.hpp"
#include "interop/suite/interop_fixture.hpp"

namespace kelvane::interop {
namespace {

// The discovery check later expects the cache to hold exactly kMaxRemoteParticipants, so kForged
// must be at least that cap; each forged participant also announces 16 locators of its own.
constexpr std::uint32_t kForged = 2000, kForgedLocators = 16;
constexpr std::uint32_t kCount = 10, kSize = 64;
// Within a minute of the flood, over this window, the runtime is quiet again.
constexpr auto kQuietAfter = 50s, kWindow = 10s;
// Above either threshold, the runtime is taken to still be spending traffic or CPU on the forged
// participants.
constexpr std::uint64_t kMaxDatagramsPerSecond = 1000;
constexpr double kMaxCpuShare = 0.05;

// Forged announcements leave a little time between them, as a flood over a network would;
// the receive buffer of the group socket would otherwise drop most of a burst.
void paced_send(const ForgedSender& sender, const rtps::Locator& to, std::span<const std::uint8_t> datagram) {
  sender.send(to, datagram);
  // At least 20 µs per datagram, so the 2000 announcements take at least 40 ms.
  std::this_thread::sleep_for(20us);
}

class ForgedPeersTest : public InteropTest {};

TEST_F(ForgedPeersTest, AFloodOfForgedParticipantsLocksOutNoRealPeerAndFallsQuiet) {
  // Domain 120 puts the SPDP group on port 7400 + 250 × 120 = 37400.
  start_runtime(120);
  const auto writer = add_writer({"flood"});
  const auto reader = add_reader({"flood_echo"});
  // The sink is built before the flood, so it counts everything the runtime sends to the forged
  // locators from the start.
  ForgedSink sink;
  const ForgedSender sender;
  const auto group = rtps::Locator::udpv4({239, 255, 0, 1}, 7400 + 250 * domain_);
  // The quiet window is timed from the start of the flood, not from the end of the peer exchange.
  const auto flood = std::chrono::steady_clock::now();
  for (std::uint32_t i = 0; i < kForged; ++i)
    paced_send(sender, group, announcement_of(forge_participant(i, kForgedLocators)));
  // Requiring equality with the cap also shows the cache was filled; the EXPECT_LE further down
  // checks it never grew past the cap.
  ASSERT_TRUE(eventually([&] { return runtime_->known_participants() == discovery::kMaxRemoteParticipants; },
                         kDiscovery))
      << "only " << runtime_->known_participants() << " forged participants known";

  // A real peer started afterwards finds room and exchanges samples.
  const auto started = std::chrono::steady_clock::now();
  // The peer starts only once the cache is full, so its discovery has to work with the forged
  // entries already present.
  auto* peer = start_peer(
      PeerKind::Cyclone,
      {.role = "echo", .topic = "flood", .echo_topic = "flood_echo", .count = kCount, .size = kSize});
  ASSERT_NE(peer, nullptr);
  // Both sides must match before any write; otherwise the samples could be written while no reader
  // is matched.
  ASSERT_TRUE(runtime_->wait_for_matches(writer, 1, kDiscovery)) << peer->describe();
  ASSERT_TRUE(runtime_->wait_for_matches(reader, 1, kDiscovery)) << peer->describe();
  await_peer_matched(*peer, "matched-readers");
  await_peer_matched(*peer, "matched-writers");
  write_samples(writer, 0, kCount, kSize);
  const auto echoed = receive(0, kCount, kExchange);
  ASSERT_EQ(echoed.size(), kCount) << peer->describe();
  expect_values(echoed, 0, kSize);
  std::cout << "[ flood ] a Cyclone DDS peer started after " << kForged
            << " forged participants was discovered and echoed " << kCount << " samples in "
            << elapsed_ms(started) << " ms\n";

  // If the exchange took longer than 50 s, sleep_until returns at once and the window starts at
  // the end of the exchange.
  std::this_thread::sleep_until(flood + kQuietAfter);
  const auto cpu_before = runtime_cpu_time();
  const auto sent_before = sink.received();
  std::this_thread::sleep_for(kWindow);
  // For example, 0.4 s of thread CPU time over the 10 s window gives 0.04, which is below 0.05.
  const double cpu_share = std::chrono::duration<double>(runtime_cpu_time() - cpu_before) / kWindow;
  // Integer division by the 10 s window; for example, 12345 datagrams gives 1234 per second.
  const auto per_second = (sink.received() - sent_before) / static_cast<std::uint64_t>(kWindow / 1s);
  std::cout << "[ flood ] " << kQuietAfter.count() << " s after the flood: " << per_second
            << " datagrams/s to forged locators (" << sink.received() << " in all), runtime threads at "
            << cpu_share * 100 << " % of a core\n";
  EXPECT_LT(per_second, kMaxDatagramsPerSecond);
  EXPECT_LT(cpu_share, kMaxCpuShare);
  EXPECT_LE(runtime_->known_participants(), discovery::kMaxRemoteParticipants);
  // The real peer's reader is still matched after the quiet period, so it was not dropped along
  // with the forged entries.
  EXPECT_EQ(runtime_->matched_remote_readers(writer), 1u);
}

TEST_F(ForgedPeersTest, AFragmentBombStaysWithinTheReassemblyBudget) {
  // 16 MiB, which is 16777216 bytes.
  constexpr std::size_t kBudget = std::size_t{16} << 20;
  constexpr std::uint32_t kParticipants = 8, kWritersEach = 4, kSamplesEach = 16;
  constexpr std::uint32_t kAnnounced = 1 << 20;
  // Four fragments fill the first 64 kB of an announced sample: memory really written.
  constexpr std::uint16_t kFragment = 16000;
  // 4 × 16000 = 64000 bytes sent for each sample, against 1 MiB announced.
  constexpr rtps::FragmentNumber kFragmentsSent = 4;
  // The second limit is set to a quarter of the budget, 4 MiB.
  start_runtime(122, reliability::ReassemblyLimits{kBudget, kBudget / 4});
  const auto reader = add_reader({"bomb"});
  const ForgedSender sender;
  // The runtime's own SPDP announcement gives the unicast locators that the forged SEDP data and
  // fragments are sent to.
  const auto ours = listen_for_announcement(domain_, runtime_->guid_prefix());
  ASSERT_FALSE(ours.metatraffic_unicast_locators.empty());
  ASSERT_FALSE(ours.default_unicast_locators.empty());
  const auto group = rtps::Locator::udpv4({239, 255, 0, 1}, 7400 + 250 * domain_);

  std::vector<ForgedParticipant> bombers;
  for (std::uint32_t p = 0; p < kParticipants; ++p) {
    bombers.push_back(forge_participant(5000 + p, 1));
    paced_send(sender, group, announcement_of(bombers.back()));
  }
  // Exactly eight known participants shows that only the bombers have been discovered in domain
  // 122.
  ASSERT_TRUE(eventually([&] { return runtime_->known_participants() == kParticipants; }, kDiscovery));
  for (const auto& bomber : bombers) {
    for (std::uint32_t w = 1; w <= kWritersEach; ++w) {
      // Writer key w is also the sequence number, so each bomber's SEDP publications go out as 1
      // to 4, in order.
      paced_send(sender, ours.metatraffic_unicast_locators[0],
                 publication_of(bomber, runtime_->guid_prefix(), w, "bomb", w));
    }
  }
  // 8 × 4 = 32 forged writers must match before any fragment is sent, so the fragments are not
  // dropped as coming from unknown writers.
  ASSERT_TRUE(runtime_->wait_for_matches(reader, kParticipants * kWritersEach, kDiscovery))
      << runtime_->matched_remote_writers(reader) << " forged writers matched";

  const std::size_t before = resident_bytes();
  std::size_t most_held = 0;
  for (const auto& bomber : bombers) {
    for (std::uint32_t w = 1; w <= kWritersEach; ++w) {
      for (std::uint32_t sn = 1; sn <= kSamplesEach; ++sn) {
        // In total 512 samples × 64000 bytes, about 32.8 MB, which is twice the 16 MiB budget, so
        // the runtime must refuse or give up partial samples to stay within it.
        for (rtps::FragmentNumber k = 1; k <= kFragmentsSent; ++k) {
          paced_send(sender, ours.default_unicast_locators[0],
                     fragment_of(bomber, forged_writer_id(w), sn, k, kAnnounced, kFragment));
        }
      }
      // Sampled once after each writer's 16 samples, so a peak between two samples is not seen.
      most_held = std::max(most_held, runtime_->reassembly_bytes());
    }
    // Endpoint discovery takes fragments too, within its own small size cap.
    for (rtps::SequenceNumber sn = kWritersEach + 1; sn <= kWritersEach + 16; ++sn) {
      paced_send(
          sender, ours.metatraffic_unicast_locators[0],
          fragment_of(bomber, discovery::ENTITYID_SEDP_PUBLICATIONS_WRITER, sn, 1, kAnnounced, kFragment));
      paced_send(
          sender, ours.metatraffic_unicast_locators[0],
          fragment_of(bomber, discovery::ENTITYID_SEDP_PUBLICATIONS_WRITER, sn + 100, 1, 60000, kFragment));
    }
  }

  // A real writer's large samples still get through, after everything the bomb sent.
  auto* peer =
      start_peer(PeerKind::Cyclone, {.role = "pub", .topic = "bomb", .count = 4, .size = 100 * 1024});
  ASSERT_NE(peer, nullptr);
  // The 100 KiB samples are fragmented too, so they need room in reassembly after the bomb.
  const auto samples = receive(0, 4, kExchange);
  ASSERT_EQ(samples.size(), 4u) << peer->describe();
  expect_values(samples, 0, 100 * 1024);

  // The min keeps the unsigned subtraction at zero if resident memory shrank.
  const std::size_t grown = resident_bytes() - std::min(before, resident_bytes());
  std::cout << "[ bomb ] " << kParticipants * kWritersEach * kSamplesEach << " samples announced at "
            << (kAnnounced >> 20) << " MiB each, 64 kB of each sent: at most " << (most_held >> 20)
            << " MiB held in reassembly, resident memory grew by " << (grown >> 20) << " MiB (budget "
            << (kBudget >> 20) << " MiB)\n";
  // More than 8 MiB held, so the bomb did press against the budget.
  EXPECT_GT(most_held, kBudget / 2);  // the bomb did reach the budget
  EXPECT_LE(most_held, kBudget);
  // The extra 16 MiB allows for the runtime's other memory use, so growth may be up to 32 MiB.
  EXPECT_LE(grown, kBudget + (std::size_t{16} << 20));
}

}  // namespace
}  // namespace kelvane::interop
