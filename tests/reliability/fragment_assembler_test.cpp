/*
 * Tests FragmentAssembler and ReassemblyPool. FragmentAssembler collects a sample's fragments by
 * sequence number and returns a CompletedSample once every fragment is present. ReassemblyPool
 * charges reassembly memory in chunks against a process budget and a per-participant budget. The
 * tests cover completion in any order, several fragments in one input, trimming of padding on the
 * final fragment, and each refusal with its RejectReason. They also cover eviction of the oldest
 * pending sample, the missing-fragment set, and pool memory growing, being capped and being
 * released.
 */
#include "reliability/fragment_assembler.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <numeric>
#include <optional>
#include <vector>

#include "rtps_fixtures.hpp"

namespace kelvane::reliability {
namespace {

std::vector<std::uint8_t> pattern(std::size_t n) {
  std::vector<std::uint8_t> bytes(n);
  // Each byte is i*7+3 truncated to 8 bits, so a fragment copied to the wrong offset changes the
  // compared bytes.
  for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + 3);
  return bytes;
}

// Fragments first..first+count-1 of sample, cut with fragment size g.
FragmentInput fragments_of(SequenceNumber sn, const std::vector<std::uint8_t>& sample, std::uint16_t g,
                           FragmentNumber first, std::uint16_t count = 1) {
  // Fragment numbers start at 1, so fragment f covers bytes (f-1)*g up to f*g. The end is clipped
  // to the sample, so 2689 bytes with g = 1344 split into 1344, 1344 and 1.
  const std::size_t begin = std::size_t{first - 1} * g;
  const std::size_t end = std::min(sample.size(), begin + std::size_t{count} * g);
  // The fields in order are sequence number, first fragment, fragment count, fragment size, sample
  // size and bytes.
  return FragmentInput{sn,
                       first,
                       count,
                       g,
                       static_cast<std::uint32_t>(sample.size()),
                       std::span(sample).subspan(begin, end - begin)};
}

std::vector<FragmentNumber> members(const rtps::FragmentNumberSet& set) { return testing::members(set); }

TEST(FragmentAssembler, CompletesInAnyOrderWithTheLastFragment) {
  const auto sample = pattern(2689);
  // In each order the fragment that completes the sample comes last.
  const std::array<std::array<FragmentNumber, 3>, 3> orders{{{1, 2, 3}, {3, 1, 2}, {2, 3, 1}}};
  for (const auto& order : orders) {
    FragmentAssembler assembler(AssemblerCaps{});
    for (std::size_t k = 0; k < order.size(); ++k) {
      auto done = assembler.insert(fragments_of(4, sample, 1344, order[k]));
      if (k + 1 < order.size()) {
        EXPECT_FALSE(done.has_value());
        continue;
      }
      ASSERT_TRUE(done.has_value());
      EXPECT_EQ(done->sequence_number, 4);
      EXPECT_TRUE(std::ranges::equal(done->data.span(), sample));
    }
    EXPECT_TRUE(assembler.pending().empty());
    EXPECT_EQ(assembler.rejected(), 0u);
  }
}

TEST(FragmentAssembler, OneSubmessageMayCarrySeveralFragments) {
  const auto sample = pattern(2689);
  FragmentAssembler assembler(AssemblerCaps{});
  const auto first_two = fragments_of(1, sample, 1344, 1, 2);
  // Two full fragments in one input make 2688 bytes, which leaves only fragment 3 missing.
  ASSERT_EQ(first_two.bytes.size(), 2688u);
  EXPECT_FALSE(assembler.insert(first_two).has_value());
  const auto missing = assembler.missing_fragments(1);
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(members(*missing), (std::vector<FragmentNumber>{3}));
  auto done = assembler.insert(fragments_of(1, sample, 1344, 3));
  ASSERT_TRUE(done.has_value());
  EXPECT_TRUE(std::ranges::equal(done->data.span(), sample));
}

TEST(FragmentAssembler, PaddedFinalFragmentIsAcceptedAndTrimmed) {
  const auto sample = pattern(2689);
  // The final fragment should hold 2689 - 2*1344 = 1 byte. Four arrive, and the completed sample
  // is trimmed back to 2689 bytes.
  std::vector<std::uint8_t> padded{sample.back(), 0, 0, 0};  // 1 byte of sample, 3 of padding
  FragmentAssembler assembler(AssemblerCaps{});
  ASSERT_FALSE(assembler.insert(fragments_of(2, sample, 1344, 1, 2)).has_value());
  auto done = assembler.insert(FragmentInput{2, 3, 1, 1344, 2689, padded});
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(done->data.size(), 2689u);
  EXPECT_TRUE(std::ranges::equal(done->data.span(), sample));
}

struct RefusalCase {
  const char* name;
  FragmentInput input;
  AssemblerCaps caps;
  RejectReason reason;
};

TEST(FragmentAssembler, RefusalsTable) {
  static const std::vector<std::uint8_t> full(1344, 0x11);
  static const std::vector<std::uint8_t> one(1, 0x22);
  static const std::vector<std::uint8_t> five(5, 0x22);
  static const std::vector<std::uint8_t> two_full(2688, 0x33);
  const AssemblerCaps defaults{};
  // Judging by the eviction test, the caps are {pending samples, sample bytes, fragment size}. The
  // cases are refused in this order: fragment size 0 even under a 65535 cap, a size above the cap,
  // a count of 0, and 1048577 bytes, one past 1 MiB. Next come starting fragment 0, fragments 3
  // and 4 of a sample with only 3, a start at the u32 maximum whose range would wrap, and an empty
  // sample. Last come the lengths: a final fragment of 1344 or 5 bytes is refused though 4 is
  // accepted, as is a middle fragment of 1 or 1345 bytes.
  const std::vector<RefusalCase> cases = {
      {"fragment size 0", {1, 1, 1, 0, 2689, full}, defaults, RejectReason::BadFragmentSize},
      {"fragment size 0 with cap 65535",
       {1, 1, 1, 0, 2689, full},
       {64, 0x100000, 65535},
       RejectReason::BadFragmentSize},
      {"fragment size above cap",
       {1, 1, 1, 1344, 2689, full},
       {64, 0x100000, 1000},
       RejectReason::BadFragmentSize},
      {"zero fragments in submessage",
       {1, 1, 0, 1344, 2689, full},
       defaults,
       RejectReason::ZeroFragmentsInSubmessage},
      {"sample above 1 MiB", {1, 1, 1, 1344, 1048577, full}, defaults, RejectReason::SampleTooLarge},
      {"starting fragment 0", {1, 0, 1, 1344, 2689, full}, defaults, RejectReason::ZeroStartingFragment},
      {"beyond the last fragment",
       {1, 3, 2, 1344, 2689, two_full},
       defaults,
       RejectReason::BeyondLastFragment},
      {"starting number near u32 max",
       {1, 0xFFFFFFFF, 2, 1344, 2689, full},
       defaults,
       RejectReason::BeyondLastFragment},
      {"empty sample", {1, 1, 1, 1344, 0, {}}, defaults, RejectReason::BeyondLastFragment},
      {"full-size final fragment", {1, 3, 1, 1344, 2689, full}, defaults, RejectReason::LengthMismatch},
      {"final fragment 4 bytes too long",
       {1, 3, 1, 1344, 2689, five},
       defaults,
       RejectReason::LengthMismatch},
      {"short middle fragment", {1, 2, 1, 1344, 2689, one}, defaults, RejectReason::LengthMismatch},
      {"middle fragment with padding",
       {1, 1, 1, 1344, 2689, std::vector<std::uint8_t>(1345)},
       defaults,
       RejectReason::LengthMismatch},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FragmentAssembler assembler(c.caps);
    // A refusal adds one to rejected, records its reason and leaves nothing pending.
    EXPECT_FALSE(assembler.insert(c.input).has_value());
    EXPECT_EQ(assembler.rejected(), 1u);
    EXPECT_EQ(assembler.last_reason(), c.reason);
    EXPECT_TRUE(assembler.pending().empty());
  }
}

TEST(FragmentAssembler, DifferentSizesForAHeldSampleAreRefused) {
  const auto sample = pattern(2689);
  FragmentAssembler assembler(AssemblerCaps{});
  ASSERT_FALSE(assembler.insert(fragments_of(1, sample, 1344, 1)).has_value());
  const auto other = pattern(4000);
  // Once sample 1 is held with 2689 bytes in 1344-byte fragments, an input announcing 4000 bytes
  // or 1000-byte fragments is refused, and fragment 1 stays held.
  EXPECT_FALSE(assembler.insert(fragments_of(1, other, 1344, 2)).has_value());
  EXPECT_EQ(assembler.last_reason(), RejectReason::SizesDiffer);
  EXPECT_FALSE(assembler.insert(fragments_of(1, sample, 1000, 2)).has_value());
  EXPECT_EQ(assembler.last_reason(), RejectReason::SizesDiffer);
  EXPECT_EQ(assembler.rejected(), 2u);
  EXPECT_EQ(assembler.missing_fragments(1).transform(members), (std::vector<FragmentNumber>{2, 3}));
}

TEST(FragmentAssembler, EvictsTheOldestPendingSampleWhenFull) {
  const auto sample = pattern(2689);
  // With a cap of two pending samples, sample 7 evicts sample 5, the oldest. That eviction counts
  // as one rejection even though fragment 7 is kept.
  FragmentAssembler assembler(AssemblerCaps{2, 0x100000, 65535});
  for (SequenceNumber sn : {5, 6})
    ASSERT_FALSE(assembler.insert(fragments_of(sn, sample, 1344, 1)).has_value());
  EXPECT_FALSE(assembler.insert(fragments_of(7, sample, 1344, 1)).has_value());
  EXPECT_EQ(assembler.last_reason(), RejectReason::EvictedOldest);
  EXPECT_EQ(assembler.rejected(), 1u);
  EXPECT_EQ(assembler.pending(), (std::vector<SequenceNumber>{6, 7}));
  // A later fragment of 5 starts a fresh buffer (evicting 6) and needs all fragments again.
  EXPECT_FALSE(assembler.insert(fragments_of(5, sample, 1344, 2)).has_value());
  // Fragment 2 is the only one in the new buffer, so fragments 1 and 3 are missing.
  EXPECT_EQ(assembler.missing_fragments(5).transform(members), (std::vector<FragmentNumber>{1, 3}));
  EXPECT_EQ(assembler.pending(), (std::vector<SequenceNumber>{5, 7}));
}

TEST(FragmentAssembler, MissingFragmentsNameAtMost256FromTheFirstMissing) {
  // The sample has 400 fragments of 16 bytes. After fragment 1 arrives, the missing set starts at
  // 2 and is cut to 256 entries, 2 to 257, though 399 are missing.
  const auto sample = pattern(400 * 16);
  FragmentAssembler assembler(AssemblerCaps{});
  ASSERT_FALSE(assembler.insert(fragments_of(9, sample, 16, 1)).has_value());
  const auto missing = assembler.missing_fragments(9);
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(missing->bitmap_base, 2u);
  EXPECT_EQ(missing->num_bits, 256u);
  std::vector<FragmentNumber> expected(256);
  std::iota(expected.begin(), expected.end(), FragmentNumber{2});
  EXPECT_EQ(members(*missing), expected);
  // A sequence number with no pending sample gives no set.
  EXPECT_FALSE(assembler.missing_fragments(10).has_value());
}

TEST(FragmentAssembler, RepeatedFragmentsDoNotCompleteEarly) {
  const auto sample = pattern(2689);
  FragmentAssembler assembler(AssemblerCaps{});
  // Fragment 2 arriving three times still counts once, and completion also needs fragments 1 and
  // 3.
  for (int k = 0; k < 3; ++k) EXPECT_FALSE(assembler.insert(fragments_of(1, sample, 1344, 2)).has_value());
  EXPECT_FALSE(assembler.insert(fragments_of(1, sample, 1344, 1)).has_value());
  EXPECT_TRUE(assembler.insert(fragments_of(1, sample, 1344, 3)).has_value());
}

// Memory follows what arrives: a sample announced at 1 MiB whose first fragment came holds
// one chunk, and it is handed back when the fragments complete it, whatever their order.
TEST(ReassemblyPool, StorageGrowsWithTheFragmentsReceived) {
  auto pool = std::make_shared<ReassemblyPool>();
  // testing::prefix names the participant whose pool share this assembler draws on.
  FragmentAssembler assembler(AssemblerCaps{}, testing::prefix(1), pool);
  const auto big = pattern(1 << 20);
  ASSERT_FALSE(assembler.insert(fragments_of(1, big, 1344, 1)).has_value());
  // A sample announced at 1 MiB with one fragment received costs about one chunk, not the whole
  // sample.
  EXPECT_LT(pool->bytes(), kReassemblyChunkBytes + 4096);
  EXPECT_GT(pool->bytes(), std::size_t{1344});

  // 200 kB across four chunks, fragments in reverse order.
  const auto sample = pattern(200 * 1000);
  // 200000 / 1344 rounds up to 149 fragments, which are fed from last to first.
  const auto fragments = static_cast<FragmentNumber>((sample.size() + 1343) / 1344);
  std::optional<CompletedSample> done;
  for (FragmentNumber k = fragments; k >= 1; --k) done = assembler.insert(fragments_of(2, sample, 1344, k));
  ASSERT_TRUE(done.has_value());
  EXPECT_TRUE(std::ranges::equal(done->data.span(), sample));
  // Sample 2 was handed back when it completed, and sample 1 still holds its one fragment.
  EXPECT_EQ(assembler.pending(), (std::vector<SequenceNumber>{1}));
}

// One budget for the process and a smaller one per participant: when a fragment would
// exceed one, the oldest incomplete sample goes first (the participant's own, when its
// share is what runs out); a sample of a well-behaved peer is never pushed out by another
// peer's flood of its own size.
TEST(ReassemblyPool, BudgetsDropTheOldestIncompleteSampleFirst) {
  constexpr std::size_t kChunkCost = kReassemblyChunkBytes + 1024;
  // The budgets are counted in chunk costs: ten for the process and three per participant.
  auto pool = std::make_shared<ReassemblyPool>(ReassemblyLimits{10 * kChunkCost, 3 * kChunkCost});
  const auto big = pattern(1 << 20);
  // Up to 1000 pending samples of up to 1 MiB each, so only the pool budgets limit memory here.
  const AssemblerCaps caps{1000, 1 << 20, 65535};
  FragmentAssembler honest(caps, testing::prefix(1), pool);
  ASSERT_FALSE(honest.insert(fragments_of(1, big, 1344, 1)).has_value());

  // One forged participant: its share runs out, its own oldest go.
  FragmentAssembler forged(caps, testing::prefix(2), pool);
  // Twenty samples of one chunk each meet the three-chunk share. Only the newest three, 18 to 20,
  // stay, and the honest assembler's sample is left alone.
  for (SequenceNumber sn = 1; sn <= 20; ++sn)
    ASSERT_FALSE(forged.insert(fragments_of(sn, big, 1344, 1)).has_value());
  EXPECT_EQ(forged.pending(), (std::vector<SequenceNumber>{18, 19, 20}));
  EXPECT_EQ(honest.pending(), (std::vector<SequenceNumber>{1}));

  // Many forged participants: the process budget runs out, the oldest of all go first.
  std::vector<FragmentAssembler> flood;
  // Twenty more participants at one chunk each pass the ten-chunk process budget. The oldest
  // samples of all go, the honest one included, and the pool never exceeds its budget.
  for (std::uint8_t p = 10; p < 30; ++p) {
    flood.emplace_back(caps, testing::prefix(p), pool);
    ASSERT_FALSE(flood.back().insert(fragments_of(1, big, 1344, 1)).has_value());
    EXPECT_LE(pool->bytes(), 10 * kChunkCost);
  }
  EXPECT_TRUE(honest.pending().empty());
  EXPECT_EQ(flood.back().pending(), (std::vector<SequenceNumber>{1}));
  // The forged share alone evicted 17 samples, and the flood adds more.
  EXPECT_GT(pool->evicted_for_limits(), 20u);

  // An assembler that goes takes its samples' memory with it.
  flood.clear();
  EXPECT_EQ(pool->bytes(), 0u);
  ASSERT_FALSE(forged.insert(fragments_of(30, big, 1344, 1)).has_value());
  EXPECT_GT(pool->bytes(), 0u);
  // Assigning a fresh assembler over forged releases the chunk held for its sample 30.
  forged = FragmentAssembler(caps, testing::prefix(3), pool);
  EXPECT_EQ(pool->bytes(), 0u);
}

// With fragments of a few bytes, finding the missing ones skips what is complete instead
// of looking at every fragment received.
TEST(ReassemblyPool, MissingFragmentsOfTinyFragmentsStartAfterWhatIsComplete) {
  // A single pending sample receives 200000 four-byte fragments in batches of 1000. The missing
  // set then starts at 200001 and is cut to 256 entries.
  FragmentAssembler assembler(AssemblerCaps{1, 1 << 20, 65535});
  const auto sample = pattern(1 << 20);
  const FragmentNumber received = 200'000;
  for (FragmentNumber k = 1; k <= received; k += 1000) {
    ASSERT_FALSE(assembler.insert(fragments_of(1, sample, 4, k, 1000)).has_value());
  }
  const auto missing = assembler.missing_fragments(1);
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(missing->bitmap_base, received + 1);
  EXPECT_EQ(missing->num_bits, 256u);
}

}  // namespace
}  // namespace kelvane::reliability
