/*
 * Tests ReliableReader, which turns DATA, DATA_FRAG, GAP and HEARTBEAT submessages from matched
 * writers into samples delivered in sequence order, and answers with ACKNACK and NACK_FRAG
 * requests. Each handler returns what became deliverable at once. Requests are owed state that
 * tick_outbound(now) turns into datagrams, each led by an INFO_DST naming the writer's
 * participant. The helpers build a reader with one known writer proxy, split the outbound
 * datagrams, and decode the single ACKNACK a tick is expected to carry. Tests feed fixture
 * submessages in and then check deliveries, request contents, deadlines and counters.
 */
#include "reliability/reliable_reader.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <vector>

#include "common/encoding.hpp"
#include "rtps_fixtures.hpp"

namespace kelvane::reliability {
namespace {

using namespace std::chrono_literals;
using testing::data;
using testing::gap;
using testing::heartbeat;
using testing::kReaderId;
using testing::kWriterId;
using testing::members;

// The own and writer prefixes differ, so requests_in can tell a datagram's source prefix apart
// from the destination its INFO_DST names.
const GuidPrefix kOwnPrefix = testing::prefix(0x10);
const GuidPrefix kWriterPrefix = testing::prefix(0x40);
const Guid kWriterGuid{kWriterPrefix, kWriterId};

WriterProxy writer_proxy(Guid guid = kWriterGuid) {
  WriterProxy proxy;
  proxy.remote_writer_guid = guid;
  proxy.locators = {Locator::udpv4({127, 0, 0, 1}, 7411)};
  return proxy;
}

// A reader with one writer proxy known from the start (no first ACKNACK owed).
ReliableReader reader_with_writer(std::chrono::nanoseconds delay = 0ns) {
  // With a response delay of zero, an ACKNACK owed for a heartbeat received at time t is already
  // due at a tick at t.
  ReliableReaderConfig config;
  config.writer_proxies = {writer_proxy()};
  config.heartbeat_response_delay = delay;
  config.reader_guid = Guid{kOwnPrefix, kReaderId};
  return ReliableReader(std::move(config));
}

// Reduces deliveries to their sequence numbers, so tests can compare order and content with a
// plain list.
std::vector<SequenceNumber> sns(const std::vector<DeliveredSample>& samples) {
  std::vector<SequenceNumber> out;
  for (const auto& s : samples) out.push_back(s.sequence_number);
  return out;
}

// The request submessages of the datagrams, after checking each datagram's framing.
std::vector<testing::SentSubmessage> requests_in(const std::vector<OutboundDatagram>& datagrams) {
  std::vector<testing::SentSubmessage> out;
  for (const auto& d : datagrams) {
    // Every datagram must come from the reader's own prefix, fit within kMaxReplySize, and begin
    // with an INFO_DST whose body is the writer's prefix and whose flags are 0x01. It must also
    // hold at least one request after that INFO_DST and be aimed at the proxy's only locator.
    const auto split = testing::split(d.bytes);
    EXPECT_EQ(split.source, kOwnPrefix);
    EXPECT_GE(split.submessages.size(), 2u);
    EXPECT_LE(d.bytes.size(), kMaxReplySize);
    EXPECT_EQ(split.submessages[0].id, rtps::SUBMESSAGE_INFO_DST);
    EXPECT_EQ(split.submessages[0].flags, 0x01);
    EXPECT_EQ(split.submessages[0].body,
              std::vector<std::uint8_t>(kWriterPrefix.bytes.begin(), kWriterPrefix.bytes.end()));
    EXPECT_EQ(*d.targets, std::vector<Locator>{Locator::udpv4({127, 0, 0, 1}, 7411)});
    // Index 0 is the INFO_DST checked above, so only the requests that follow it are returned.
    for (std::size_t i = 1; i < split.submessages.size(); ++i) out.push_back(split.submessages[i]);
  }
  return out;
}

// The request submessages of one tick.
std::vector<testing::SentSubmessage> requests(ReliableReader& reader, std::chrono::nanoseconds now) {
  auto datagrams = reader.tick_outbound(now);
  // A failed tick is recorded as a test failure and read as no requests, so callers can go on
  // checking.
  EXPECT_TRUE(datagrams.has_value());
  return datagrams ? requests_in(*datagrams) : std::vector<testing::SentSubmessage>{};
}

// Expects exactly one ACKNACK addressed from kReaderId to kWriterId. at(0) makes an empty tick
// fail the test instead of reading past the end.
rtps::AckNackSubmessage only_acknack(ReliableReader& reader, std::chrono::nanoseconds now) {
  const auto sent = requests(reader, now);
  EXPECT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent.at(0).id, rtps::SUBMESSAGE_ACKNACK);
  // The flags go to read_body together with the body because the ACKNACK's final flag is decoded
  // from them.
  auto acknack = rtps::AckNackSubmessage::read_body(sent.at(0).body, sent.at(0).flags);
  EXPECT_TRUE(acknack.has_value());
  EXPECT_EQ(acknack->reader_id, kReaderId);
  EXPECT_EQ(acknack->writer_id, kWriterId);
  return *acknack;
}

TEST(ReliableReader, ReordersIntoSequenceOrder) {
  auto reader = reader_with_writer();
  // 1 is delivered at once and 3 is held back. 2 then releases both 2 and 3 in order. A repeated
  // 2, and 0, are at or below what was delivered, so they yield nothing.
  EXPECT_EQ(sns(reader.handle_data(kWriterPrefix, data(1))), (std::vector<SequenceNumber>{1}));
  EXPECT_TRUE(reader.handle_data(kWriterPrefix, data(3)).empty());
  EXPECT_EQ(sns(reader.handle_data(kWriterPrefix, data(2))), (std::vector<SequenceNumber>{2, 3}));
  EXPECT_TRUE(reader.handle_data(kWriterPrefix, data(2)).empty());  // duplicate
  EXPECT_TRUE(reader.handle_data(kWriterPrefix, data(0)).empty());
}

TEST(ReliableReader, DeliverySharesTheReceivedPayload) {
  auto reader = reader_with_writer();
  const auto d = data(1, {0, 1, 0, 0, 42});
  const auto delivered = reader.handle_data(kWriterPrefix, d);
  ASSERT_EQ(delivered.size(), 1u);
  // Equal data pointers show the delivered sample shares the received payload buffer. The length
  // is the five bytes given.
  EXPECT_EQ(delivered[0].payload.data(), d.serialized_payload.data());
  EXPECT_EQ(delivered[0].length, 5u);
  EXPECT_EQ(delivered[0].writer_guid, kWriterGuid);
  EXPECT_EQ(delivered[0].kind, ChangeKind::Alive);
}

TEST(ReliableReader, GapReleasesOnlyWithinLastAvailable) {
  auto announced = reader_with_writer();
  (void)announced.handle_heartbeat(kWriterPrefix, heartbeat(1, 3), 0ns);
  (void)announced.handle_data(kWriterPrefix, data(1));
  EXPECT_TRUE(announced.handle_data(kWriterPrefix, data(3)).empty());
  EXPECT_EQ(sns(announced.handle_gap(kWriterPrefix, gap(2, 3))), (std::vector<SequenceNumber>{3}));

  // Without a preceding heartbeat the same GAP releases nothing. 3 comes out only once
  // heartbeat(1, 2) arrives, so the GAP's effect is not lost in the meantime.
  auto silent = reader_with_writer();
  (void)silent.handle_data(kWriterPrefix, data(1));
  (void)silent.handle_data(kWriterPrefix, data(3));
  EXPECT_TRUE(silent.handle_gap(kWriterPrefix, gap(2, 3)).empty());
  EXPECT_EQ(sns(silent.handle_heartbeat(kWriterPrefix, heartbeat(1, 2), 0ns)),
            (std::vector<SequenceNumber>{3}));
}

TEST(ReliableReader, GapBitmapMembersAreIrrelevant) {
  auto reader = reader_with_writer();
  (void)reader.handle_heartbeat(kWriterPrefix, heartbeat(1, 6), 0ns);
  (void)reader.handle_data(kWriterPrefix, data(3));
  (void)reader.handle_data(kWriterPrefix, data(6));
  // The GAP marks 1 from its start and 2, 4 and 5 from its list. With 3 and 6 already received,
  // all of 1..6 are settled and 3 and 6 come out together.
  EXPECT_EQ(sns(reader.handle_gap(kWriterPrefix, gap(1, 2, {2, 4, 5}))), (std::vector<SequenceNumber>{3, 6}));
}

TEST(ReliableReader, HeartbeatSkipsUnavailableAndRequestsTheRest) {
  auto reader = reader_with_writer();
  // A first available number of 5 means 1..4 will never come, so they are skipped and
  // last_delivered becomes 4, while 5..9 are still missing.
  EXPECT_TRUE(reader.handle_heartbeat(kWriterPrefix, heartbeat(5, 9), 0ns).empty());
  EXPECT_EQ(reader.writer_proxies()[0].last_delivered, 4);
  const auto acknack = only_acknack(reader, 1ms);
  // The base is the first missing number, 5, and five bits cover 5..9. The count is 1 because this
  // is the first ACKNACK sent.
  EXPECT_EQ(acknack.reader_sn_state.bitmap_base, 5);
  EXPECT_EQ(acknack.reader_sn_state.num_bits, 5u);
  EXPECT_EQ(members(acknack.reader_sn_state), (std::vector<SequenceNumber>{5, 6, 7, 8, 9}));
  EXPECT_FALSE(acknack.final_flag);
  EXPECT_EQ(acknack.count, 1u);
  EXPECT_TRUE(requests(reader, 2ms).empty());  // nothing owed until the next HEARTBEAT
}

TEST(ReliableReader, AcknackDatagramBytes) {
  auto reader = reader_with_writer();
  (void)reader.handle_heartbeat(kWriterPrefix, heartbeat(1, 1), 0ns);
  // The heartbeat at 0ns with a zero delay makes its ACKNACK due at the same instant.
  const auto datagrams = reader.tick_outbound(0ns);
  ASSERT_TRUE(datagrams.has_value());
  ASSERT_EQ(datagrams->size(), 1u);
  EXPECT_EQ(to_hex(datagrams->at(0).bytes),
            "5254505302050"
            "1f0"
            "101112131415161718191a1b"  // header, vendor 01 f0, own prefix
            "0e010c00"
            "404142434445464748494a4b"  // INFO_DST with the writer's prefix
            "0601"
            "1c00"
            "00000707"
            "00000203"  // ACKNACK, reader and writer ids
            "00000000"
            "01000000"
            "01000000"
            "00000080"    // base 1, numBits 1, bit for 1
            "01000000");  // count 1
}

TEST(ReliableReader, FinalHeartbeatWithNothingMissingOwesNoAcknack) {
  auto reader = reader_with_writer();
  (void)reader.handle_data(kWriterPrefix, data(1));
  (void)reader.handle_data(kWriterPrefix, data(2));
  (void)reader.handle_heartbeat(kWriterPrefix, heartbeat(1, 2, true), 0ns);
  // A final heartbeat that finds nothing missing owes no answer. The non-final one that follows
  // must be answered anyway.
  EXPECT_TRUE(requests(reader, 1ms).empty());
  (void)reader.handle_heartbeat(kWriterPrefix, heartbeat(1, 2, false), 0ns);
  const auto acknack = only_acknack(reader, 1ms);
  // The answer to it has the final flag set, a base of 3 (the next number expected after 1 and 2)
  // and an empty bitmap.
  EXPECT_TRUE(acknack.final_flag);
  EXPECT_EQ(acknack.reader_sn_state.bitmap_base, 3);
  EXPECT_EQ(acknack.reader_sn_state.num_bits, 0u);
}

TEST(ReliableReader, ResponseDelayAndBackwardsClock) {
  // A 10ms delay after a heartbeat received at 50ms makes the ACKNACK due at 60ms.
  auto reader = reader_with_writer(10ms);
  (void)reader.handle_heartbeat(kWriterPrefix, heartbeat(1, 1), 50ms);
  // A tick at 40ms, before the heartbeat's receive time, counts as zero elapsed, not as negative
  // time, so nothing is sent early.
  EXPECT_TRUE(requests(reader, 40ms).empty());  // clock went backwards: zero elapsed
  EXPECT_TRUE(requests(reader, 59ms).empty());
  EXPECT_EQ(requests(reader, 60ms).size(), 1u);
}

TEST(ReliableReader, AcknackNamesAtMost256MissingFromItsBase) {
  auto reader = reader_with_writer();
  (void)reader.handle_heartbeat(kWriterPrefix, heartbeat(1, 300), 0ns);
  // 1..300 are all missing, but one ACKNACK names at most 256 of them: bits for 1..256.
  auto acknack = only_acknack(reader, 0ns);
  EXPECT_EQ(acknack.reader_sn_state.num_bits, 256u);
  EXPECT_EQ(members(acknack.reader_sn_state).back(), 256);
  for (SequenceNumber sn = 1; sn <= 256; ++sn) (void)reader.handle_data(kWriterPrefix, data(sn));
  (void)reader.handle_heartbeat(kWriterPrefix, heartbeat(1, 300), 0ns);
  // Once 1..256 have arrived, the base moves to 257 and the 44 members are 257..300. The count is
  // 2, one higher than the first ACKNACK's.
  acknack = only_acknack(reader, 0ns);
  EXPECT_EQ(acknack.reader_sn_state.bitmap_base, 257);
  EXPECT_EQ(members(acknack.reader_sn_state).size(), 44u);
  EXPECT_EQ(acknack.count, 2u);
}

TEST(ReliableReader, UnknownWritersAreCountedByFullGuid) {
  auto reader = reader_with_writer();
  // Three messages have no matching proxy. DATA from the known participant carries a different
  // writer entity id. DATA and a HEARTBEAT come from another participant with the right entity id.
  // Each adds one to unknown_writer().
  auto other_entity = data(1);
  other_entity.writer_id = rtps::make_entity_id(0, 0, 9, rtps::EntityKind::UserWriterNoKey);
  EXPECT_TRUE(reader.handle_data(kWriterPrefix, other_entity).empty());
  // Same entity id from another participant: a different writer.
  EXPECT_TRUE(reader.handle_data(testing::prefix(0x70), data(1)).empty());
  EXPECT_TRUE(reader.handle_heartbeat(testing::prefix(0x70), heartbeat(1, 1), 0ns).empty());
  EXPECT_EQ(reader.unknown_writer(), 3u);
  // None of this disturbed the known writer's state: its sample 1 is still delivered.
  EXPECT_EQ(sns(reader.handle_data(kWriterPrefix, data(1))), (std::vector<SequenceNumber>{1}));
}

TEST(ReliableReader, TwoWritersWithTheSameEntityIdAreBothHeard) {
  auto reader = reader_with_writer();
  const Guid second{testing::prefix(0x70), kWriterId};
  // Proxies are told apart by the full GUID, so a second participant using the same writer entity
  // id gets its own proxy and its own delivery of 1.
  reader.add_writer_proxy(writer_proxy(second));
  EXPECT_EQ(sns(reader.handle_data(kWriterPrefix, data(1))), (std::vector<SequenceNumber>{1}));
  const auto from_second = reader.handle_data(second.prefix, data(1));
  ASSERT_EQ(from_second.size(), 1u);
  EXPECT_EQ(from_second[0].writer_guid, second);
}

TEST(ReliableReader, NewProxyGetsAnAcknackAtOnceAndRematchingKeepsState) {
  ReliableReaderConfig config;
  config.reader_guid = Guid{kOwnPrefix, kReaderId};
  ReliableReader reader(config);
  // A reader with no writer proxies owes nothing.
  EXPECT_TRUE(requests(reader, 0ns).empty());
  reader.add_writer_proxy(writer_proxy());
  // Adding a proxy makes a first ACKNACK due at once, with a base of 1 and the final flag clear,
  // before any heartbeat has arrived.
  const auto acknack = only_acknack(reader, 0ns);
  EXPECT_EQ(acknack.reader_sn_state.bitmap_base, 1);
  EXPECT_FALSE(acknack.final_flag);
  EXPECT_EQ(sns(reader.handle_data(kWriterPrefix, data(1))), (std::vector<SequenceNumber>{1}));
  auto moved = writer_proxy();
  moved.locators = {Locator::udpv4({10, 0, 0, 2}, 7411)};
  // Adding a proxy with a GUID already known replaces its locators but keeps its delivery state,
  // so 1 is not delivered a second time.
  reader.add_writer_proxy(moved);  // matched again: no fresh state, no redelivery
  ASSERT_EQ(reader.writer_proxies().size(), 1u);
  EXPECT_EQ(reader.writer_proxies()[0].proxy.locators, moved.locators);
  EXPECT_TRUE(reader.handle_data(kWriterPrefix, data(1)).empty());
  EXPECT_TRUE(reader.remove_writer_proxy(kWriterGuid));
  EXPECT_TRUE(reader.writer_proxies().empty());
}

// Builds inline-QoS bytes with the given flags as the last byte of the first parameter.
// with_key_hash adds a 16-byte parameter holding 0..15.
std::vector<std::uint8_t> status_info_qos(std::uint8_t flags, bool with_key_hash) {
  std::vector<std::uint8_t> qos = {0x71, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00, flags};
  if (with_key_hash) {
    qos.insert(qos.end(), {0x70, 0x00, 0x10, 0x00});
    for (std::uint8_t i = 0; i < 16; ++i) qos.push_back(i);
  }
  qos.insert(qos.end(), {0x01, 0x00, 0x00, 0x00});
  return qos;
}

TEST(ReliableReader, ChangeKindFromStatusInfoAndDataFlag) {
  struct Case {
    const char* name;
    bool has_data;
    bool has_key;
    std::optional<std::uint8_t> status;
    // Cases whose delivered kind is empty expect the sample to settle its sequence number without
    // being handed to the application.
    std::optional<ChangeKind> delivered;  // nothing: ordered but not handed up
  };
  const std::vector<Case> cases = {
      {"plain data", true, false, std::nullopt, ChangeKind::Alive},
      {"data with empty status", true, false, 0x00, ChangeKind::Alive},
      {"key-only dispose", false, true, 0x01, ChangeKind::NotAliveDisposed},
      {"qos-only dispose", false, false, 0x01, ChangeKind::NotAliveDisposed},
      {"qos-only unregister", false, false, 0x02, ChangeKind::NotAliveUnregistered},
      {"dispose and unregister", false, false, 0x03, ChangeKind::NotAliveDisposedUnregistered},
      {"no data, no status", false, false, std::nullopt, std::nullopt},
      {"no data, empty status", false, true, 0x00, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reader = reader_with_writer();
    auto d = data(1);
    d.has_data = c.has_data;
    d.has_key = c.has_key;
    if (c.status)
      d.inline_qos = rtps::EncodedParameterList{SharedBytes::copy_of(status_info_qos(*c.status, true)), true};
    const auto delivered = reader.handle_data(kWriterPrefix, d);
    if (!c.delivered) {
      EXPECT_TRUE(delivered.empty());
    } else {
      ASSERT_EQ(delivered.size(), 1u);
      EXPECT_EQ(delivered[0].kind, *c.delivered);
      EXPECT_EQ(delivered[0].key_hash.has_value(), c.status.has_value());
      if (delivered[0].key_hash) {
        EXPECT_EQ((*delivered[0].key_hash)[15], 15);
      }
    }
    // Either way sequence number 1 is settled and 2 follows at once.
    EXPECT_EQ(sns(reader.handle_data(kWriterPrefix, data(2))), (std::vector<SequenceNumber>{2}));
  }
}

// Builds a DATA_FRAG holding one fragment of the sample. Fragment n starts at (n - 1) * size, and
// the end is clipped to the sample: for 1000 bytes at size 100, fragment 10 holds bytes 900..999.
rtps::DataFragSubmessage fragment(SequenceNumber sn, const std::vector<std::uint8_t>& sample,
                                  std::uint16_t size, FragmentNumber number) {
  rtps::DataFragSubmessage f;
  f.reader_id = kReaderId;
  f.writer_id = kWriterId;
  f.writer_sn = sn;
  f.fragment_starting_num = number;
  f.fragment_size = size;
  f.sample_size = static_cast<std::uint32_t>(sample.size());
  const std::size_t begin = std::size_t{number - 1} * size;
  const std::size_t end = std::min(sample.size(), begin + size);
  f.fragment_data = SharedBytes::copy_of(std::span(sample).subspan(begin, end - begin));
  return f;
}

TEST(ReliableReader, FragmentsAreAssembledAndMissingOnesRequested) {
  auto reader = reader_with_writer();
  std::vector<std::uint8_t> sample(1000);
  for (std::size_t i = 0; i < sample.size(); ++i) sample[i] = static_cast<std::uint8_t>(i);
  sample[3] = 0;  // encapsulation options: no padding announced
  // 1000 bytes in fragments of 100 make ten fragments. Only 2 and 5 arrive here.
  EXPECT_TRUE(reader.handle_data_frag(kWriterPrefix, fragment(1, sample, 100, 2), 5ms).empty());
  EXPECT_TRUE(reader.handle_data_frag(kWriterPrefix, fragment(1, sample, 100, 5), 6ms).empty());
  const auto sent = requests(reader, 5ms);
  // One tick sends the NACK_FRAG for the incomplete sample first, then the ACKNACK.
  ASSERT_EQ(sent.size(), 2u);
  ASSERT_EQ(sent[0].id, rtps::SUBMESSAGE_NACK_FRAG);
  const auto nack = rtps::NackFragSubmessage::read_body(sent[0].body, sent[0].flags);
  ASSERT_TRUE(nack.has_value());
  EXPECT_EQ(nack->writer_sn, 1);
  EXPECT_EQ(nack->count, 1u);
  // The NACK_FRAG lists every fragment except the two received.
  EXPECT_EQ(members(nack->fragment_number_state), (std::vector<FragmentNumber>{1, 3, 4, 6, 7, 8, 9, 10}));
  EXPECT_EQ(sent[1].id, rtps::SUBMESSAGE_ACKNACK);

  std::vector<DeliveredSample> delivered;
  // Only the last call's result is kept. Fragment 10 completes the sample and delivers it whole,
  // byte for byte.
  for (FragmentNumber f : {1u, 3u, 4u, 6u, 7u, 8u, 9u, 10u}) {
    delivered = reader.handle_data_frag(kWriterPrefix, fragment(1, sample, 100, f), 7ms);
  }
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_TRUE(std::ranges::equal(delivered[0].payload.span(), sample));
  EXPECT_EQ(reader.dropped_fragments(), 0u);
  // A fragment of a sample already delivered yields nothing and is counted in dropped_fragments().
  EXPECT_TRUE(reader.handle_data_frag(kWriterPrefix, fragment(1, sample, 100, 3), 8ms).empty());
  EXPECT_EQ(reader.dropped_fragments(), 1u);
}

TEST(ReliableReader, DeadlineIsWhenAnAnswerIsOwed) {
  auto reader = reader_with_writer(10ms);
  // With nothing owed there is no deadline.
  EXPECT_EQ(reader.next_deadline(), std::nullopt);
  (void)reader.handle_heartbeat(kWriterPrefix, heartbeat(1, 3), 5s);
  // A heartbeat at 5s with a 10ms delay makes the ACKNACK due at 5s + 10ms. A tick just before
  // that sends nothing; a tick at it sends the ACKNACK and clears the deadline.
  EXPECT_EQ(reader.next_deadline(), 5s + 10ms);
  EXPECT_TRUE(requests(reader, 5s + 9ms).empty());
  EXPECT_FALSE(requests(reader, 5s + 10ms).empty());
  EXPECT_EQ(reader.next_deadline(), std::nullopt);
}

// However many samples are incomplete, one heartbeat is answered with one datagram: the
// NACK_FRAGs of the oldest that fit, then the ACKNACK.
TEST(ReliableReader, AHeartbeatGetsOneDatagramInReply) {
  auto reader = reader_with_writer();
  std::vector<std::uint8_t> sample(1000);
  // Each of the 64 samples gets only its first fragment of ten, so all 64 stay incomplete.
  for (SequenceNumber sn = 1; sn <= 64; ++sn) {
    (void)reader.handle_data_frag(kWriterPrefix, fragment(sn, sample, 100, 1), 1ms);
  }
  (void)reader.tick_outbound(1ms);  // what the fragments alone made due
  (void)reader.handle_heartbeat(kWriterPrefix, heartbeat(1, 64), 2ms);
  const auto datagrams = reader.tick_outbound(2ms);
  ASSERT_TRUE(datagrams.has_value());
  // Despite 64 incomplete samples, the heartbeat's answer is a single datagram.
  ASSERT_EQ(datagrams->size(), 1u);
  const auto sent = requests_in(*datagrams);
  ASSERT_GE(sent.size(), 2u);
  EXPECT_EQ(sent.back().id, rtps::SUBMESSAGE_ACKNACK);
  SequenceNumber expected = 1;
  // All requests but the last are NACK_FRAGs in ascending sequence order from 1, so the oldest
  // samples are the ones asked for. The ACKNACK comes last.
  for (std::size_t i = 0; i + 1 < sent.size(); ++i) {
    ASSERT_EQ(sent[i].id, rtps::SUBMESSAGE_NACK_FRAG);
    EXPECT_EQ(rtps::NackFragSubmessage::read_body(sent[i].body, sent[i].flags)->writer_sn, expected++);
  }
}

TEST(ReliableReader, GapDiscardsAPartlyAssembledSample) {
  auto reader = reader_with_writer();
  const std::vector<std::uint8_t> sample(300, 7);
  (void)reader.handle_data_frag(kWriterPrefix, fragment(2, sample, 100, 1), 0ns);
  (void)reader.handle_gap(kWriterPrefix, gap(2, 3));
  // The GAP for 2 throws away the fragment already held for 2, leaving the assembler with nothing
  // pending.
  EXPECT_TRUE(reader.writer_proxies()[0].assembler.pending().empty());
  (void)reader.handle_heartbeat(kWriterPrefix, heartbeat(1, 3), 0ns);
  const auto acknack = only_acknack(reader, 0ns);
  // 2 is no longer requested. 1 and 3 still are.
  EXPECT_EQ(members(acknack.reader_sn_state), (std::vector<SequenceNumber>{1, 3}));
}

TEST(ReliableReader, BestEffortDeliversEveryNewerSampleAtOnceAndNeverAsks) {
  ReliableReaderConfig config;
  config.reader_guid = Guid{kOwnPrefix, kReaderId};
  ReliableReader reader(std::move(config));
  auto proxy = writer_proxy();
  proxy.reliable = false;
  reader.add_writer_proxy(proxy);
  // A best-effort proxy owes no first ACKNACK.
  EXPECT_TRUE(requests(reader, 0ns).empty());  // no first ACKNACK either

  // Best effort delivers any number newer than the last delivered at once, with no wait for 1 and
  // 2. Older numbers and repeats are dropped.
  EXPECT_EQ(sns(reader.handle_data(kWriterPrefix, data(3))), (std::vector<SequenceNumber>{3}));
  EXPECT_TRUE(reader.handle_data(kWriterPrefix, data(2)).empty());  // older than delivered
  EXPECT_TRUE(reader.handle_data(kWriterPrefix, data(3)).empty());  // duplicate
  // Heartbeats and GAPs deliver nothing on this path. 7 then comes out directly, past 4..6.
  EXPECT_TRUE(reader.handle_heartbeat(kWriterPrefix, heartbeat(1, 9), 1ms).empty());
  EXPECT_TRUE(reader.handle_gap(kWriterPrefix, gap(4, 9)).empty());
  EXPECT_EQ(sns(reader.handle_data(kWriterPrefix, data(7))), (std::vector<SequenceNumber>{7}));

  std::vector<std::uint8_t> sample(300, 9);
  sample[3] = 0;
  (void)reader.handle_data_frag(kWriterPrefix, fragment(8, sample, 100, 1), 2ms);  // overtaken below
  for (FragmentNumber f : {1u, 2u})
    EXPECT_TRUE(reader.handle_data_frag(kWriterPrefix, fragment(9, sample, 100, f), 2ms).empty());
  // Sample 9 completes and is delivered, and the partial sample 8 is dropped with it: nothing is
  // left pending.
  const auto delivered = reader.handle_data_frag(kWriterPrefix, fragment(9, sample, 100, 3), 2ms);
  EXPECT_EQ(sns(delivered), (std::vector<SequenceNumber>{9}));
  EXPECT_TRUE(reader.writer_proxies()[0].assembler.pending().empty());
  // No requests are ever owed, and both request counters stay at zero.
  EXPECT_TRUE(requests(reader, 1s).empty());
  EXPECT_EQ(reader.acknack_count(), 0u);
  EXPECT_EQ(reader.nackfrag_count(), 0u);
}

TEST(ReliableReader, HostileSequenceNumbersCostNoTime) {
  constexpr SequenceNumber kMax = std::numeric_limits<SequenceNumber>::max();
  auto reader = reader_with_writer();
  (void)reader.handle_heartbeat(kWriterPrefix, heartbeat(std::numeric_limits<SequenceNumber>::min(), kMax),
                                0ns);
  EXPECT_TRUE(reader.handle_gap(kWriterPrefix, gap(1, kMax, {kMax})).empty());
  // After the GAP everything below the maximum is settled, so the ACKNACK's base is the maximum
  // itself.
  EXPECT_EQ(reader.writer_proxies()[0].last_delivered, kMax - 1);
  EXPECT_EQ(only_acknack(reader, 0ns).reader_sn_state.bitmap_base, kMax);
  // The maximum is still delivered exactly once; a repeat yields nothing.
  EXPECT_EQ(sns(reader.handle_data(kWriterPrefix, data(kMax))), (std::vector<SequenceNumber>{kMax}));
  EXPECT_TRUE(reader.handle_data(kWriterPrefix, data(kMax)).empty());
}

}  // namespace
}  // namespace kelvane::reliability
