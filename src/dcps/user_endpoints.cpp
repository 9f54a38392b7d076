// Registration of local user writers and readers, and writing.
#include <array>
#include <mutex>
#include <shared_mutex>

#include "dcps/qos_timers.hpp"
#include "dcps/runtime.hpp"
#include "dcps/runtime_events.hpp"
#include "dcps/user_samples.hpp"
#include "dcps/user_slots.hpp"

namespace kelvane::dcps {

namespace {

// Interval at which each user writer is configured to send heartbeats.
constexpr auto kHeartbeatPeriod = std::chrono::milliseconds(100);
// As large as Cyclone DDS's default: deferred writes pack that many bytes of samples into
// one datagram, a single packet on loopback.
constexpr std::size_t kMtu = 14720;
constexpr std::uint32_t kFragmentSize = 1344;
// Floor for a writer's max_samples; a deeper history raises it (see register_user_writer).
constexpr std::size_t kMaxWriterSamples = 1024;
constexpr std::size_t kMaxSamplesPerWriter = 256;
// Caps on fragment reassembly: at most 64 samples pending at once, 1 MiB per sample, and fragments
// up to the 16-bit maximum of 65535 bytes.
constexpr std::uint64_t kMaxPendingFragmentedSamples = 64;
constexpr std::uint64_t kMaxSampleSize = 1'048'576;
constexpr std::uint16_t kMaxFragmentSize = 65'535;

constexpr const char* kUnknownWriter = "unknown writer entity id";
constexpr const char* kEncodeFailed = "user writer encode";

using builtin_data::ReliabilityKind;

// Copies the QoS shared by publications and subscriptions into an announcement; writer-only fields
// are set by the caller afterwards.
void fill_endpoint(builtin_data::EndpointBuiltinTopicData& out, const UserEndpointConfig& config,
                   const rtps::Guid& guid, const std::vector<std::int16_t>& default_representations) {
  out.participant_guid = guid.participant();
  out.endpoint_guid = guid;
  out.topic_name = config.topic_name;
  out.type_name = config.type_name;
  out.durability = config.durability;
  out.reliability.kind = config.reliable ? ReliabilityKind::Reliable : ReliabilityKind::BestEffort;
  // The announced max_blocking_time is the fixed default, not taken from the config.
  out.reliability.max_blocking_time = builtin_data::DEFAULT_MAX_BLOCKING_TIME;
  out.ownership = config.ownership;
  out.liveliness = builtin_data::LivelinessQos{config.liveliness_kind, config.liveliness_lease};
  out.deadline = config.deadline;
  out.partition = config.partitions;
  out.user_data = config.user_data;
  out.topic_data = config.topic_data;
  out.group_data = config.group_data;
  // An endpoint without its own list announces the runtime's default representations.
  out.data_representation = config.data_representations.value_or(default_representations);
}

}  // namespace

std::expected<rtps::EntityId, DdsError> DcpsRuntime::register_user_writer(UserWriterConfig config) {
  auto type = announced_type(config);
  if (!type) return std::unexpected(type.error());
  // A type found keyed gives the WithKey entity kind; no type or an unkeyed one gives NoKey.
  const rtps::EntityId id =
      next_entity_id(type->keyed ? rtps::EntityKind::UserWriterWithKey : rtps::EntityKind::UserWriterNoKey);
  const rtps::Guid guid{guid_prefix_, id};
  reliability::ReliableWriterConfig writer_config;
  // A history depth of 0 is raised to KeepLast 1.
  writer_config.history_kind = reliability::KeepLast{std::max<std::size_t>(config.history_depth, 1)};
  writer_config.heartbeat_period = kHeartbeatPeriod;
  writer_config.writer_guid = guid;
  // E.g. depth 10 keeps max_samples at 1024; depth 2000 raises it to 2000, so the history always
  // fits.
  writer_config.max_samples = std::max<std::size_t>(kMaxWriterSamples, config.history_depth);
  writer_config.mtu = kMtu;
  writer_config.fragment_size = kFragmentSize;
  writer_config.vendor_id = rtps::VENDORID_KELVANE;
  // Readers that acknowledged everything are not heartbeated again until there is more.
  writer_config.heartbeat_pending_only = true;
  writer_config.hold_unacknowledged = true;

  builtin_data::PublicationBuiltinTopicData announcement;
  fill_endpoint(announcement, config, guid, config_.data_representations);
  announcement.type_information = std::move(type->information);
  announcement.ownership_strength = config.ownership_strength;
  announcement.lifespan = config.lifespan;

  // The slot is shared by pointer, so snapshots and lookups keep it alive while they use it.
  auto slot = std::make_shared<UserWriterSlot>(
      UserWriterState{reliability::ReliableWriter(std::move(writer_config)), announcement});
  slot->state.deadline_period = period_of(config.deadline);
  slot->state.liveliness_lease = period_of(config.liveliness_lease);
  slot->state.lifespan = period_of(config.lifespan);
  {
    // Inserted before the announcement goes out, so ACKNACKs answering it can already find the
    // writer by id.
    const std::unique_lock lock(writers_mutex_);
    user_writers_.emplace(id, slot);
  }
  // The event is recorded with no lock held.
  config_.sink->record(endpoint_created_event(EndpointSide::Writer, guid, config.topic_name, config.type_name,
                                              config.reliable));
  // Local matching comes before the SEDP announcement, and matching against the cache after it.
  match_local_writer_locally(slot);
  std::expected<std::vector<rtps::OutboundDatagram>, rtps::WireFormatError> announced;
  {
    const std::lock_guard lock(sedp_mutex_);
    announced = sedp_.announce_publication(announcement);
  }
  if (!announced) return std::unexpected(DdsError{DdsError::Kind::WireError, "sedp announce_publication"});
  send_metatraffic(*announced);
  match_local_writer_against_cache(id);
  return id;
}

std::expected<std::pair<rtps::EntityId, Mpsc<UserSample>::Receiver>, DdsError>
DcpsRuntime::register_user_reader(UserReaderConfig config) {
  // The sink lambda owns the sending end for the reader's lifetime; the receiving end goes back to
  // the application.
  auto [sender, receiver] = Mpsc<UserSample>::channel();
  auto id =
      register_user_reader(std::move(config), [channel = std::move(sender)](std::span<UserSample> samples) {
        (void)channel.push_all(samples);  // nothing to do once the application dropped its end
      });
  if (!id) return std::unexpected(id.error());
  return std::pair{*id, std::move(receiver)};
}

std::expected<rtps::EntityId, DdsError> DcpsRuntime::register_user_reader(UserReaderConfig config,
                                                                          SampleSink sink) {
  auto type = announced_type(config);
  if (!type) return std::unexpected(type.error());
  const rtps::EntityId id =
      next_entity_id(type->keyed ? rtps::EntityKind::UserReaderWithKey : rtps::EntityKind::UserReaderNoKey);
  const rtps::Guid guid{guid_prefix_, id};
  reliability::ReliableReaderConfig reader_config;
  // Zero delay: the reader's acknowledgements are due as soon as a heartbeat is handled, and
  // heartbeat handling sends them at once.
  reader_config.heartbeat_response_delay = std::chrono::nanoseconds{0};
  reader_config.reader_guid = guid;
  reader_config.max_samples_per_writer = kMaxSamplesPerWriter;
  reader_config.assembler_caps.max_pending_sns = kMaxPendingFragmentedSamples;
  reader_config.assembler_caps.max_sample_size = kMaxSampleSize;
  reader_config.assembler_caps.max_fragment_size = kMaxFragmentSize;
  reader_config.reassembly = reassembly_;
  reader_config.vendor_id = rtps::VENDORID_KELVANE;

  builtin_data::SubscriptionBuiltinTopicData announcement;
  fill_endpoint(announcement, config, guid, config_.data_representations);
  announcement.type_information = std::move(type->information);

  auto slot = std::make_shared<UserReaderSlot>(
      UserReaderState{reliability::ReliableReader(std::move(reader_config)), announcement});
  slot->state.deadline_period = period_of(config.deadline);
  slot->state.liveliness_lease = period_of(config.liveliness_lease);
  // Kept as a shared pointer to const so delivery can copy it out and call the sink after the
  // reader's lock is released.
  slot->state.sink = std::make_shared<const SampleSink>(std::move(sink));
  {
    const std::unique_lock lock(readers_mutex_);
    // Inserted before announcing, so DATA and HEARTBEAT naming this reader find its slot.
    user_readers_.emplace(id, slot);
  }
  config_.sink->record(endpoint_created_event(EndpointSide::Reader, guid, config.topic_name, config.type_name,
                                              config.reliable));
  match_local_reader_locally(slot);
  std::expected<std::vector<rtps::OutboundDatagram>, rtps::WireFormatError> announced;
  {
    const std::lock_guard lock(sedp_mutex_);
    announced = sedp_.announce_subscription(announcement);
  }
  if (!announced) return std::unexpected(DdsError{DdsError::Kind::WireError, "sedp announce_subscription"});
  send_metatraffic(*announced);
  match_local_reader_against_cache(id);
  return id;
}

std::expected<void, DdsError> DcpsRuntime::write_user_sample(const rtps::EntityId& writer,
                                                             std::span<const std::uint8_t> payload) {
  // The two-argument form sends at once with a heartbeat.
  return write_user_sample(writer, payload, Send::Now);
}

std::expected<void, DdsError> DcpsRuntime::write_user_sample(const rtps::EntityId& writer,
                                                             std::span<const std::uint8_t> payload,
                                                             Send send) {
  const auto now_time = now();
  const auto slot = writer_slot(writer);
  if (!slot) return std::unexpected(DdsError{DdsError::Kind::BadParameter, kUnknownWriter});
  // Frames up to framed_size(1532) = 1536 bytes live on the stack; e.g. a 1533-byte payload takes
  // the heap path with a 1540-byte frame.
  std::array<std::uint8_t, framed_size(kSmallPayload)> small;
  std::vector<std::uint8_t> large;
  std::span<std::uint8_t> frame(small);
  if (payload.size() > kSmallPayload) {
    large.resize(framed_size(payload.size()));
    frame = large;
  }
  // Framing happens before the slot lock is taken, keeping the locked part short.
  const std::size_t framed = frame_user_payload(payload, frame);
  {
    const std::lock_guard lock(slot->mutex);
    UserWriterState& state = slot->state;
    // Never waits: a writer whose readers leave max_samples samples unacknowledged
    // refuses the sample rather than dropping one a reader still needs.
    if (!state.writer.can_write()) {
      return std::unexpected(
          DdsError{DdsError::Kind::OutOfResources, "writer history full of unacknowledged samples"});
    }
    note_write(state, now_time);
    // Send::Now pairs the data with a heartbeat; deferred writes let the writer pack samples, and
    // flush_user_writer asks it to send what it holds.
    const auto datagrams = send == Send::Now
                               ? state.writer.write_with_heartbeat(frame.first(framed), now_time)
                               : state.writer.write_deferred(frame.first(framed), now_time);
    if (datagrams && state.lifespan.count() != 0) {
      // Only written samples are queued for lifespan, keyed by the sequence number the write just
      // used.
      state.lifespan_queue.emplace_back(state.writer.last_sequence_number(), now_time);
    }
    if (!datagrams) return std::unexpected(DdsError{DdsError::Kind::WireError, kEncodeFailed});
    // Local readers get the unframed payload, under the writer's lock so they see its samples in
    // order.
    deliver_locally(state, payload, now_time);
    // Sent while still holding the writer's lock, as every send of its datagrams is.
    send_user(*datagrams);
  }
  return {};
}

std::expected<void, DdsError> DcpsRuntime::flush_user_writer(const rtps::EntityId& writer) {
  const auto slot = writer_slot(writer);
  if (!slot) return std::unexpected(DdsError{DdsError::Kind::BadParameter, kUnknownWriter});
  const std::lock_guard lock(slot->mutex);
  // Flushing is done under the slot lock, so it cannot interleave with a write.
  const auto datagrams = slot->state.writer.flush(now());
  if (!datagrams) return std::unexpected(DdsError{DdsError::Kind::WireError, kEncodeFailed});
  send_user(*datagrams);
  return {};
}

std::expected<void, DdsError> DcpsRuntime::when_writable(const rtps::EntityId& writer,
                                                         std::function<void()> wake) {
  const auto slot = writer_slot(writer);
  if (!slot) return std::unexpected(DdsError{DdsError::Kind::BadParameter, kUnknownWriter});
  {
    // Checked under the lock that acknowledgements take, so that none slips in between.
    const std::lock_guard lock(slot->mutex);
    // With no room, wake is queued and runs later from the datagram handler, once an ACKNACK
    // leaves the writer able to write.
    if (!slot->state.writer.can_write()) {
      slot->state.room_waiters.push_back(std::move(wake));
      return {};
    }
  }
  // Called after the lock is released, so wake may itself write to this writer without deadlocking
  // on the slot mutex.
  wake();
  return {};
}

std::shared_ptr<UserWriterSlot> DcpsRuntime::writer_slot(const rtps::EntityId& writer) const {
  // A shared lock lets lookups run together; registration takes the same mutex exclusively.
  const std::shared_lock lock(writers_mutex_);
  const auto it = user_writers_.find(writer);
  // The returned shared_ptr keeps the slot alive after the lock is dropped, even if it leaves the
  // map.
  return it == user_writers_.end() ? nullptr : it->second;
}

std::shared_ptr<UserReaderSlot> DcpsRuntime::reader_slot(const rtps::EntityId& reader) const {
  const std::shared_lock lock(readers_mutex_);
  const auto it = user_readers_.find(reader);
  return it == user_readers_.end() ? nullptr : it->second;
}

WriterSlots DcpsRuntime::writer_slots_snapshot() const {
  const std::shared_lock lock(writers_mutex_);
  // Copies the id and pointer pairs, so callers can lock each slot in turn without writers_mutex_
  // held.
  return {user_writers_.begin(), user_writers_.end()};
}

ReaderSlots DcpsRuntime::reader_slots_snapshot() const {
  const std::shared_lock lock(readers_mutex_);
  return {user_readers_.begin(), user_readers_.end()};
}

}  // namespace kelvane::dcps
