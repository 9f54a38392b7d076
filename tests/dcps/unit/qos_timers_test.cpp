/*
 * Tests the QoS timer helpers on writer and reader state. note_write and note_delivery stamp
 * activity, and the tick functions compare the given time against that stamp to count missed
 * deadlines, lost liveliness and expired lifespan samples. Times are offsets passed explicitly, so
 * ticking in 5 ms steps simulates elapsed time.
 */
#include "dcps/qos_timers.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace kelvane::dcps {
namespace {

using namespace std::chrono_literals;

// A KeepAll writer, so history keeps every written sample and only lifespan expiry removes any.
UserWriterState writer_state() {
  reliability::ReliableWriterConfig config;
  config.history_kind = reliability::KeepAll{};
  config.writer_guid.entity_id = rtps::make_entity_id(0, 0, 1, rtps::EntityKind::UserWriterNoKey);
  return UserWriterState(reliability::ReliableWriter(config), {});
}

UserReaderState reader_state() {
  reliability::ReliableReaderConfig config;
  return UserReaderState(reliability::ReliableReader(config), {});
}

TEST(QosTimers, PeriodOfTreatsInfiniteAsNone) {
  EXPECT_EQ(period_of(builtin_data::DURATION_INFINITE), 0ns);
  // The second field counts 2^-32 s, so 0x80000000 adds half a second: 1 s + 0.5 s = 1500 ms. A
  // negative seconds value, like infinite, gives 0 (no period).
  EXPECT_EQ(period_of({1, 0x80000000}), 1500ms);
  EXPECT_EQ(period_of({-1, 0}), 0ns);
}

TEST(QosTimers, SilentWriterMissesOneDeadlinePerPeriod) {
  auto state = writer_state();
  state.deadline_period = 1s;
  tick_writer_timers(state, 5s);
  EXPECT_EQ(state.offered_deadline_missed, 0u);  // nothing written yet
  note_write(state, 0s);
  for (auto now = 5ms; now <= 3500ms; now += 5ms) tick_writer_timers(state, now);
  // Written at 0 s with a 1 s period, ticking to 3.5 s passes deadlines at 1, 2 and 3 s, which
  // gives 3 misses.
  EXPECT_EQ(state.offered_deadline_missed, 3u);
}

TEST(QosTimers, LifespanRemovesExpiredSamplesOnly) {
  auto state = writer_state();
  state.lifespan = 100ms;
  const std::vector<std::uint8_t> payload{0, 7, 0, 0};
  for (auto written : {0ms, 20ms, 150ms}) {
    ASSERT_TRUE(state.writer.write(payload).has_value());
    state.lifespan_queue.emplace_back(state.writer.last_sequence_number(), written);
  }
  tick_writer_timers(state, 119ms);
  // With a 100 ms lifespan at 119 ms, the sample from 0 ms (age 119) is gone and the one from 20
  // ms (age 99) stays. At 120 ms its age reaches 100 and it goes too, leaving only the sample from
  // 150 ms.
  EXPECT_EQ(state.writer.history().min_sn(), 2);
  tick_writer_timers(state, 120ms);
  EXPECT_EQ(state.writer.history().min_sn(), 3);
  EXPECT_EQ(state.writer.history().size(), 1u);
}

TEST(QosTimers, ReaderBecomesNotAliveOnceAndAliveAgainWithTheNextSample) {
  auto state = reader_state();
  state.liveliness_lease = 1s;
  state.deadline_period = 300ms;  // its misses must not keep the reader alive
  note_delivery(state, 0s);
  EXPECT_TRUE(state.alive);
  EXPECT_EQ(state.alive_count, 1u);
  for (auto now = 5ms; now <= 3s; now += 5ms) tick_reader_timers(state, now);
  EXPECT_FALSE(state.alive);
  EXPECT_EQ(state.not_alive_count, 1u);
  // 300 ms deadlines missed at 300, 600, …, 3000 ms give 10. The 1 s lease expires once, and later
  // ticks do not count it again.
  EXPECT_EQ(state.requested_deadline_missed, 10u);
  note_delivery(state, 3s);
  EXPECT_TRUE(state.alive);
  EXPECT_EQ(state.alive_count, 2u);
}

TEST(QosTimers, WriterLosesLivelinessOncePerSilentLease) {
  auto state = writer_state();
  state.liveliness_lease = 1s;
  note_write(state, 0s);
  for (auto now = 5ms; now <= 2500ms; now += 5ms) tick_writer_timers(state, now);
  // Liveliness is lost at 1 s and again at 2 s, so each further silent lease counts once more.
  EXPECT_EQ(state.liveliness_lost, 2u);
}

}  // namespace
}  // namespace kelvane::dcps
