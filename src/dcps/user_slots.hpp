#pragma once

// The runtime's state of one local user writer or reader. Each slot is shared between
// the runtime's threads and the application's and guarded by its own mutex.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <utility>
#include <vector>

#include "builtin_data/endpoint_data.hpp"
#include "common/mpsc.hpp"
#include "dcps/runtime.hpp"
#include "reliability/reliable_reader.hpp"
#include "reliability/reliable_writer.hpp"

namespace kelvane::dcps {

struct UserWriterState {
  UserWriterState(reliability::ReliableWriter w, builtin_data::PublicationBuiltinTopicData a)
      : writer(std::move(w)), announcement(std::move(a)) {}

  reliability::ReliableWriter writer;
  builtin_data::PublicationBuiltinTopicData announcement;
  // Offered timers; 0 means none.
  std::chrono::nanoseconds deadline_period{0};
  std::chrono::nanoseconds liveliness_lease{0};
  std::chrono::nanoseconds lifespan{0};
  std::optional<std::chrono::nanoseconds> last_write_time;
  // Each timer restarts from its own reference, so that one timer firing never delays
  // another.
  std::optional<std::chrono::nanoseconds> deadline_reference;
  std::optional<std::chrono::nanoseconds> liveliness_reference;
  std::uint64_t offered_deadline_missed = 0;
  std::uint64_t liveliness_lost = 0;
  // (sequence number, write time) of the samples written while a lifespan is set.
  std::deque<std::pair<rtps::SequenceNumber, std::chrono::nanoseconds>> lifespan_queue;
  IncompatibleQosStatus incompatible;
  // Remote readers already counted as incompatible, so re-matching counts each once.
  std::set<rtps::Guid> incompatible_remotes;
  // This participant's matching readers, fed directly by every write.
  std::vector<std::shared_ptr<UserReaderSlot>> local_readers;
  // when_writable callers waiting for an acknowledgement to make room.
  std::vector<std::function<void()>> room_waiters;
};

struct UserReaderState {
  UserReaderState(reliability::ReliableReader r, builtin_data::SubscriptionBuiltinTopicData a)
      : reader(std::move(r)), announcement(std::move(a)) {}

  reliability::ReliableReader reader;
  builtin_data::SubscriptionBuiltinTopicData announcement;
  std::chrono::nanoseconds deadline_period{0};
  std::chrono::nanoseconds liveliness_lease{0};
  std::shared_ptr<const SampleSink> sink;
  std::map<rtps::Guid, std::int32_t> writer_strengths;
  std::optional<std::chrono::nanoseconds> last_sample_time;
  std::optional<std::chrono::nanoseconds> deadline_reference;
  bool alive = false;
  std::uint64_t alive_count = 0;
  std::uint64_t not_alive_count = 0;
  std::uint64_t requested_deadline_missed = 0;
  IncompatibleQosStatus incompatible;
  std::set<rtps::Guid> incompatible_remotes;
};

struct UserWriterSlot {
  explicit UserWriterSlot(UserWriterState s) : state(std::move(s)) {}

  std::mutex mutex;
  UserWriterState state;  // guarded by mutex
};

struct UserReaderSlot {
  explicit UserReaderSlot(UserReaderState s) : state(std::move(s)) {}

  std::mutex mutex;
  UserReaderState state;  // guarded by mutex
};

// Hands a written payload to the writer's local readers. Called with the writer's mutex
// held, so local readers see the writer's samples in sequence order; it takes each
// reader's mutex in turn (writer before reader, never the reverse).
void deliver_locally(const UserWriterState& writer, std::span<const std::uint8_t> payload,
                     std::chrono::nanoseconds now);

}  // namespace kelvane::dcps
