/*
 * Runs the time-based QoS of local user endpoints on runtime nanoseconds. Writes and deliveries
 * restart reference times, and each tick compares those with the periods. A zero period switches a
 * check off, and a reference that was never set keeps deadline and liveliness from firing.
 * Counters go through bump_saturating.
 */
#include "dcps/qos_timers.hpp"

#include <algorithm>
#include <optional>

#include "common/log.hpp"
#include "discovery/participants_cache.hpp"

namespace kelvane::dcps {

namespace {

std::chrono::nanoseconds since(std::chrono::nanoseconds then, std::chrono::nanoseconds now) {
  // Clamps to zero, so a now earlier than the reference counts as no time passed.
  return std::max(now - then, std::chrono::nanoseconds{0});
}

// True (and the reference restarted at now) when a whole period passed since it.
bool period_elapsed(std::optional<std::chrono::nanoseconds>& reference, std::chrono::nanoseconds period,
                    std::chrono::nanoseconds now) {
  // Restarting the reference at now gives one miss per full period. With a 100 ms period, the
  // reference at 0 and ticks every 30 ms, misses come at 120 ms and 240 ms.
  if (period.count() == 0 || !reference || since(*reference, now) < period) return false;
  reference = now;
  return true;
}

}  // namespace

std::chrono::nanoseconds period_of(const builtin_data::Duration& duration) {
  const auto period = discovery::lease_of(duration);
  // lease_of returns the maximum for an infinite duration, which maps to 0, the value that
  // switches a check off.
  return period == std::chrono::nanoseconds::max() ? std::chrono::nanoseconds{0} : period;
}

void tick_writer_timers(UserWriterState& state, std::chrono::nanoseconds now) {
  if (period_elapsed(state.deadline_reference, state.deadline_period, now)) {
    bump_saturating(state.offered_deadline_missed);
  }
  if (state.lifespan.count() != 0) {
    // Entries are popped from the front while the oldest one has outlived the lifespan. Only the
    // last expired sequence number is kept, and the history drops everything up to it in one call.
    std::optional<rtps::SequenceNumber> expired;
    while (!state.lifespan_queue.empty() &&
           since(state.lifespan_queue.front().second, now) >= state.lifespan) {
      expired = state.lifespan_queue.front().first;
      state.lifespan_queue.pop_front();
    }
    if (expired) state.writer.history().remove_up_to(*expired);
  }
  // Writing is the only assertion a writer makes; a lost period is counted once each.
  if (period_elapsed(state.liveliness_reference, state.liveliness_lease, now))
    bump_saturating(state.liveliness_lost);
}

void note_write(UserWriterState& state, std::chrono::nanoseconds now) {
  state.last_write_time = now;
  state.deadline_reference = now;
  state.liveliness_reference = now;
}

void tick_reader_timers(UserReaderState& state, std::chrono::nanoseconds now) {
  if (period_elapsed(state.deadline_reference, state.deadline_period, now)) {
    bump_saturating(state.requested_deadline_missed);
  }
  // Only a reader that has received a sample and is still alive can lose liveliness; it turns not
  // alive once and stays so until note_delivery revives it.
  if (state.liveliness_lease.count() != 0 && state.last_sample_time && state.alive &&
      since(*state.last_sample_time, now) >= state.liveliness_lease) {
    state.alive = false;
    bump_saturating(state.not_alive_count);
  }
}

void note_delivery(UserReaderState& state, std::chrono::nanoseconds now) {
  state.last_sample_time = now;
  state.deadline_reference = now;
  if (state.alive) return;
  state.alive = true;
  bump_saturating(state.alive_count);
}

}  // namespace kelvane::dcps
