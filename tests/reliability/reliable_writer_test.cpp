#include "reliability/reliable_writer.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <numeric>
#include <variant>
#include <vector>

#include "observability/component_metrics.hpp"
#include "rtps/datagram.hpp"
#include "rtps_fixtures.hpp"

namespace kelvane::reliability {
namespace {

using namespace std::chrono_literals;
using testing::kReaderId;
using testing::kWriterId;

const GuidPrefix kOwnPrefix = testing::prefix(0x40);
const Guid kReaderGuid{testing::prefix(0x10), kReaderId};
const Locator kReaderLocator = Locator::udpv4({127, 0, 0, 1}, 7412);

ReaderProxy reader_proxy(Guid guid = kReaderGuid) {
  ReaderProxy proxy;
  proxy.remote_reader_guid = guid;
  proxy.locators = {kReaderLocator};
  return proxy;
}

ReliableWriterConfig config(HistoryKind kind = KeepAll{}) {
  ReliableWriterConfig c;
  c.history_kind = kind;
  c.writer_guid = Guid{kOwnPrefix, kWriterId};
  c.reader_proxies = {reader_proxy()};
  return c;
}

std::vector<std::uint8_t> sample(std::size_t n, std::uint8_t seed = 0) {
  std::vector<std::uint8_t> bytes(n);
  for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>(seed + i * 13);
  if (n >= 4) {
    bytes[0] = 0x00;
    bytes[1] = 0x07;  // XCDR2 little-endian identifier
  }
  return bytes;
}

// The participant a datagram is addressed to: its leading INFO_DST.
std::optional<GuidPrefix> destination_of(const OutboundDatagram& datagram) {
  auto decoded = rtps::decode_datagram(datagram.bytes);
  if (!decoded || decoded->submessages.empty()) return std::nullopt;
  const auto* dst = std::get_if<rtps::InfoDestination>(&decoded->submessages[0]);
  return dst ? std::optional(dst->guid_prefix) : std::nullopt;
}

// Every submessage of the datagrams after their INFO_DST, in order, after checking
// header, targets and that each datagram is addressed to one participant.
std::vector<rtps::ParsedSubmessage> decode_all(const std::vector<OutboundDatagram>& datagrams,
                                               std::size_t mtu = 1472) {
  std::vector<rtps::ParsedSubmessage> out;
  for (const auto& d : datagrams) {
    EXPECT_LE(d.bytes.size(), mtu);
    EXPECT_NE(d.targets, nullptr);
    auto decoded = rtps::decode_datagram(d.bytes);
    EXPECT_TRUE(decoded.has_value());
    if (!decoded) continue;
    EXPECT_EQ(decoded->guid_prefix, kOwnPrefix);
    EXPECT_EQ(decoded->vendor_id, rtps::VENDORID_KELVANE);
    EXPECT_TRUE(destination_of(d).has_value()) << "no INFO_DST first";
    for (std::size_t i = 1; i < decoded->submessages.size(); ++i) out.push_back(decoded->submessages[i]);
  }
  return out;
}

template <typename T>
std::vector<T> only(const std::vector<rtps::ParsedSubmessage>& submessages) {
  std::vector<T> out;
  for (const auto& s : submessages) {
    EXPECT_TRUE(std::holds_alternative<T>(s));
    if (const auto* t = std::get_if<T>(&s)) out.push_back(*t);
  }
  return out;
}

template <typename T>
std::vector<T> those(const std::vector<rtps::ParsedSubmessage>& submessages) {
  std::vector<T> out;
  for (const auto& s : submessages) {
    if (const auto* t = std::get_if<T>(&s)) out.push_back(*t);
  }
  return out;
}

// Counts of the ACKNACKs and NACK_FRAGs the tests send: always newer than the last.
std::uint32_t next_count() {
  static std::uint32_t count = 0;
  return ++count;
}

// An ACKNACK from `reader` acknowledging everything below `base` and asking for `requested`.
void acknack(ReliableWriter& writer, SequenceNumber base, const std::vector<SequenceNumber>& requested = {},
             const Guid& reader = kReaderGuid) {
  rtps::AckNackSubmessage m;
  m.reader_id = reader.entity_id;
  m.writer_id = kWriterId;
  m.reader_sn_state.bitmap_base = base;
  for (const SequenceNumber sn : requested) (void)m.reader_sn_state.add(sn);
  m.count = next_count();
  writer.handle_acknack(reader, m);
}

std::vector<SequenceNumber> range_of(SequenceNumber from, SequenceNumber to) {
  std::vector<SequenceNumber> out;
  for (SequenceNumber sn = from; sn <= to; ++sn) out.push_back(sn);
  return out;
}

std::vector<SequenceNumber> data_sns(const std::vector<rtps::ParsedSubmessage>& submessages) {
  std::vector<SequenceNumber> out;
  for (const auto& data : those<rtps::DataSubmessage>(submessages)) out.push_back(data.writer_sn);
  return out;
}

std::vector<OutboundDatagram> ok(DatagramsResult result) {
  EXPECT_TRUE(result.has_value()) << (result ? "" : rtps::to_string(result.error()));
  return result ? std::move(*result) : std::vector<OutboundDatagram>{};
}

std::string error_text(const DatagramsResult& result) {
  EXPECT_FALSE(result.has_value());
  if (result) return {};
  const auto* range = result.error().get_if<rtps::WireFormatError::ValueOutOfRange>();
  return range ? std::string(range->text) : rtps::to_string(result.error());
}

TEST(ReliableWriter, SmallSampleIsOneDataLargeOneIsFragmented) {
  ReliableWriter writer(config());
  const auto fits = sample(1344);
  const auto datagrams = ok(writer.write(fits));
  ASSERT_EQ(datagrams.size(), 1u);
  EXPECT_EQ(*datagrams[0].targets, LocatorList{kReaderLocator});
  const auto data = only<rtps::DataSubmessage>(decode_all(datagrams));
  ASSERT_EQ(data.size(), 1u);
  EXPECT_EQ(data[0].writer_sn, 1);
  EXPECT_EQ(data[0].reader_id, kReaderId);
  EXPECT_EQ(data[0].writer_id, kWriterId);
  EXPECT_TRUE(data[0].has_data);
  EXPECT_FALSE(data[0].inline_qos.has_value());
  EXPECT_TRUE(std::ranges::equal(data[0].serialized_payload.span(), fits));

  const auto large = sample(1345);
  const auto frags = only<rtps::DataFragSubmessage>(decode_all(ok(writer.write(large))));
  ASSERT_EQ(frags.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(frags[i].writer_sn, 2);
    EXPECT_EQ(frags[i].fragment_starting_num, i + 1);
    EXPECT_EQ(frags[i].fragments_in_submessage, 1);
    EXPECT_EQ(frags[i].fragment_size, 1344);
    EXPECT_EQ(frags[i].sample_size, 1345u);
  }
  EXPECT_TRUE(std::ranges::equal(frags[0].fragment_data.span(), std::span(large).first(1344)));
  // The last fragment holds one byte; the framing pads the body to 4.
  ASSERT_GE(frags[1].fragment_data.size(), 1u);
  EXPECT_LE(frags[1].fragment_data.size(), 4u);
  EXPECT_EQ(frags[1].fragment_data.span()[0], large.back());
}

TEST(ReliableWriter, ProxyBehindGetsNewSamplesLiveAndTheRestByRepair) {
  auto c = config();
  c.reader_proxies.clear();
  ReliableWriter writer(c);
  for (int i = 0; i < 4; ++i) (void)writer.write(sample(8));
  auto behind = reader_proxy();
  behind.highest_sent = 3;
  writer.add_reader_proxy(behind);
  auto live = only<rtps::DataSubmessage>(decode_all(ok(writer.write(sample(8)))));
  ASSERT_EQ(live.size(), 1u);
  EXPECT_EQ(live[0].writer_sn, 5);
  EXPECT_EQ(writer.reader_proxies()[0].highest_sent, 5);
  const std::vector<SequenceNumber> wanted{4};
  acknack(writer, 4, wanted);
  const auto subs = decode_all(ok(writer.tick(0s)));
  ASSERT_EQ(subs.size(), 2u);  // the repaired DATA and the heartbeat
  EXPECT_EQ(std::get<rtps::DataSubmessage>(subs[0]).writer_sn, 4);
}

TEST(ReliableWriter, BestEffortReaderGetsSamplesButNoHeartbeatsOrRepairs) {
  auto c = config();
  c.reader_proxies[0].reliable = false;
  ReliableWriter writer(c);
  const auto sent = decode_all(ok(writer.write_with_heartbeat(sample(8), 0s)));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<rtps::DataSubmessage>(sent[0]));
  const std::vector<SequenceNumber> wanted{1};
  acknack(writer, 1, wanted);
  EXPECT_TRUE(ok(writer.tick(1s)).empty());
  EXPECT_TRUE(ok(writer.tick(2s)).empty());
  EXPECT_EQ(writer.heartbeat_count(), 0u);
  EXPECT_EQ(writer.reader_proxies()[0].highest_acknowledged, 0);
}

TEST(ReliableWriter, AcknackAcknowledgesBelowBaseAndQueuesRepairs) {
  ReliableWriter writer(config());
  for (int i = 0; i < 12; ++i) (void)writer.write(sample(8));
  const std::vector<SequenceNumber> first{3, 5, 11};
  acknack(writer, 3, first);
  EXPECT_EQ(writer.reader_proxies()[0].requested_changes, (std::set<SequenceNumber>{3, 5, 11}));
  acknack(writer, 10);
  EXPECT_EQ(writer.reader_proxies()[0].highest_acknowledged, 9);
  EXPECT_EQ(writer.reader_proxies()[0].requested_changes, (std::set<SequenceNumber>{11}));
  acknack(writer, 4);  // never goes back
  EXPECT_EQ(writer.reader_proxies()[0].highest_acknowledged, 9);
}

TEST(ReliableWriter, RequestsBeyondTheLastWriteAreIgnored) {
  ReliableWriter writer(config());
  (void)writer.write(sample(8));
  const std::vector<SequenceNumber> future{2, 3};
  acknack(writer, 1, future);
  EXPECT_TRUE(writer.reader_proxies()[0].requested_changes.empty());
  acknack(writer, 1000);
  EXPECT_EQ(writer.reader_proxies()[0].highest_acknowledged, 1);
  acknack(writer, std::numeric_limits<SequenceNumber>::min(), future);
  EXPECT_EQ(writer.reader_proxies()[0].highest_acknowledged, 1);
}

TEST(ReliableWriter, TickRepairsPacksAndGapsThenHeartbeats) {
  // Samples 1 and 2 left the keep-last history before the reader was matched.
  auto settings = config(KeepLast{3});
  settings.reader_proxies.clear();
  ReliableWriter writer(std::move(settings));
  for (int i = 0; i < 5; ++i) (void)writer.write(sample(8, static_cast<std::uint8_t>(i)));
  writer.add_reader_proxy(reader_proxy());
  const std::vector<SequenceNumber> wanted{1, 4, 5};
  acknack(writer, 1, wanted);
  const auto datagrams = ok(writer.tick(1s));
  ASSERT_EQ(datagrams.size(), 1u);  // GAP, two DATA and the HEARTBEAT packed together
  const auto subs = decode_all(datagrams);
  ASSERT_EQ(subs.size(), 4u);
  const auto& gap = std::get<rtps::GapSubmessage>(subs[0]);
  EXPECT_EQ(gap.gap_start, 1);
  EXPECT_EQ(gap.gap_list.bitmap_base, 2);
  EXPECT_EQ(gap.gap_list.num_bits, 0u);
  EXPECT_EQ(std::get<rtps::DataSubmessage>(subs[1]).writer_sn, 4);
  EXPECT_EQ(std::get<rtps::DataSubmessage>(subs[2]).writer_sn, 5);
  const auto& hb = std::get<rtps::HeartbeatSubmessage>(subs[3]);
  EXPECT_EQ(hb.first_sn, 3);
  EXPECT_EQ(hb.last_sn, 5);
  EXPECT_EQ(hb.count, 1u);
  EXPECT_EQ(hb.reader_id, kReaderId);
  EXPECT_FALSE(hb.final_flag);
  EXPECT_TRUE(writer.reader_proxies()[0].requested_changes.empty());
  EXPECT_TRUE(ok(writer.tick(1s + 50ms)).empty());  // period not over
  acknack(writer, 5);
  const auto next = only<rtps::HeartbeatSubmessage>(decode_all(ok(writer.tick(1s + 100ms))));
  ASSERT_EQ(next.size(), 1u);
  EXPECT_EQ(next[0].first_sn, 3);  // what the history holds, whatever the reader acknowledged
  EXPECT_EQ(next[0].count, 2u);
}

// A burst larger than the keep-last depth loses no sample a reliable reader still lacks:
// the history holds them up to max_samples, refuses writes beyond, and shrinks back to
// its depth as acknowledgements arrive. Best-effort readers hold nothing back.
TEST(ReliableWriter, KeepLastHoldsUnacknowledgedSamplesUpToMaxSamplesWhenAsked) {
  auto settings = config(KeepLast{2});
  settings.max_samples = 4;
  settings.hold_unacknowledged = true;
  ReliableWriter writer(std::move(settings));
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(writer.write(sample(8, static_cast<std::uint8_t>(i))));
  EXPECT_EQ(writer.history().size(), 4u);
  EXPECT_EQ(writer.history().min_sn(), 1);
  EXPECT_FALSE(writer.can_write());
  EXPECT_FALSE(writer.write(sample(8)).has_value());

  acknack(writer, 4);  // 1..3 acknowledged
  EXPECT_EQ(writer.history().size(), 2u);
  EXPECT_EQ(writer.history().min_sn(), 3);
  EXPECT_TRUE(writer.can_write());
  ASSERT_TRUE(writer.write(sample(8)));
  EXPECT_EQ(writer.history().min_sn(), 4);  // 3 was acknowledged: evicted for the depth

  ReaderProxy best_effort = reader_proxy();
  best_effort.reliable = false;
  auto unreliable = config(KeepLast{2});
  unreliable.max_samples = 4;
  unreliable.hold_unacknowledged = true;
  unreliable.reader_proxies = {best_effort};
  ReliableWriter quick(std::move(unreliable));
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(quick.write(sample(8, static_cast<std::uint8_t>(i))));
  EXPECT_EQ(quick.history().size(), 2u);
  EXPECT_EQ(quick.history().min_sn(), 5);
}

TEST(ReliableWriter, RepairOfALargeSampleGoesOutAsFragments) {
  ReliableWriter writer(config());
  (void)writer.write(sample(8));
  (void)writer.write(sample(3000));
  (void)writer.write(sample(8));
  const std::vector<SequenceNumber> wanted{1, 2, 3};
  acknack(writer, 1, wanted);
  const auto datagrams = ok(writer.tick(0s));
  ASSERT_EQ(datagrams.size(), 4u);  // DATA 1 | two fragments of 2 | its last one, DATA 3 + HEARTBEAT
  const auto subs = decode_all(datagrams);
  ASSERT_EQ(subs.size(), 6u);
  EXPECT_EQ(std::get<rtps::DataSubmessage>(subs[0]).writer_sn, 1);
  for (std::size_t i = 1; i <= 3; ++i)
    EXPECT_EQ(std::get<rtps::DataFragSubmessage>(subs[i]).fragment_starting_num, i);
  EXPECT_EQ(std::get<rtps::DataSubmessage>(subs[4]).writer_sn, 3);
  EXPECT_TRUE(std::holds_alternative<rtps::HeartbeatSubmessage>(subs[5]));
}

rtps::NackFragSubmessage nackfrag(SequenceNumber sn, std::vector<FragmentNumber> fragments,
                                  EntityId writer_id = kWriterId) {
  rtps::NackFragSubmessage m;
  m.reader_id = kReaderId;
  m.writer_id = writer_id;
  m.writer_sn = sn;
  m.fragment_number_state.bitmap_base = fragments.empty() ? 1 : fragments.front();
  for (const auto f : fragments) m.fragment_number_state.add(f);
  m.count = next_count();
  return m;
}

TEST(ReliableWriter, NackFragRepairsSingleFragments) {
  const auto& counters = observability::rtps_counters();
  ReliableWriter writer(config());
  const auto big = sample(5000);
  (void)writer.write(big);
  (void)writer.tick(0s);  // first heartbeat out of the way
  const auto retransmits = counters.retransmits->get();
  const auto fragmented = counters.fragmented_samples->get();
  writer.handle_nackfrag(kReaderGuid, nackfrag(1, {2, 4, 0, 9}));  // 0 and 9 do not exist
  EXPECT_EQ(writer.nackfrag_count(), 1u);
  const auto frags = only<rtps::DataFragSubmessage>(decode_all(ok(writer.tick(1ms))));
  ASSERT_EQ(frags.size(), 2u);
  EXPECT_EQ(frags[0].fragment_starting_num, 2u);
  EXPECT_EQ(frags[1].fragment_starting_num, 4u);
  EXPECT_TRUE(std::ranges::equal(frags[1].fragment_data.span(), std::span(big).subspan(3 * 1344)));
  EXPECT_EQ(counters.retransmits->get() - retransmits, 2u);
  EXPECT_EQ(counters.fragmented_samples->get() - fragmented, 2u);
}

TEST(ReliableWriter, NackFragIgnoredWhenAcknowledgedOrForAnotherWriter) {
  ReliableWriter writer(config());
  (void)writer.write(sample(5000));
  (void)writer.write(sample(5000));
  writer.handle_nackfrag(kReaderGuid,
                         nackfrag(1, {1}, rtps::make_entity_id(0, 0, 9, rtps::EntityKind::UserWriterNoKey)));
  EXPECT_EQ(writer.nackfrag_count(), 0u);
  acknack(writer, 2);
  writer.handle_nackfrag(kReaderGuid, nackfrag(1, {1}));
  EXPECT_EQ(writer.nackfrag_count(), 1u);
  EXPECT_TRUE(writer.reader_proxies()[0].requested_fragments.empty());
  writer.handle_nackfrag(Guid{testing::prefix(0x99), kReaderId}, nackfrag(2, {1}));
  acknack(writer, 1, {}, Guid{testing::prefix(0x99), kReaderId});
  EXPECT_EQ(writer.unknown_reader_count(), 2u);
}

TEST(ReliableWriter, NackFragForARemovedSampleGetsOneGap) {
  ReliableWriter writer(config());
  (void)writer.write(sample(5000));
  (void)writer.write(sample(8));
  (void)writer.tick(0s);
  writer.handle_nackfrag(kReaderGuid, nackfrag(1, {1, 2, 3}));
  writer.history().remove_up_to(1);
  const auto gaps = only<rtps::GapSubmessage>(decode_all(ok(writer.tick(1ms))));
  ASSERT_EQ(gaps.size(), 1u);
  EXPECT_EQ(gaps[0].gap_start, 1);
}

TEST(ReliableWriter, HeartbeatScheduling) {
  ReliableWriter writer(config());
  // A reader that never answered hears from the writer even before anything is written.
  const auto first = only<rtps::HeartbeatSubmessage>(decode_all(ok(writer.tick(10s))));
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].last_sn, 0);
  EXPECT_FALSE(first[0].final_flag);
  acknack(writer, 1);
  EXPECT_TRUE(ok(writer.tick(20s)).empty());  // answered, empty history: no heartbeat
  (void)writer.write(sample(8));
  EXPECT_EQ(only<rtps::HeartbeatSubmessage>(decode_all(ok(writer.tick(30s)))).size(), 1u);
  EXPECT_TRUE(ok(writer.tick(30s + 99ms)).empty());
  EXPECT_TRUE(ok(writer.tick(29s)).empty());  // clock went backwards
  writer.add_reader_proxy(reader_proxy(Guid{testing::prefix(0x20), kReaderId}));
  const auto after_match = ok(writer.tick(30s + 1ms));
  EXPECT_EQ(after_match.size(), 2u);  // one heartbeat per proxy, regardless of the period
  EXPECT_EQ(only<rtps::HeartbeatSubmessage>(decode_all(ok(writer.tick(30s + 101ms)))).size(), 2u);
}

// A restarted reader's participant reuses the ports of the dead one: every heartbeat
// names its reader's participant, and announces the history as it is, so that no reader
// takes another's acknowledgements for what is available.
TEST(ReliableWriter, EveryReaderHearsTheSameRangeAddressedToItsParticipant) {
  auto c = config();
  const Guid fresh{testing::prefix(0x20), kReaderId};
  c.reader_proxies.push_back(reader_proxy(fresh));  // the same locator, as after a restart
  ReliableWriter writer(c);
  for (int i = 0; i < 5; ++i) (void)writer.write(sample(8));
  acknack(writer, 5);  // the old reader has 1..4
  acknack(writer, 1, {}, fresh);
  const auto datagrams = ok(writer.tick(1s));
  ASSERT_EQ(datagrams.size(), 2u);
  EXPECT_EQ(*datagrams[0].targets, *datagrams[1].targets);
  EXPECT_EQ(destination_of(datagrams[0]), kReaderGuid.prefix);
  EXPECT_EQ(destination_of(datagrams[1]), fresh.prefix);
  for (const auto& heartbeat : only<rtps::HeartbeatSubmessage>(decode_all(datagrams))) {
    EXPECT_EQ(heartbeat.first_sn, 1);
    EXPECT_EQ(heartbeat.last_sn, 5);
  }
}

// A reader matched to a volatile writer after samples 1..6 (5..7 held by then) is owed 7
// on. Until it has shown it knows that (an ACKNACK after its first, acknowledging 1..6),
// heartbeats announce nothing to it: some readers start after the first heartbeat they
// take and would count 7 as history. Anything it asks for that it cannot have (gone, or
// before it joined) gets a GAP, consecutive numbers in one.
TEST(ReliableWriter, AReaderThatJoinedIsToldWhereItStartsAndGetsGapsForThePast) {
  auto c = config(KeepLast{3});
  c.reader_proxies.clear();
  ReliableWriter writer(c);
  for (int i = 0; i < 6; ++i) (void)writer.write(sample(8));
  auto late = reader_proxy();
  late.highest_sent = 6;
  late.joined_at = 7;
  writer.add_reader_proxy(late);
  const auto live = decode_all(ok(writer.write_with_heartbeat(sample(8), 1s)));
  EXPECT_EQ(data_sns(live), range_of(7, 7));
  const auto announced = those<rtps::HeartbeatSubmessage>(live);
  ASSERT_EQ(announced.size(), 1u);
  EXPECT_EQ(announced[0].first_sn, 7);
  EXPECT_EQ(announced[0].last_sn, 6);

  acknack(writer, 1, range_of(1, 6));  // pre-emptive, or from a reader that heard an older heartbeat
  const auto answer = decode_all(ok(writer.tick(1s + 200ms)));
  const auto gaps = those<rtps::GapSubmessage>(answer);
  ASSERT_EQ(gaps.size(), 1u);
  EXPECT_EQ(gaps[0].gap_start, 1);
  EXPECT_EQ(gaps[0].gap_list.bitmap_base, 7);
  EXPECT_EQ(gaps[0].gap_list.num_bits, 0u);
  const auto still_nothing = those<rtps::HeartbeatSubmessage>(answer);
  ASSERT_EQ(still_nothing.size(), 1u);
  EXPECT_EQ(still_nothing[0].last_sn, 6);

  acknack(writer, 7);  // it took its start: told at once what is there for it
  const auto told = only<rtps::HeartbeatSubmessage>(decode_all(ok(writer.tick(1s + 201ms))));
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].first_sn, 5);
  EXPECT_EQ(told[0].last_sn, 7);
  EXPECT_FALSE(writer.all_acknowledged());
  acknack(writer, 8);
  EXPECT_TRUE(writer.all_acknowledged());
}

// An ACKNACK counts as new only with a count above the last one taken: a duplicate or a
// replay repairs nothing again.
TEST(ReliableWriter, ReplayedAcknackChangesNothing) {
  ReliableWriter writer(config());
  for (int i = 0; i < 3; ++i) (void)writer.write(sample(8));
  rtps::AckNackSubmessage request;
  request.reader_id = kReaderId;
  request.writer_id = kWriterId;
  request.reader_sn_state.bitmap_base = 2;
  (void)request.reader_sn_state.add(2);
  request.count = next_count();
  writer.handle_acknack(kReaderGuid, request);
  EXPECT_EQ(data_sns(decode_all(ok(writer.tick(1s)))), range_of(2, 2));
  writer.handle_acknack(kReaderGuid, request);
  EXPECT_TRUE(writer.reader_proxies()[0].requested_changes.empty());
  --request.count;
  writer.handle_acknack(kReaderGuid, request);
  EXPECT_TRUE(writer.reader_proxies()[0].requested_changes.empty());
  request.count += 2;
  writer.handle_acknack(kReaderGuid, request);
  EXPECT_EQ(data_sns(decode_all(ok(writer.tick(1s + 1ms)))), range_of(2, 2));
}

// Heartbeats to a reader that never answers come ever more rarely and stop: it then gets
// nothing and holds no sample back, until it answers.
TEST(ReliableWriter, ReaderThatNeverAnswersIsHeartbeatedLessAndLessThenGivenUp) {
  auto c = config(KeepLast{1});
  c.max_samples = 2;
  c.hold_unacknowledged = true;
  ReliableWriter writer(c);
  std::vector<std::chrono::milliseconds> beats;
  for (std::chrono::milliseconds now = 0ms; now < 300s; now += 5ms) {
    if (!ok(writer.tick(now)).empty()) beats.push_back(now);
  }
  ASSERT_EQ(beats.size(), kMaxUnansweredHeartbeats);
  auto nominal = 100ms;
  for (std::size_t i = 1; i < beats.size(); ++i) {
    const auto interval = beats[i] - beats[i - 1];
    if (i <= kPromptHeartbeats) {
      EXPECT_EQ(interval, nominal) << "heartbeat " << i;
      continue;
    }
    // Doubling, spread by the reader over half to one and a half times (on the 5 ms grid).
    nominal = std::min<std::chrono::milliseconds>(nominal * 2, 30s);
    EXPECT_GE(interval, nominal / 2) << "heartbeat " << i;
    EXPECT_LE(interval, nominal * 3 / 2 + 5ms) << "heartbeat " << i;
  }
  EXPECT_TRUE(writer.reader_proxies()[0].given_up);
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(ok(writer.write_with_heartbeat(sample(8), 300s)).empty());
  EXPECT_TRUE(writer.all_acknowledged());
  EXPECT_EQ(writer.history().size(), 1u);

  acknack(writer, 1);  // it speaks after all: served again, and told what there is
  EXPECT_FALSE(writer.reader_proxies()[0].given_up);
  const auto heartbeats = only<rtps::HeartbeatSubmessage>(decode_all(ok(writer.tick(301s))));
  ASSERT_EQ(heartbeats.size(), 1u);
  EXPECT_EQ(heartbeats[0].first_sn, 4);
  EXPECT_EQ(heartbeats[0].last_sn, 4);
}

// Repairs to one reader are paced: at most kRepairBytesPerPeriod of payload per heartbeat
// period (one sample more at most), the rest on later ticks, in order, nothing lost.
TEST(ReliableWriter, RepairsArePacedPerReader) {
  constexpr std::size_t kSampleSize = 16 * 1024;
  constexpr SequenceNumber kSamples = 160;  // 2.5 MiB in all
  ReliableWriter writer(config());
  for (SequenceNumber i = 0; i < kSamples; ++i) (void)writer.write(sample(kSampleSize));
  acknack(writer, 1, range_of(1, kSamples));
  std::vector<SequenceNumber> repaired;
  std::vector<std::size_t> bytes_per_tick;
  for (std::chrono::milliseconds now = 1s; repaired.size() < static_cast<std::size_t>(kSamples) && now < 3s;
       now += 50ms) {
    std::size_t bytes = 0;
    for (const auto& frag : those<rtps::DataFragSubmessage>(decode_all(ok(writer.tick(now))))) {
      bytes += frag.fragment_data.size();
      if (frag.fragment_starting_num == 1) repaired.push_back(frag.writer_sn);
    }
    bytes_per_tick.push_back(bytes);
  }
  EXPECT_EQ(repaired, range_of(1, kSamples));
  ASSERT_GE(bytes_per_tick.size(), 3u);
  EXPECT_LE(bytes_per_tick[0], static_cast<std::size_t>(kRepairBytesPerPeriod) + kSampleSize);
  for (std::size_t i = 1; i < bytes_per_tick.size(); ++i) {
    EXPECT_LE(bytes_per_tick[i], static_cast<std::size_t>(kRepairBytesPerPeriod) / 2 + kSampleSize)
        << "tick " << i;
  }
}

// A burst of writes announces itself every kPiggybackEvery samples or kPiggybackSpacing,
// not with every sample; the next tick announces the rest. A reader that has not
// answered yet hears a heartbeat with every sample.
TEST(ReliableWriter, BurstsCarryHeartbeatsSparselyAndTheTickAnnouncesTheTail) {
  ReliableWriter writer(config());
  const auto heartbeats_of_write = [&](std::chrono::nanoseconds now) {
    return those<rtps::HeartbeatSubmessage>(decode_all(ok(writer.write_with_heartbeat(sample(8), now))));
  };
  for (int i = 0; i < 3; ++i) EXPECT_EQ(heartbeats_of_write(5s).size(), 1u) << "unanswered, write " << i;
  acknack(writer, 4);

  std::vector<SequenceNumber> announced_by;  // the samples whose datagram carried one
  for (SequenceNumber sn = 4; sn <= 40; ++sn) {
    if (!heartbeats_of_write(5s + 100us).empty()) announced_by.push_back(sn);
  }
  EXPECT_EQ(announced_by, (std::vector<SequenceNumber>{17, 33}));  // 16 after the first write
  EXPECT_TRUE(ok(writer.tick(5s + 500us)).empty());                // 34..40 are announced a little later
  const auto tail = only<rtps::HeartbeatSubmessage>(decode_all(ok(writer.tick(5s + 1100us))));
  ASSERT_EQ(tail.size(), 1u);
  EXPECT_EQ(tail[0].last_sn, 40);
  EXPECT_EQ(heartbeats_of_write(5s + 2200us).size(), 1u);  // a spaced write carries one again
}

TEST(ReliableWriter, WriteWithHeartbeatPutsEachReadersHeartbeatIntoItsSampleDatagram) {
  auto c = config();
  const Locator second_locator = Locator::udpv4({127, 0, 0, 2}, 7413);
  auto second = reader_proxy(Guid{testing::prefix(0x20), kReaderId});
  second.locators = {second_locator};
  c.reader_proxies.push_back(second);
  ReliableWriter writer(c);
  const auto datagrams = ok(writer.write_with_heartbeat(sample(8), 5s));
  ASSERT_EQ(datagrams.size(), 2u);  // one per reader: DATA + HEARTBEAT
  EXPECT_EQ(*datagrams[0].targets, LocatorList{kReaderLocator});
  EXPECT_EQ(*datagrams[1].targets, LocatorList{second_locator});
  EXPECT_EQ(destination_of(datagrams[0]), kReaderGuid.prefix);
  EXPECT_EQ(destination_of(datagrams[1]), testing::prefix(0x20));
  for (const auto& datagram : datagrams) {
    const auto subs = decode_all({datagram});
    ASSERT_EQ(subs.size(), 2u);
    EXPECT_EQ(std::get<rtps::DataSubmessage>(subs[0]).writer_sn, 1);
    const auto& hb = std::get<rtps::HeartbeatSubmessage>(subs[1]);
    EXPECT_EQ(hb.first_sn, 1);
    EXPECT_EQ(hb.last_sn, 1);
    EXPECT_FALSE(hb.final_flag);
  }
  EXPECT_TRUE(ok(writer.tick(5s + 50ms)).empty());  // the write's heartbeat counts as the periodic one

  // A sample of exactly one fragment size, and a fragmented one: the heartbeat joins the
  // DATA or the last fragment.
  ReliableWriter single(config());
  const auto full = ok(single.write_with_heartbeat(sample(1344), 0s));
  ASSERT_EQ(full.size(), 1u);
  const auto full_subs = decode_all(full);
  ASSERT_EQ(full_subs.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<rtps::HeartbeatSubmessage>(full_subs[1]));
  const auto fragmented = ok(single.write_with_heartbeat(sample(3000), 1s));
  ASSERT_EQ(fragmented.size(), 3u);
  for (std::size_t i = 0; i < 2; ++i) {
    const auto subs = decode_all({fragmented[i]});
    ASSERT_EQ(subs.size(), 1u);
    EXPECT_EQ(std::get<rtps::DataFragSubmessage>(subs[0]).fragment_starting_num, i + 1);
  }
  const auto last = decode_all({fragmented[2]});
  ASSERT_EQ(last.size(), 2u);
  EXPECT_EQ(std::get<rtps::DataFragSubmessage>(last[0]).fragment_starting_num, 3u);
  const auto& hb = std::get<rtps::HeartbeatSubmessage>(last[1]);
  EXPECT_EQ(hb.first_sn, 1);
  EXPECT_EQ(hb.last_sn, 2);
}

TEST(ReliableWriter, WriteWithHeartbeatSendsTheHeartbeatAloneWhenTheSampleLeavesNoRoom) {
  auto c = config();
  c.mtu = 20 + 16 + 24 + 100;  // header, INFO_DST, DATA of a 100-byte payload and nothing more
  ReliableWriter writer(c);
  const auto datagrams = ok(writer.write_with_heartbeat(sample(100), 0s));
  ASSERT_EQ(datagrams.size(), 2u);
  const auto subs = decode_all(datagrams, c.mtu);
  ASSERT_EQ(subs.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<rtps::DataSubmessage>(subs[0]));
  EXPECT_TRUE(std::holds_alternative<rtps::HeartbeatSubmessage>(subs[1]));
}

TEST(ReliableWriter, Xcdr1ReadersGetTheCdrLeIdentifierOnEveryPath) {
  auto c = config();
  c.reader_proxies[0].data_representation = DATA_REPRESENTATION_XCDR1;
  c.reader_proxies.push_back(reader_proxy(Guid{testing::prefix(0x20), kReaderId}));
  ReliableWriter writer(c);
  const auto payload = sample(16);
  const auto data = only<rtps::DataSubmessage>(decode_all(ok(writer.write(payload))));
  ASSERT_EQ(data.size(), 2u);
  EXPECT_EQ(data[0].serialized_payload.span()[1], 0x01);
  EXPECT_TRUE(
      std::ranges::equal(data[0].serialized_payload.span().subspan(2), std::span(payload).subspan(2)));
  EXPECT_EQ(data[1].serialized_payload.span()[1], 0x07);
  EXPECT_EQ(writer.history().find(1)->payload.span()[1], 0x07);

  (void)writer.write(sample(3000));
  writer.handle_nackfrag(kReaderGuid, nackfrag(2, {1}));
  const std::vector<SequenceNumber> wanted{1};
  acknack(writer, 1, wanted);
  const auto subs = decode_all(ok(writer.tick(0s)));
  ASSERT_GE(subs.size(), 2u);
  EXPECT_EQ(std::get<rtps::DataFragSubmessage>(subs[0]).fragment_data.span()[1], 0x01);
  EXPECT_EQ(std::get<rtps::DataSubmessage>(subs[1]).serialized_payload.span()[1], 0x01);
}

TEST(ReliableWriter, RematchingKeepsAcknowledgementsAndRequests) {
  ReliableWriter writer(config());
  for (int i = 0; i < 3; ++i) (void)writer.write(sample(8));
  const std::vector<SequenceNumber> wanted{3};
  acknack(writer, 2, wanted);
  auto again = reader_proxy();
  again.highest_acknowledged = again.highest_sent = 3;  // as a volatile match would build it
  again.locators = {Locator::udpv4({10, 0, 0, 9}, 7412)};
  writer.add_reader_proxy(again);
  ASSERT_EQ(writer.reader_proxies().size(), 1u);
  EXPECT_EQ(writer.reader_proxies()[0].highest_acknowledged, 1);
  EXPECT_EQ(writer.reader_proxies()[0].requested_changes, (std::set<SequenceNumber>{3}));
  EXPECT_EQ(*writer.targets_for(0), again.locators);
  EXPECT_TRUE(writer.remove_reader_proxy(kReaderGuid));
  EXPECT_TRUE(writer.reader_proxies().empty());
}

TEST(ReliableWriter, PreferredLocatorsWin) {
  auto c = config();
  c.reader_proxies[0].preferred_locators = {Locator::udpv4({10, 1, 1, 1}, 9)};
  ReliableWriter writer(c);
  EXPECT_EQ(*writer.targets_for(0), c.reader_proxies[0].preferred_locators);
}

TEST(ReliableWriter, ErrorTexts) {
  ReliableWriter full(config());
  auto small = config(KeepAll{});
  small.max_samples = 1;
  ReliableWriter one(small);
  (void)one.write(sample(8));
  EXPECT_EQ(error_text(one.write(sample(8))), "history cache full or duplicate");
  EXPECT_EQ(one.last_sequence_number(), 2);  // the number is used up anyway

  auto tiny = config();
  tiny.mtu = 60;
  tiny.fragment_size = 100;
  ReliableWriter cramped(tiny);
  EXPECT_EQ(error_text(cramped.write(sample(40))), "DATA submessage does not fit into MTU");
  EXPECT_EQ(error_text(cramped.write(sample(150))), "DATA_FRAG submessage does not fit into MTU");
  EXPECT_EQ(cramped.history().size(), 2u);  // stored even though sending failed

  auto wide = config();
  wide.fragment_size = 70000;
  wide.mtu = 200000;
  ReliableWriter too_wide(wide);
  EXPECT_EQ(error_text(too_wide.write(sample(80000))), "fragment_size exceeds u16::MAX");
}

// Deferred writes: samples share each reader's datagram up to the mtu, leaving room for the
// HEARTBEAT that ends it; flush(), tick() and an immediate write send what is open.
constexpr std::size_t kBatchMtu = 14720;
constexpr std::size_t kDataOf1KiB = 4 + 20 + 1024;  // submessage header, DATA fields, payload

ReliableWriterConfig batch_config() {
  auto c = config();
  c.mtu = kBatchMtu;
  return c;
}

TEST(ReliableWriter, DeferredSamplesShareADatagramUpToTheMtu) {
  ReliableWriter writer(batch_config());
  const auto payload = sample(1024);
  std::vector<OutboundDatagram> sent;
  SequenceNumber written = 0;
  while (sent.empty()) {
    sent = ok(writer.write_deferred(payload, 5s));
    ++written;
    ASSERT_LT(written, 100);
  }
  ASSERT_EQ(sent.size(), 1u);  // the samples before the one that did not fit
  const auto subs = decode_all(sent, kBatchMtu);
  EXPECT_EQ(data_sns(subs), range_of(1, written - 1));
  EXPECT_GT(sent[0].bytes.size() + kDataOf1KiB, kBatchMtu);  // full: one more would not fit
  // Never answered: the datagram ends with a heartbeat announcing what it holds.
  const auto& hb = std::get<rtps::HeartbeatSubmessage>(subs.back());
  EXPECT_EQ(hb.first_sn, 1);
  EXPECT_EQ(hb.last_sn, written - 1);
  EXPECT_TRUE(writer.has_open_datagrams());
  EXPECT_EQ(writer.reader_proxies()[0].highest_sent, written);
}

TEST(ReliableWriter, FlushSendsTheOpenDatagramWithTheHeartbeatLast) {
  ReliableWriter writer(batch_config());
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(ok(writer.write_deferred(sample(100), 5s)).empty());
  const auto flushed = ok(writer.flush(5s));
  ASSERT_EQ(flushed.size(), 1u);
  EXPECT_EQ(*flushed[0].targets, LocatorList{kReaderLocator});
  const auto subs = decode_all(flushed, kBatchMtu);
  ASSERT_EQ(subs.size(), 4u);
  EXPECT_EQ(data_sns(subs), range_of(1, 3));
  const auto& hb = std::get<rtps::HeartbeatSubmessage>(subs[3]);
  EXPECT_EQ(hb.first_sn, 1);
  EXPECT_EQ(hb.last_sn, 3);
  EXPECT_FALSE(writer.has_open_datagrams());
  EXPECT_TRUE(ok(writer.flush(5s)).empty());

  // An answered reader gets heartbeats as sparsely as from immediate writes: none within
  // the spacing and fewer than kPiggybackEvery samples; the tick announces them later.
  acknack(writer, 4);
  (void)ok(writer.write_deferred(sample(100), 5s + 100us));
  const auto quiet = decode_all(ok(writer.flush(5s + 100us)), kBatchMtu);
  EXPECT_EQ(data_sns(quiet), range_of(4, 4));
  EXPECT_TRUE(those<rtps::HeartbeatSubmessage>(quiet).empty());
  EXPECT_EQ(only<rtps::HeartbeatSubmessage>(decode_all(ok(writer.tick(5s + 1100us)))).size(), 1u);
  (void)ok(writer.write_deferred(sample(100), 5s + 2200us));
  EXPECT_EQ(those<rtps::HeartbeatSubmessage>(decode_all(ok(writer.flush(5s + 2200us)), kBatchMtu)).size(),
            1u);
}

TEST(ReliableWriter, TickSendsWhatWasNeverFlushed) {
  ReliableWriter writer(batch_config());
  (void)ok(writer.write_deferred(sample(100), 5s));
  (void)ok(writer.write_deferred(sample(100), 5s));
  const auto ticked = ok(writer.tick(5s + 5ms));
  ASSERT_FALSE(ticked.empty());
  // A reader that has not answered yet gets a heartbeat in the datagram of the samples, as
  // from a write: some take the first heartbeat they see as their starting point.
  const auto first = decode_all({ticked[0]}, kBatchMtu);
  EXPECT_EQ(data_sns(first), range_of(1, 2));
  ASSERT_TRUE(std::holds_alternative<rtps::HeartbeatSubmessage>(first.back()));
  EXPECT_EQ(std::get<rtps::HeartbeatSubmessage>(first.back()).last_sn, 2);
  EXPECT_FALSE(writer.has_open_datagrams());

  // An answered one gets the samples alone, and the tick's announcement of them.
  acknack(writer, 3);
  (void)ok(writer.write_deferred(sample(100), 6s));
  const auto later = decode_all(ok(writer.tick(6s + 5ms)), kBatchMtu);
  EXPECT_EQ(data_sns(later), range_of(3, 3));
  const auto heartbeats = those<rtps::HeartbeatSubmessage>(later);
  ASSERT_EQ(heartbeats.size(), 1u);
  EXPECT_EQ(heartbeats[0].last_sn, 3);
}

TEST(ReliableWriter, WritesKeepTheirOrderAcrossDeferredImmediateAndFragmentedSamples) {
  ReliableWriter writer(batch_config());
  (void)ok(writer.write_deferred(sample(100), 5s));
  // A fragmented sample sends what is open before its fragments; its last fragment opens
  // the next datagram.
  const auto fragmented = decode_all(ok(writer.write_deferred(sample(3000), 5s)), kBatchMtu);
  ASSERT_EQ(fragmented.size(), 4u);
  EXPECT_EQ(std::get<rtps::DataSubmessage>(fragmented[0]).writer_sn, 1);
  EXPECT_TRUE(std::holds_alternative<rtps::HeartbeatSubmessage>(fragmented[1]));
  for (std::uint32_t i = 0; i < 2; ++i) {
    EXPECT_EQ(std::get<rtps::DataFragSubmessage>(fragmented[2 + i]).fragment_starting_num, i + 1);
  }
  (void)ok(writer.write_deferred(sample(100), 5s));
  // An immediate write sends the open datagram first.
  const auto mixed = decode_all(ok(writer.write_with_heartbeat(sample(100), 5s)), kBatchMtu);
  ASSERT_GE(mixed.size(), 3u);
  EXPECT_EQ(std::get<rtps::DataFragSubmessage>(mixed[0]).fragment_starting_num, 3u);
  EXPECT_EQ(std::get<rtps::DataFragSubmessage>(mixed[0]).writer_sn, 2);
  EXPECT_EQ(data_sns(mixed), range_of(3, 4));
  EXPECT_FALSE(writer.has_open_datagrams());
}

TEST(ReliableWriter, ProxyChangesLeaveNoStaleOpenDatagram) {
  auto c = batch_config();
  const Guid second{testing::prefix(0x20), kReaderId};
  c.reader_proxies.push_back(reader_proxy(second));
  ReliableWriter writer(c);
  (void)ok(writer.write_deferred(sample(100), 5s));
  // New locators of a matched reader apply to what is open for it; a reader that went
  // away takes its open datagram with it.
  auto moved = reader_proxy();
  moved.locators = {Locator::udpv4({10, 0, 0, 9}, 7412)};
  writer.add_reader_proxy(moved);
  EXPECT_TRUE(writer.remove_reader_proxy(second));
  const auto flushed = ok(writer.flush(5s));
  ASSERT_EQ(flushed.size(), 1u);
  EXPECT_EQ(*flushed[0].targets, moved.locators);

  // A reader matched after the last deferred write has nothing open: the flush does not
  // count as its announcement, so the tick still heartbeats it at once.
  (void)ok(writer.write_deferred(sample(100), 6s));
  writer.add_reader_proxy(reader_proxy(second));
  EXPECT_EQ(ok(writer.flush(6s)).size(), 1u);
  const auto ticked = ok(writer.tick(6s + 1us));
  ASSERT_EQ(only<rtps::HeartbeatSubmessage>(decode_all(ticked, kBatchMtu)).size(), 1u);
  EXPECT_EQ(destination_of(ticked[0]), second.prefix);  // the first had one with the flush
}

TEST(ReliableWriter, DeferredWritesRelabelForXcdr1ReadersAndReportErrors) {
  auto c = batch_config();
  c.reader_proxies[0].data_representation = DATA_REPRESENTATION_XCDR1;
  ReliableWriter writer(c);
  (void)ok(writer.write_deferred(sample(16), 0s));
  const auto data = those<rtps::DataSubmessage>(decode_all(ok(writer.flush(0s)), kBatchMtu));
  ASSERT_EQ(data.size(), 1u);
  EXPECT_EQ(data[0].serialized_payload.span()[1], 0x01);
  EXPECT_EQ(writer.history().find(1)->payload.span()[1], 0x07);

  auto tiny = config();
  tiny.mtu = 60;
  tiny.fragment_size = 100;
  ReliableWriter cramped(tiny);
  EXPECT_EQ(error_text(cramped.write_deferred(sample(40), 0s)), "DATA submessage does not fit into MTU");
  EXPECT_EQ(error_text(cramped.write_deferred(sample(150), 0s)),
            "DATA_FRAG submessage does not fit into MTU");
  EXPECT_EQ(cramped.history().size(), 2u);
  EXPECT_TRUE(ok(cramped.flush(0s)).empty());
}

// next_deadline() says when a tick has work; a tick at the deadline does it, so the next
// deadline is later (a caller that sleeps until it never spins), and an idle writer has
// none at all.
TEST(ReliableWriter, DeadlinesSayWhenATickHasWork) {
  auto c = batch_config();
  c.heartbeat_pending_only = true;
  ReliableWriter writer(c);
  EXPECT_EQ(writer.next_deadline(), 0ns);  // a reader that has not answered: heartbeat at once
  (void)ok(writer.tick(1s));
  EXPECT_EQ(writer.next_deadline(), 1s + 100ms);  // its next unanswered heartbeat
  acknack(writer, 1);
  EXPECT_EQ(writer.next_deadline(), std::nullopt);  // answered, nothing written: idle

  (void)ok(writer.write_deferred(sample(100), 2s));
  EXPECT_EQ(writer.next_deadline(), 2s + kDeferredFlushDelay);  // the open datagram
  const auto sent = decode_all(ok(writer.tick(2s + kDeferredFlushDelay)), kBatchMtu);
  EXPECT_EQ(data_sns(sent), range_of(1, 1));
  ASSERT_TRUE(writer.next_deadline().has_value());
  EXPECT_GT(*writer.next_deadline(), 2s + kDeferredFlushDelay);  // the heartbeat a period on
  (void)ok(writer.tick(*writer.next_deadline()));
  acknack(writer, 2);
  (void)ok(writer.tick(3s));
  EXPECT_EQ(writer.next_deadline(), std::nullopt);  // everything acknowledged

  // Requests are due at once while the budget lasts, then when it has refilled.
  for (int i = 0; i < 100; ++i) (void)writer.write(sample(16 * 1024));
  acknack(writer, 2, range_of(2, 101));
  EXPECT_EQ(writer.next_deadline(), 0ns);
  (void)ok(writer.tick(4s));
  ASSERT_TRUE(writer.next_deadline().has_value());
  EXPECT_GT(*writer.next_deadline(), 4s);
  EXPECT_LE(*writer.next_deadline(), 4s + 100ms);
  std::chrono::nanoseconds now = 4s;
  for (int ticks = 0; !writer.reader_proxies()[0].requested_changes.empty(); ++ticks) {
    ASSERT_LT(ticks, 100) << writer.reader_proxies()[0].requested_changes.size() << " requests left at "
                          << now.count();
    const auto due = writer.next_deadline();
    ASSERT_TRUE(due.has_value());
    ASSERT_GT(*due, now) << writer.reader_proxies()[0].requested_changes.size()
                         << " requests left";  // never the same instant again
    now = *due;
    (void)ok(writer.tick(now));
  }
}

TEST(ReliableWriterDeathTest, ImpossibleSettingsStopTheProcess) {
  auto zero = config();
  zero.fragment_size = 0;
  EXPECT_DEATH(ReliableWriter{zero}, "fragment_size must be > 0");
  auto tiny = config();
  tiny.mtu = 19;
  EXPECT_DEATH(ReliableWriter{tiny}, "mtu must accommodate RTPS header");
}

}  // namespace
}  // namespace kelvane::reliability
