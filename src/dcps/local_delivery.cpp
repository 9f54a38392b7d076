// Local delivery: the participant's own readers receive its own writers' samples, as
// within one DDS participant, straight from the write and without the network. Matching
// uses the same names and QoS rules as with remote endpoints.
#include <mutex>
#include <shared_mutex>

#include "dcps/qos_timers.hpp"
#include "dcps/runtime.hpp"
#include "dcps/user_slots.hpp"
#include "discovery/matching.hpp"

namespace kelvane::dcps {

// A local pair must agree on topic and type names, have no incompatible policy and get a
// Compatible type verdict, with this participant's own prefix passed where remote matching passes
// the remote's.
bool DcpsRuntime::matches_locally(const builtin_data::PublicationBuiltinTopicData& writer,
                                  const builtin_data::SubscriptionBuiltinTopicData& reader) {
  return writer.topic_name == reader.topic_name && writer.type_name == reader.type_name &&
         !discovery::incompatible_policy(writer, reader).has_value() &&
         check_types(writer, reader, guid_prefix_) == discovery::TypeVerdict::Compatible;
}

// Each announcement is copied under its own slot lock, so two slot mutexes are never held
// together; the writer's lock is taken again only to append the reader.
void DcpsRuntime::match_local_writer_locally(const std::shared_ptr<UserWriterSlot>& writer) {
  const builtin_data::PublicationBuiltinTopicData offered = [&] {
    const std::lock_guard lock(writer->mutex);
    return writer->state.announcement;
  }();
  for (const auto& [id, reader] : reader_slots_snapshot()) {
    const builtin_data::SubscriptionBuiltinTopicData requested = [&] {
      const std::lock_guard lock(reader->mutex);
      return reader->state.announcement;
    }();
    if (!matches_locally(offered, requested)) continue;
    const std::lock_guard lock(writer->mutex);
    writer->state.local_readers.push_back(reader);
  }
}

// The reader is added to each matching writer's local_readers rather than the other way round, so
// delivery is always driven from the writer side.
void DcpsRuntime::match_local_reader_locally(const std::shared_ptr<UserReaderSlot>& reader) {
  const builtin_data::SubscriptionBuiltinTopicData requested = [&] {
    const std::lock_guard lock(reader->mutex);
    return reader->state.announcement;
  }();
  for (const auto& [id, writer] : writer_slots_snapshot()) {
    const builtin_data::PublicationBuiltinTopicData offered = [&] {
      const std::lock_guard lock(writer->mutex);
      return writer->state.announcement;
    }();
    if (!matches_locally(offered, requested)) continue;
    const std::lock_guard lock(writer->mutex);
    writer->state.local_readers.push_back(reader);
  }
}

// The payload is copied once into one AliveSample, and each reader's sink gets its own UserSample
// copy of it. note_delivery restarts the reader's deadline and liveliness before its sink runs.
// The sink pointer is taken under the reader's lock but called after the lock is released, so a
// sink that reaches back into the reader does not block on its mutex.
void deliver_locally(const UserWriterState& writer, std::span<const std::uint8_t> payload,
                     std::chrono::nanoseconds now) {
  if (writer.local_readers.empty()) return;
  const AliveSample sample{SharedBytes::copy_of(payload), writer.announcement.endpoint_guid,
                           writer.announcement.ownership_strength};
  for (const auto& reader : writer.local_readers) {
    std::shared_ptr<const SampleSink> sink;
    {
      const std::lock_guard lock(reader->mutex);
      note_delivery(reader->state, now);
      sink = reader->state.sink;
    }
    UserSample copy{sample};
    (*sink)(std::span(&copy, 1));
  }
}

}  // namespace kelvane::dcps
