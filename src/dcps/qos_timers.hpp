#pragma once

// The deadline, lifespan and liveliness timers of local user endpoints, run by the tick
// loop once per pass with the runtime time.

#include <chrono>

#include "builtin_data/qos.hpp"
#include "dcps/user_slots.hpp"

namespace kelvane::dcps {

// A QoS period in nanoseconds; 0 for an infinite (absent) or non-positive one.
[[nodiscard]] std::chrono::nanoseconds period_of(const builtin_data::Duration& duration);

// Offered deadline (one miss per period of silence), lifespan (expired samples leave the
// history) and liveliness lost.
void tick_writer_timers(UserWriterState& state, std::chrono::nanoseconds now);
// Requested deadline and liveliness: a reader silent for its lease becomes not alive once.
void tick_reader_timers(UserReaderState& state, std::chrono::nanoseconds now);
// A write restarts the writer's deadline and liveliness periods.
void note_write(UserWriterState& state, std::chrono::nanoseconds now);
// A delivery restarts the reader's periods and makes it alive again.
void note_delivery(UserReaderState& state, std::chrono::nanoseconds now);

}  // namespace kelvane::dcps
