// Deterministic end-to-end proof of the reliability machines: writers and readers talk
// through an in-memory network that drops, duplicates, delays and reorders datagrams
// (seeded), while `now` advances in tick-sized steps as in the runtime.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <iostream>
#include <map>
#include <memory>
#include <random>
#include <variant>
#include <vector>

#include "reliability/reliable_reader.hpp"
#include "reliability/reliable_writer.hpp"
#include "rtps/datagram.hpp"
#include "rtps_fixtures.hpp"

namespace kelvane::reliability {
namespace {

using namespace std::chrono_literals;

// Drives reliable writers and readers through a seeded in-memory network and checks that each
// reader gets every sample once, in order and byte-exact. Domain owns the Network, the writer and
// reader nodes and a round counter; each step advances the round, hands due datagrams to the node
// whose locator port matches, then runs every writer's tick and every reader's tick_outbound,
// feeding their output back into the network. Readers record delivered sequence numbers per writer
// GUID and count payloads that differ from payload_of. Tests write through Domain, then run_until
// steps until has_all holds or kRoundLimit is exceeded.
constexpr std::chrono::nanoseconds kTick = 5ms;
// Each datagram copy is due round + 1 + rng % 4, so it arrives one to four rounds after it was
// sent, and a later send can overtake an earlier one.
constexpr std::uint64_t kMaxDelayRounds = 4;
// 100 per mille gives each copy that survives loss a 10% chance of being sent twice.
constexpr std::uint32_t kDuplicatePerMille = 100;
constexpr std::size_t kLargeSample = 40'000;  // 30 DATA_FRAGs of 1344 bytes
// run_until fails once more than 200000 rounds pass without convergence, which at 5 ms a tick is
// 1000 s of simulated time.
constexpr std::uint64_t kRoundLimit = 200'000;

// Sample bytes derived from writer and sequence number, so every delivery can be checked.
std::vector<std::uint8_t> payload_of(std::size_t writer, SequenceNumber sn) {
  // Every seventh sample is fragmented; the others are small DATA of every length modulo 4,
  // so the alignment padding of DATA bodies must never reach the reader.
  const std::size_t size =
      sn % 7 == 3 ? kLargeSample + static_cast<std::size_t>(sn % 5) : 61 + static_cast<std::size_t>(sn % 23);
  // Sizes: sn 3 gives 40000 + 3 = 40003 bytes, sn 1 gives 61 + 1 = 62; small sizes span 61 to 83
  // and so cover every length modulo 4.
  std::vector<std::uint8_t> bytes(size);
  // The seed mixes writer index and sequence number, so the bytes depend on both and to_reader can
  // recompute them from a delivered sample alone.
  std::uint64_t x =
      (writer + 1) * 0x9E3779B97F4A7C15ULL ^ static_cast<std::uint64_t>(sn) * 0xBF58476D1CE4E5B9ULL;
  for (auto& b : bytes) {
    // Each output byte is the top byte of a running shift-and-multiply state, which makes the
    // content deterministic.
    x ^= x >> 29;
    x *= 0x94D049BB133111EBULL;
    b = static_cast<std::uint8_t>(x >> 56);
  }
  // Encapsulation header: XCDR2 little-endian, options 0.
  bytes[0] = 0x00;
  // The first four bytes are overwritten after the fill, so they are fixed rather than
  // pseudo-random.
  bytes[1] = 0x07;
  bytes[2] = 0x00;
  bytes[3] = 0x00;
  return bytes;
}

// What a reader hands out for a written payload: a DATA body is padded to a multiple of 4
// on the wire, the encapsulation options announce that padding and the reader drops it,
// so the sample bytes arrive unchanged and only the options bits tell of the padding.
// Fragmented samples carry their exact size and are delivered as written.
std::vector<std::uint8_t> as_delivered(std::vector<std::uint8_t> payload) {
  // Example: a 62-byte payload gives 62 % 4 = 2, so byte 3 becomes (4 - 2) % 4 = 2; a 64-byte
  // payload gets 0. Payloads of at least kLargeSample bytes are left as written.
  if (payload.size() < kLargeSample) payload[3] = static_cast<std::uint8_t>((4 - payload.size() % 4) % 4);
  return payload;
}

// Holds datagrams in flight, each with a due round and a random order key; send schedules copies
// and take_due removes and shuffles the ones whose round has come.
class Network {
 public:
  // One generator drives loss, duplication, delay and ordering, so the same seed and the same
  // sequence of calls reproduce the same run.
  Network(std::uint64_t seed, std::uint32_t loss_per_mille) : rng_(seed), loss_per_mille_(loss_per_mille) {}

  // Loss and duplication are decided separately for each target locator, while all copies share
  // one byte buffer.
  void send(const OutboundDatagram& datagram, std::uint64_t round) {
    auto shared = std::make_shared<const std::vector<std::uint8_t>>(datagram.bytes);
    for (const Locator& to : *datagram.targets) {
      if (chance(loss_per_mille_)) continue;
      const int copies = chance(kDuplicatePerMille) ? 2 : 1;
      for (int c = 0; c < copies; ++c) {
        // Elements of a braced initializer are evaluated left to right, so the delay is drawn
        // before the order key.
        in_flight_.push_back(InFlight{round + 1 + rng_() % kMaxDelayRounds, rng_(), to.port, shared});
      }
    }
  }

  struct Delivery {
    std::uint32_t port;
    std::shared_ptr<const std::vector<std::uint8_t>> bytes;
  };

  // Datagrams due this round, in a random order.
  std::vector<Delivery> take_due(std::uint64_t round) {
    // Not-yet-due datagrams move to the front and everything with due <= round to the tail;
    // partition is not stable, but the sort below makes that irrelevant.
    auto due = std::partition(in_flight_.begin(), in_flight_.end(),
                              [&](const InFlight& f) { return f.due > round; });
    std::vector<InFlight> taken(std::make_move_iterator(due), std::make_move_iterator(in_flight_.end()));
    in_flight_.erase(due, in_flight_.end());
    // Sorting on the random key reorders datagrams that fall due in the same round, independent of
    // their send order.
    std::sort(taken.begin(), taken.end(),
              [](const InFlight& a, const InFlight& b) { return a.order < b.order; });
    std::vector<Delivery> out;
    for (auto& f : taken) out.push_back(Delivery{f.port, std::move(f.bytes)});
    return out;
  }

  [[nodiscard]] std::size_t in_flight() const { return in_flight_.size(); }

 private:
  // A scheduled copy: due is the round it is delivered in, order its random sort key, port the
  // target node's address.
  struct InFlight {
    std::uint64_t due;
    std::uint64_t order;
    std::uint32_t port;
    std::shared_ptr<const std::vector<std::uint8_t>> bytes;
  };

  // Example: per_mille 300 is true when rng % 1000 is 0 to 299, a 30% chance; 0 is never true and
  // 1000 always.
  bool chance(std::uint32_t per_mille) { return rng_() % 1000 < per_mille; }

  std::mt19937_64 rng_;
  std::uint32_t loss_per_mille_;
  std::vector<InFlight> in_flight_;
};

// A writer with its own prefix and a locator whose port is its address on the Network.
struct WriterNode {
  GuidPrefix prefix;
  Locator locator;
  std::unique_ptr<ReliableWriter> writer;
};

// delivered is appended to even when a payload mismatches, so order and content are checked
// independently.
struct ReaderNode {
  GuidPrefix prefix;
  Locator locator;
  std::unique_ptr<ReliableReader> reader;
  std::map<Guid, std::vector<SequenceNumber>> delivered;  // per writer, in delivery order
  std::size_t payload_mismatches = 0;
};

// Writers and readers of one simulated domain. Every writer uses the same entity id, as
// the first writer of every process does in practice.
class Domain {
 public:
  Domain(std::uint64_t seed, std::uint32_t loss_per_mille) : net_(seed, loss_per_mille) {}

  std::size_t add_writer() {
    const auto index = writers_.size();
    // Each node takes the next port from 7410 upward, so within one Domain no two nodes share a
    // port and receive reaches exactly one node.
    WriterNode node{testing::prefix(static_cast<std::uint8_t>(0x40 + 16 * index)), locator(), nullptr};
    ReliableWriterConfig config;
    // Keep-all history with a cap of 100000 samples, far above the 140 that any test here writes.
    config.history_kind = KeepAll{};
    config.max_samples = 100'000;
    config.writer_guid = Guid{node.prefix, testing::kWriterId};
    node.writer = std::make_unique<ReliableWriter>(config);
    writers_.push_back(std::move(node));
    return index;
  }

  std::size_t add_reader() {
    const auto index = readers_.size();
    // Reader prefixes start at 0x08 while writer prefixes start at 0x40.
    ReaderNode node{testing::prefix(static_cast<std::uint8_t>(0x08 + 16 * index)), locator(), nullptr, {}, 0};
    ReliableReaderConfig config;
    config.reader_guid = Guid{node.prefix, testing::kReaderId};
    node.reader = std::make_unique<ReliableReader>(config);
    readers_.push_back(std::move(node));
    return index;
  }

  // Matches both ways; a volatile writer starts the reader after its newest sample.
  void match(std::size_t w, std::size_t r, bool volatile_writer, bool reliable = true) {
    auto& writer = writers_[w];
    auto& reader = readers_[r];
    ReaderProxy proxy;
    proxy.remote_reader_guid = reader.reader->reader_guid();
    proxy.locators = {reader.locator};
    proxy.reliable = reliable;
    if (volatile_writer) {
      // Example: after 30 writes highest_sent is 30 and joined_at 31, the start the late-joiner
      // test expects.
      proxy.highest_sent = writer.writer->last_sequence_number();
      proxy.joined_at = proxy.highest_sent + 1;
    }
    writer.writer->add_reader_proxy(proxy);
    WriterProxy wp;
    wp.remote_writer_guid = writer.writer->writer_guid();
    wp.locators = {writer.locator};
    wp.reliable = reliable;
    reader.reader->add_writer_proxy(wp);
  }

  void write(std::size_t w) {
    auto& writer = *writers_[w].writer;
    // The payload is built for last_sequence_number() + 1, the number to_reader later recomputes
    // it from.
    const auto sent = writer.write(payload_of(w, writer.last_sequence_number() + 1));
    // A failed ASSERT returns from this void function; callers detect it through HasFatalFailure.
    ASSERT_TRUE(sent.has_value());
    for (const auto& d : *sent) net_.send(d, round_);
  }

  // A deferred write: only the datagrams it filled go out now.
  void write_deferred(std::size_t w) {
    auto& writer = *writers_[w].writer;
    const auto sent = writer.write_deferred(payload_of(w, writer.last_sequence_number() + 1), now());
    ASSERT_TRUE(sent.has_value());
    for (const auto& d : *sent) net_.send(d, round_);
  }

  void flush(std::size_t w) {
    // Sends whatever deferred data the writer still holds at the current time.
    const auto sent = writers_[w].writer->flush(now());
    ASSERT_TRUE(sent.has_value());
    for (const auto& d : *sent) net_.send(d, round_);
  }

  // One tick of the runtime: receive what is due, then the periodic work of everyone.
  void step() {
    // The round advances first, so a datagram sent in this round is due no earlier than the next
    // round.
    ++round_;
    const auto now = this->now();
    // Receiving comes before the periodic work, so replies to this round's traffic go out in the
    // same step.
    for (auto& delivery : net_.take_due(round_)) receive(delivery, now);
    for (auto& w : writers_) {
      const auto out = w.writer->tick(now);
      ASSERT_TRUE(out.has_value());
      for (const auto& d : *out) net_.send(d, round_);
    }
    for (auto& r : readers_) {
      const auto out = r.reader->tick_outbound(now);
      ASSERT_TRUE(out.has_value());
      for (const auto& d : *out) net_.send(d, round_);
    }
  }

  [[nodiscard]] std::uint64_t round() const { return round_; }
  // Simulated time is round * 5 ms, e.g. round 200 is 1 s.
  [[nodiscard]] std::chrono::nanoseconds now() const { return kTick * static_cast<std::int64_t>(round_); }
  [[nodiscard]] const ReaderNode& reader(std::size_t r) const { return readers_[r]; }
  [[nodiscard]] const WriterNode& writer(std::size_t w) const { return writers_[w]; }

  // Checks only the count; from 31 to 60 requires 30 deliveries. Exact contents are checked
  // separately by the tests.
  [[nodiscard]] bool has_all(std::size_t r, std::size_t w, SequenceNumber from, SequenceNumber to) const {
    const auto it = readers_[r].delivered.find(writers_[w].writer->writer_guid());
    const auto count = static_cast<std::size_t>(to - from + 1);
    return it != readers_[r].delivered.end() && it->second.size() >= count;
  }

 private:
  Locator locator() { return Locator::udpv4({127, 0, 0, 1}, next_port_++); }

  void receive(const Network::Delivery& delivery, std::chrono::nanoseconds now) {
    // The buffer may be shared by duplicates, so decoding works on a copy; a datagram that fails
    // to decode aborts receive.
    const auto decoded = rtps::decode_datagram(SharedBytes::copy_of(*delivery.bytes));
    ASSERT_TRUE(decoded.has_value());
    for (auto& w : writers_) {
      if (w.locator.port == delivery.port) to_writer(*w.writer, *decoded);
    }
    for (auto& r : readers_) {
      if (r.locator.port == delivery.port) to_reader(r, *decoded, now);
    }
  }

  // Only AckNack and NackFrag reach a writer; the remote reader GUID is the datagram's prefix
  // joined with the submessage's reader id.
  static void to_writer(ReliableWriter& writer, const rtps::DecodedDatagram& datagram) {
    for (const auto& sub : datagram.submessages) {
      if (const auto* acknack = std::get_if<rtps::AckNackSubmessage>(&sub)) {
        writer.handle_acknack(Guid{datagram.guid_prefix, acknack->reader_id}, *acknack);
      } else if (const auto* nack = std::get_if<rtps::NackFragSubmessage>(&sub)) {
        writer.handle_nackfrag(Guid{datagram.guid_prefix, nack->reader_id}, *nack);
      }
    }
  }

  // Each submessage is handled on its own, and samples it releases are checked right away.
  void to_reader(ReaderNode& node, const rtps::DecodedDatagram& datagram, std::chrono::nanoseconds now) {
    const GuidPrefix& source = datagram.guid_prefix;
    for (const auto& sub : datagram.submessages) {
      std::vector<DeliveredSample> delivered;
      if (const auto* data = std::get_if<rtps::DataSubmessage>(&sub)) {
        delivered = node.reader->handle_data(source, *data);
      } else if (const auto* frag = std::get_if<rtps::DataFragSubmessage>(&sub)) {
        delivered = node.reader->handle_data_frag(source, *frag, now);
      } else if (const auto* gap = std::get_if<rtps::GapSubmessage>(&sub)) {
        delivered = node.reader->handle_gap(source, *gap);
      } else if (const auto* hb = std::get_if<rtps::HeartbeatSubmessage>(&sub)) {
        delivered = node.reader->handle_heartbeat(source, *hb, now);
      }
      for (const auto& sample : delivered) {
        std::size_t w = 0;
        while (w < writers_.size() && writers_[w].writer->writer_guid() != sample.writer_guid) ++w;
        // A sample from a GUID that matches no writer fails fatally here.
        ASSERT_LT(w, writers_.size());
        // The expected bytes are rebuilt from writer index and sequence number, then adjusted by
        // as_delivered.
        if (!std::ranges::equal(sample.payload.span(), as_delivered(payload_of(w, sample.sequence_number)))) {
          ++node.payload_mismatches;
        }
        node.delivered[sample.writer_guid].push_back(sample.sequence_number);
      }
    }
  }

  Network net_;
  std::vector<WriterNode> writers_;
  std::vector<ReaderNode> readers_;
  std::uint64_t round_ = 0;
  std::uint32_t next_port_ = 7410;
};

// Inclusive on both ends; from greater than to yields an empty vector.
std::vector<SequenceNumber> range(SequenceNumber from, SequenceNumber to) {
  std::vector<SequenceNumber> out;
  for (SequenceNumber sn = from; sn <= to; ++sn) out.push_back(sn);
  return out;
}

// Steps until done() holds; returns the rounds that took, failing at the limit.
template <typename Done>
std::uint64_t run_until(Domain& domain, Done done) {
  // Rounds are counted from entry, so a test's writing phase is excluded from the result.
  const auto start = domain.round();
  while (!done()) {
    domain.step();
    // Checking HasFatalFailure stops the loop after an ASSERT inside step instead of spinning on
    // to the limit.
    if (::testing::Test::HasFatalFailure() || domain.round() - start > kRoundLimit) {
      ADD_FAILURE() << "no convergence after " << domain.round() - start << " rounds";
      return domain.round() - start;
    }
  }
  return domain.round() - start;
}

// Immediate writes go out one step apart. Deferred writes come in bursts that fill
// datagrams of the default mtu; every other burst is flushed, the tick sends the others.
enum class Writes { Immediate, Deferred };
// With deferred writes, 140 samples give a step after every 20th write and a flush after each
// 40th, so bursts 2, 4 and 6 are flushed and the others are left to tick.
constexpr SequenceNumber kBurst = 20;

struct LossCase {
  std::uint32_t loss_per_mille;
  Writes writes;
};

// Parameterized by loss rate and write mode; each case runs several seeds.
class LossySimulation : public ::testing::TestWithParam<LossCase> {};

constexpr std::uint64_t kSeedsPerLossRate = 8;

TEST_P(LossySimulation, EveryReaderGetsEverySampleOnceAndInOrder) {
  // sn % 7 == 3 holds for 3, 10, ..., 136, which is 20 samples.
  constexpr SequenceNumber kSamples = 140;  // 20 of them fragmented into 30 DATA_FRAGs
  const std::uint32_t loss = GetParam().loss_per_mille;
  const bool deferred = GetParam().writes == Writes::Deferred;
  std::uint64_t worst = 0;
  for (std::uint64_t seed = 1; seed <= kSeedsPerLossRate; ++seed) {
    SCOPED_TRACE(seed);
    // seed * 1000 + loss gives each seed and loss rate its own network seed.
    Domain domain(seed * 1000 + loss, loss);
    const auto w = domain.add_writer();
    const auto r1 = domain.add_reader();
    const auto r2 = domain.add_reader();
    domain.match(w, r1, false);
    domain.match(w, r2, false);
    for (SequenceNumber sn = 1; sn <= kSamples; ++sn) {
      if (!deferred) {
        domain.write(w);
        domain.step();
      } else {
        domain.write_deferred(w);
        if (sn % (2 * kBurst) == 0) domain.flush(w);
        if (sn % kBurst == 0) domain.step();
      }
      ASSERT_FALSE(HasFatalFailure());
    }
    const auto rounds = run_until(
        domain, [&] { return domain.has_all(r1, w, 1, kSamples) && domain.has_all(r2, w, 1, kSamples); });
    worst = std::max(worst, rounds);
    const Guid writer_guid = domain.writer(w).writer->writer_guid();
    for (const auto r : {r1, r2}) {
      // Equality with 1..140 rules out gaps, duplicates and reordering at once.
      EXPECT_EQ(domain.reader(r).delivered.at(writer_guid), range(1, kSamples));
      EXPECT_EQ(domain.reader(r).payload_mismatches, 0u);
    }
    if (loss > 0) {
      EXPECT_GT(domain.writer(w).writer->nackfrag_count(), 0u);  // fragment repair was needed
    }
    // Nothing arrives twice later on either.
    for (int i = 0; i < 200; ++i) domain.step();
    for (const auto r : {r1, r2})
      EXPECT_EQ(domain.reader(r).delivered.at(writer_guid).size(), std::size_t{kSamples});
  }
  // The ms figure multiplies by 5, matching kTick.
  std::cout << "[ simulation ] " << (deferred ? "deferred writes, " : "") << "loss " << loss / 10
            << "%: worst of " << kSeedsPerLossRate << " seeds converged " << worst << " rounds (" << worst * 5
            << " ms) after the last write\n";
}

INSTANTIATE_TEST_SUITE_P(Loss, LossySimulation,
                         ::testing::Values(LossCase{0, Writes::Immediate}, LossCase{100, Writes::Immediate},
                                           LossCase{300, Writes::Immediate}, LossCase{500, Writes::Immediate},
                                           LossCase{0, Writes::Deferred}, LossCase{100, Writes::Deferred},
                                           LossCase{300, Writes::Deferred}, LossCase{500, Writes::Deferred}),
                         [](const auto& param_info) {
                           // Names look like loss30 or deferred_loss30.
                           return std::string(param_info.param.writes == Writes::Deferred ? "deferred_"
                                                                                          : "") +
                                  "loss" + std::to_string(param_info.param.loss_per_mille / 10);
                         });

// Loss is 20%; the early reader is matched before any write, so it starts at 1, while the late one
// is matched after 30 writes and starts at 31.
TEST(Simulation, LateJoinerOfAVolatileWriterGetsOnlyLaterSamples) {
  Domain domain(11, 200);
  const auto w = domain.add_writer();
  const auto early = domain.add_reader();
  const auto late = domain.add_reader();
  domain.match(w, early, true);
  for (int i = 0; i < 30; ++i) {
    domain.write(w);
    domain.step();
  }
  // 50 idle steps let the first 30 samples settle before the late match.
  for (int i = 0; i < 50; ++i) domain.step();
  domain.match(w, late, true);
  for (int i = 0; i < 30; ++i) {
    domain.write(w);
    domain.step();
  }
  const auto rounds =
      run_until(domain, [&] { return domain.has_all(early, w, 1, 60) && domain.has_all(late, w, 31, 60); });
  std::cout << "[ simulation ] late joiner: converged " << rounds << " rounds after the last write\n";
  const Guid writer_guid = domain.writer(w).writer->writer_guid();
  EXPECT_EQ(domain.reader(early).delivered.at(writer_guid), range(1, 60));
  EXPECT_EQ(domain.reader(late).delivered.at(writer_guid), range(31, 60));
  EXPECT_EQ(domain.reader(late).payload_mismatches, 0u);
}

// The writers differ only in prefix; the reader must keep them apart and count no unknown writer.
TEST(Simulation, TwoWritersWithTheSameEntityIdAreBothHeard) {
  Domain domain(21, 300);
  const auto w1 = domain.add_writer();
  const auto w2 = domain.add_writer();
  const auto r = domain.add_reader();
  domain.match(w1, r, false);
  domain.match(w2, r, false);
  ASSERT_EQ(domain.writer(w1).writer->writer_guid().entity_id,
            domain.writer(w2).writer->writer_guid().entity_id);
  for (int i = 0; i < 40; ++i) {
    domain.write(w1);
    domain.write(w2);
    domain.step();
  }
  const auto rounds =
      run_until(domain, [&] { return domain.has_all(r, w1, 1, 40) && domain.has_all(r, w2, 1, 40); });
  std::cout << "[ simulation ] two writers: converged " << rounds << " rounds after the last write\n";
  EXPECT_EQ(domain.reader(r).delivered.at(domain.writer(w1).writer->writer_guid()), range(1, 40));
  EXPECT_EQ(domain.reader(r).delivered.at(domain.writer(w2).writer->writer_guid()), range(1, 40));
  EXPECT_EQ(domain.reader(r).payload_mismatches, 0u);
  EXPECT_EQ(domain.reader(r).reader->unknown_writer(), 0u);
}

// match(w, r, true, false) makes the pair volatile and best-effort, with 30% loss.
TEST(Simulation, BestEffortDeliversNewerSamplesOnlyAndNeverAsks) {
  constexpr SequenceNumber kSamples = 140;
  Domain domain(41, 300);
  const auto w = domain.add_writer();
  const auto r = domain.add_reader();
  domain.match(w, r, true, false);
  for (SequenceNumber sn = 1; sn <= kSamples; ++sn) {
    domain.write(w);
    domain.step();
  }
  for (int i = 0; i < 200; ++i) domain.step();
  const auto& delivered = domain.reader(r).delivered.at(domain.writer(w).writer->writer_guid());
  // More than 46 of 140 samples must arrive.
  EXPECT_GT(delivered.size(), std::size_t{kSamples / 3});
  EXPECT_LT(delivered.size(), std::size_t{kSamples});  // lost samples stay lost
  // greater_equal finds the first pair where a >= b; finding none means strictly increasing, so no
  // duplicate or reordered delivery.
  EXPECT_TRUE(std::ranges::adjacent_find(delivered, std::greater_equal<>()) == delivered.end());
  EXPECT_EQ(domain.reader(r).payload_mismatches, 0u);
  // Best effort means the reader sends no AckNack or NackFrag and the writer no heartbeat.
  EXPECT_EQ(domain.reader(r).reader->acknack_count(), 0u);
  EXPECT_EQ(domain.reader(r).reader->nackfrag_count(), 0u);
  EXPECT_EQ(domain.writer(w).writer->heartbeat_count(), 0u);
}

}  // namespace
}  // namespace kelvane::reliability
