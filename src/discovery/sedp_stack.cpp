/*
 * Runs endpoint discovery against the remote participants it has been told about.
 * on_participant_discovered records each participant in participants_ and wires reader and writer
 * proxies into the two builtin writers and two builtin readers according to its builtin endpoint
 * set. handle_datagram works in two phases. First it feeds submessages from known participants to
 * those readers and writers. Then it applies the delivered samples to the endpoint cache, and the
 * changes come back as SedpEvents. tick collects repairs and acknowledgements,
 * announce_publication and announce_subscription publish local endpoints, and
 * on_participant_removed undoes a participant's proxies and cached endpoints.
 */
#include "discovery/sedp_stack.hpp"

#include <algorithm>
#include <type_traits>
#include <utility>
#include <variant>

#include "builtin_data/pids.hpp"
#include "builtin_data/record_values.hpp"
#include "builtin_data/shm_locator.hpp"
#include "discovery/entity_ids.hpp"
#include "discovery/participants_cache.hpp"
#include "rtps/addressed.hpp"
#include "rtps/encoded_parameter_list.hpp"

namespace kelvane::discovery {

namespace {

using builtin_data::PublicationBuiltinTopicData;
using builtin_data::SubscriptionBuiltinTopicData;
using reliability::DeliveredSample;
using rtps::EntityKind;

// History depth and max_samples are both kSedpHistoryDepth, so each announcer holds at most 256
// announcements; announce() keeps this to one per local endpoint.
reliability::ReliableWriterConfig writer_config(const rtps::GuidPrefix& self, rtps::EntityId id,
                                                rtps::VendorId vendor_id) {
  reliability::ReliableWriterConfig config;
  config.history_kind = reliability::KeepLast{kSedpHistoryDepth};
  config.max_samples = kSedpHistoryDepth;
  config.heartbeat_period = kSedpHeartbeatPeriod;
  config.writer_guid = rtps::Guid{self, id};
  config.vendor_id = vendor_id;
  config.heartbeat_pending_only = true;
  return config;
}

// Both readers get the same reassembly pool from the constructor. The caps bound pending sequence
// numbers, whole sample size and fragment size for incoming announcements.
reliability::ReliableReaderConfig reader_config(const rtps::GuidPrefix& self, rtps::EntityId id,
                                                rtps::VendorId vendor_id,
                                                std::shared_ptr<reliability::ReassemblyPool> reassembly) {
  reliability::ReliableReaderConfig config;
  config.reassembly = std::move(reassembly);
  config.reader_guid = rtps::Guid{self, id};
  config.max_samples_per_writer = kSedpMaxSamplesPerWriter;
  config.assembler_caps =
      reliability::AssemblerCaps{kSedpMaxPendingSns, kSedpMaxSampleSize, kSedpMaxFragmentSize};
  config.vendor_id = vendor_id;
  return config;
}

// SEDP traffic goes to the participant's metatraffic unicast locators, else to its
// default unicast ones.
std::vector<rtps::Locator> sedp_locators(const builtin_data::ParticipantBuiltinTopicData& participant) {
  // An empty result, when both lists are empty, becomes the proxies' locator list unchanged.
  return participant.metatraffic_unicast_locators.empty() ? participant.default_unicast_locators
                                                          : participant.metatraffic_unicast_locators;
}

// Passed to take_sample as kind_ok for publications: a publication record must name a writer
// endpoint, user or builtin; is_reader_kind plays the same role for subscriptions.
bool is_writer_kind(EntityKind kind) {
  return kind == EntityKind::UserWriterWithKey || kind == EntityKind::UserWriterNoKey ||
         kind == EntityKind::BuiltinWriterWithKey || kind == EntityKind::BuiltinWriterNoKey;
}

bool is_reader_kind(EntityKind kind) {
  return kind == EntityKind::UserReaderWithKey || kind == EntityKind::UserReaderNoKey ||
         kind == EntityKind::BuiltinReaderWithKey || kind == EntityKind::BuiltinReaderNoKey;
}

// The endpoint a disposal or unregistration names: the key hash (the endpoint GUID), else
// the GUID in the serialized key.
std::optional<rtps::Guid> disposed_endpoint(const DeliveredSample& sample) {
  if (sample.key_hash) return rtps::Guid::from_bytes(std::span<const std::uint8_t, 16>(*sample.key_hash));
  // Without a key hash, the payload is decoded only up to sample.length. PID_ENDPOINT_GUID is
  // tried before PID_KEY_HASH, and the first one that reads as a GUID wins. A failed decode or no
  // readable GUID gives nullopt.
  auto decoded = builtin_data::detail::decode_pl_cdr(sample.payload.span().first(sample.length));
  if (!decoded) return std::nullopt;
  for (const std::uint16_t pid : {builtin_data::PID_ENDPOINT_GUID, rtps::PID_KEY_HASH}) {
    if (auto value = builtin_data::detail::first_value(decoded->list, pid)) {
      if (auto guid = builtin_data::detail::read_guid(*value)) return guid;
    }
  }
  return std::nullopt;
}

// Applies one delivered sample of a remote announcer to the cache and the events.
CacheInsert insert_into(DiscoveredEndpointsCache& cache, const PublicationBuiltinTopicData& record,
                        std::chrono::nanoseconds now) {
  return cache.insert_publication(record, now);
}

CacheInsert insert_into(DiscoveredEndpointsCache& cache, const SubscriptionBuiltinTopicData& record,
                        std::chrono::nanoseconds now) {
  return cache.insert_subscription(record, now);
}

// The record type picks the cache's removal method at compile time, so one take_sample template
// serves both topics.
template <typename Record>
bool remove_from(DiscoveredEndpointsCache& cache, const rtps::Guid& endpoint) {
  if constexpr (std::is_same_v<Record, PublicationBuiltinTopicData>) {
    return cache.remove_publication(endpoint);
  } else {
    return cache.remove_subscription(endpoint);
  }
}

// added and removed accumulate over every sample of one handle_datagram call, so later samples
// cancel earlier ones. Example: alive(A) then dispose(A) in one datagram leaves added empty and
// puts A in removed if the cache held A. Each GUID ends up in added at most once, with its latest
// record.
template <typename Record>
void take_sample(const DeliveredSample& sample, rtps::VendorId vendor, std::chrono::nanoseconds now,
                 bool (*kind_ok)(EntityKind), DiscoveredEndpointsCache& cache, std::vector<Record>& added,
                 std::vector<rtps::Guid>& removed) {
  const rtps::GuidPrefix& source = sample.writer_guid.prefix;
  const auto forget_added = [&](const rtps::Guid& guid) {
    std::erase_if(added, [&](const Record& r) { return r.endpoint_guid == guid; });
  };
  if (sample.kind != reliability::ChangeKind::Alive) {
    auto endpoint = disposed_endpoint(sample);
    // A disposal naming an endpoint outside the sending participant is ignored, like a forged
    // announcement.
    if (!endpoint || endpoint->prefix != source) return;
    // An add earlier in this call is dropped even when the cache had nothing to remove. The GUID
    // is only reported in removed when the cache actually removed it.
    forget_added(*endpoint);
    if (remove_from<Record>(cache, *endpoint)) removed.push_back(*endpoint);
    return;
  }
  // The announcer's vendor id is passed to the decoder, taken from the participant record rather
  // than the sample.
  auto record = Record::from_pl_cdr_le(sample.payload.span().first(sample.length), vendor);
  if (!record) return;
  // A participant speaks only for its own endpoints, of the kind this topic carries.
  if (record->endpoint_guid.prefix != source || record->participant_guid.prefix != source ||
      !kind_ok(record->endpoint_guid.entity_id.entity_kind)) {
    return;
  }
  const CacheInsert inserted = insert_into(cache, *record, now);
  // Inserting can push another endpoint out of the cache. That one is reported as removed and
  // withdrawn from added.
  if (inserted.evicted) {
    forget_added(*inserted.evicted);
    removed.push_back(*inserted.evicted);
  }
  // A re-announced identical record yields no event, so the caller does not re-match it.
  if (inserted.update != CacheUpdate::New && inserted.update != CacheUpdate::Changed) return;
  // A new or changed record cancels any removal of the same GUID earlier in this call, and it
  // replaces an earlier add.
  std::erase(removed, record->endpoint_guid);
  forget_added(record->endpoint_guid);
  added.push_back(std::move(*record));
}

void append_all(std::vector<rtps::OutboundDatagram>& out, std::vector<rtps::OutboundDatagram> more) {
  for (auto& datagram : more) out.push_back(std::move(datagram));
}

}  // namespace

// The announcers start with an empty announced map. Both readers share the reassembly pool, which
// may be null by the header's default.
SedpStack::SedpStack(rtps::GuidPrefix self, rtps::VendorId vendor_id,
                     std::shared_ptr<reliability::ReassemblyPool> reassembly, std::uint32_t domain_id)
    : self_(self),
      publications_{
          reliability::ReliableWriter(writer_config(self, ENTITYID_SEDP_PUBLICATIONS_WRITER, vendor_id)), {}},
      subscriptions_{
          reliability::ReliableWriter(writer_config(self, ENTITYID_SEDP_SUBSCRIPTIONS_WRITER, vendor_id)),
          {}},
      publications_reader_(reader_config(self, ENTITYID_SEDP_PUBLICATIONS_READER, vendor_id, reassembly)),
      subscriptions_reader_(reader_config(self, ENTITYID_SEDP_SUBSCRIPTIONS_READER, vendor_id, reassembly)),
      cache_(domain_id) {}

// before is null for a new participant. For each of the four builtin endpoint bits, a set bit adds
// a proxy with the current locators, and a bit that was set before but is now clear removes the
// proxy. Bits never set are untouched. Our writers get reader proxies for the remote detectors,
// and our readers get writer proxies for the remote announcers.
void SedpStack::wire_proxies(const rtps::GuidPrefix& prefix, const RemoteParticipant& now_known,
                             const RemoteParticipant* before) {
  const auto had = [&](std::uint32_t bit) {
    return before != nullptr && (before->builtin_endpoint_set & bit) != 0;
  };
  const auto has = [&](std::uint32_t bit) { return (now_known.builtin_endpoint_set & bit) != 0; };
  const auto wire_reader = [&](reliability::ReliableWriter& writer, std::uint32_t bit, rtps::EntityId id) {
    const rtps::Guid guid{prefix, id};
    if (has(bit)) {
      reliability::ReaderProxy proxy;
      proxy.remote_reader_guid = guid;
      proxy.locators = now_known.locators;
      writer.add_reader_proxy(std::move(proxy));
    } else if (had(bit)) {
      (void)writer.remove_reader_proxy(guid);
    }
  };
  const auto wire_writer = [&](reliability::ReliableReader& reader, std::uint32_t bit, rtps::EntityId id) {
    const rtps::Guid guid{prefix, id};
    if (has(bit)) {
      reliability::WriterProxy proxy;
      proxy.remote_writer_guid = guid;
      proxy.locators = now_known.locators;
      reader.add_writer_proxy(std::move(proxy));
    } else if (had(bit)) {
      (void)reader.remove_writer_proxy(guid);
    }
  };
  wire_reader(publications_.writer, BUILTIN_ENDPOINT_PUBLICATIONS_DETECTOR,
              ENTITYID_SEDP_PUBLICATIONS_READER);
  wire_writer(publications_reader_, BUILTIN_ENDPOINT_PUBLICATIONS_ANNOUNCER,
              ENTITYID_SEDP_PUBLICATIONS_WRITER);
  wire_reader(subscriptions_.writer, BUILTIN_ENDPOINT_SUBSCRIPTIONS_DETECTOR,
              ENTITYID_SEDP_SUBSCRIPTIONS_READER);
  wire_writer(subscriptions_reader_, BUILTIN_ENDPOINT_SUBSCRIPTIONS_ANNOUNCER,
              ENTITYID_SEDP_SUBSCRIPTIONS_WRITER);
}

void SedpStack::on_participant_discovered(const builtin_data::ParticipantBuiltinTopicData& participant) {
  const rtps::GuidPrefix& prefix = participant.guid.prefix;
  // Our own participant announcement is ignored so we never wire proxies to ourselves.
  if (prefix == self_) return;
  RemoteParticipant now_known{participant.vendor_id, participant.builtin_endpoint_set,
                              sedp_locators(participant)};
  auto known = participants_.find(prefix);
  if (known == participants_.end()) {
    // Past kMaxRemoteParticipants, a new participant is not stored at all. handle_datagram then
    // drops everything it sends, until an existing participant is removed.
    if (participants_.size() >= kMaxRemoteParticipants) return;
    wire_proxies(prefix, now_known, nullptr);
    participants_.emplace(prefix, std::move(now_known));
    return;
  }
  RemoteParticipant& held = known->second;
  // The vendor id is updated even when nothing else changed, because take_sample decodes with the
  // stored value.
  held.vendor_id = now_known.vendor_id;
  // Re-adding an unchanged proxy would make the writer heartbeat at once on every
  // participant announcement.
  if (held.locators == now_known.locators && held.builtin_endpoint_set == now_known.builtin_endpoint_set)
    return;
  // Wired before overwriting held, so had() still sees the previous endpoint set.
  wire_proxies(prefix, now_known, &held);
  held = std::move(now_known);
}

// All four proxy GUIDs are removed whether or not they were wired, and their results are ignored.
// The events carry only the cached endpoints that belonged to this prefix.
SedpEvents SedpStack::on_participant_removed(const rtps::GuidPrefix& participant) {
  (void)publications_.writer.remove_reader_proxy(rtps::Guid{participant, ENTITYID_SEDP_PUBLICATIONS_READER});
  (void)subscriptions_.writer.remove_reader_proxy(
      rtps::Guid{participant, ENTITYID_SEDP_SUBSCRIPTIONS_READER});
  (void)publications_reader_.remove_writer_proxy(rtps::Guid{participant, ENTITYID_SEDP_PUBLICATIONS_WRITER});
  (void)subscriptions_reader_.remove_writer_proxy(
      rtps::Guid{participant, ENTITYID_SEDP_SUBSCRIPTIONS_WRITER});
  // Erasing the participant also makes later datagrams from it be dropped in handle_datagram.
  participants_.erase(participant);
  auto removed = cache_.remove_participant(participant);
  SedpEvents events;
  events.removed_publications = std::move(removed.publications);
  events.removed_subscriptions = std::move(removed.subscriptions);
  return events;
}

// Samples are gathered from all submessages before any reaches the cache, so a DATA and a later
// GAP or HEARTBEAT of the same datagram act on the readers first. Publications are then applied
// before subscriptions.
std::expected<SedpEvents, rtps::WireFormatError> SedpStack::handle_datagram(
    const rtps::DecodedDatagram& datagram, std::chrono::nanoseconds now) {
  std::vector<DeliveredSample> publications;
  std::vector<DeliveredSample> subscriptions;
  SedpEvents events;
  // Each sender is listed once per call, in the order it was first heard.
  const auto heard = [&](const rtps::GuidPrefix& from) {
    if (std::ranges::find(events.heard_from, from) == events.heard_from.end())
      events.heard_from.push_back(from);
  };
  // Addressed to the detector, or to no one in particular (as some vendors send).
  const auto to_detector = [](const rtps::EntityId& reader_id, const rtps::EntityId& detector) {
    return reader_id == detector || reader_id == rtps::ENTITYID_UNKNOWN;
  };
  rtps::for_each_addressed(
      datagram, self_, [&](const rtps::SubmessageSource& source, const rtps::ParsedSubmessage& submessage) {
        const rtps::GuidPrefix& from = source.guid_prefix;
        // Unknown senders are dropped before any reader or writer sees them, including their
        // ACKNACKs.
        if (!participants_.contains(from)) return;
        // DATA, DATA_FRAG, GAP and HEARTBEAT go to the reader matching the remote writer id. Any
        // other writer id is ignored, and the sender is not marked as heard.
        const auto route = [&](const rtps::EntityId& reader_id, const rtps::EntityId& writer_id,
                               auto&& handle) {
          if (writer_id == ENTITYID_SEDP_PUBLICATIONS_WRITER &&
              to_detector(reader_id, ENTITYID_SEDP_PUBLICATIONS_READER)) {
            heard(from);
            for (auto& sample : handle(publications_reader_)) publications.push_back(std::move(sample));
          } else if (writer_id == ENTITYID_SEDP_SUBSCRIPTIONS_WRITER &&
                     to_detector(reader_id, ENTITYID_SEDP_SUBSCRIPTIONS_READER)) {
            heard(from);
            for (auto& sample : handle(subscriptions_reader_)) subscriptions.push_back(std::move(sample));
          }
        };
        // ACKNACK and NACKFRAG are matched by our writer id only. The proxy GUID is formed from
        // the sender prefix and the submessage's reader id.
        const auto announcer = [&](const rtps::EntityId& writer_id) -> reliability::ReliableWriter* {
          if (writer_id == ENTITYID_SEDP_PUBLICATIONS_WRITER) return &publications_.writer;
          if (writer_id == ENTITYID_SEDP_SUBSCRIPTIONS_WRITER) return &subscriptions_.writer;
          return nullptr;
        };
        if (const auto* data = std::get_if<rtps::DataSubmessage>(&submessage)) {
          route(data->reader_id, data->writer_id,
                [&](reliability::ReliableReader& r) { return r.handle_data(from, *data); });
        } else if (const auto* frag = std::get_if<rtps::DataFragSubmessage>(&submessage)) {
          route(frag->reader_id, frag->writer_id,
                [&](reliability::ReliableReader& r) { return r.handle_data_frag(from, *frag, now); });
        } else if (const auto* gap = std::get_if<rtps::GapSubmessage>(&submessage)) {
          route(gap->reader_id, gap->writer_id,
                [&](reliability::ReliableReader& r) { return r.handle_gap(from, *gap); });
        } else if (const auto* heartbeat = std::get_if<rtps::HeartbeatSubmessage>(&submessage)) {
          route(heartbeat->reader_id, heartbeat->writer_id,
                [&](reliability::ReliableReader& r) { return r.handle_heartbeat(from, *heartbeat, now); });
        } else if (const auto* acknack = std::get_if<rtps::AckNackSubmessage>(&submessage)) {
          if (auto* writer = announcer(acknack->writer_id)) {
            heard(from);
            writer->handle_acknack(rtps::Guid{from, acknack->reader_id}, *acknack);
          }
        } else if (const auto* nackfrag = std::get_if<rtps::NackFragSubmessage>(&submessage)) {
          if (auto* writer = announcer(nackfrag->writer_id)) {
            heard(from);
            writer->handle_nackfrag(rtps::Guid{from, nackfrag->reader_id}, *nackfrag);
          }
        }
      });
  for (const auto& sample : publications) {
    // The sample's prefix is looked up again to get the vendor id. A sample whose prefix is
    // unknown is skipped.
    if (auto known = participants_.find(sample.writer_guid.prefix); known != participants_.end()) {
      take_sample(sample, known->second.vendor_id, now, is_writer_kind, cache_, events.publications,
                  events.removed_publications);
    }
  }
  for (const auto& sample : subscriptions) {
    if (auto known = participants_.find(sample.writer_guid.prefix); known != participants_.end()) {
      take_sample(sample, known->second.vendor_id, now, is_reader_kind, cache_, events.subscriptions,
                  events.removed_subscriptions);
    }
  }
  return events;
}

// Writers are ticked before readers. The first error returns at once, and the datagrams already
// gathered from endpoints ticked earlier are discarded.
std::expected<std::vector<rtps::OutboundDatagram>, rtps::WireFormatError> SedpStack::tick(
    std::chrono::nanoseconds now) {
  std::vector<rtps::OutboundDatagram> out;
  for (reliability::ReliableWriter* writer : {&publications_.writer, &subscriptions_.writer}) {
    auto sent = writer->tick(now);
    if (!sent) return std::unexpected(sent.error());
    append_all(out, std::move(*sent));
  }
  for (reliability::ReliableReader* reader : {&publications_reader_, &subscriptions_reader_}) {
    auto sent = reader->tick_outbound(now);
    if (!sent) return std::unexpected(sent.error());
    append_all(out, std::move(*sent));
  }
  return out;
}

// If the write fails, the announced map and the history are left as they were.
std::expected<std::vector<rtps::OutboundDatagram>, rtps::WireFormatError> SedpStack::announce(
    Announcer& announcer, const rtps::Guid& endpoint, std::span<const std::uint8_t> payload) {
  auto sent = announcer.writer.write(payload);
  if (!sent) return sent;
  // Only the latest announcement of an endpoint is worth repairing or sending to a
  // participant that joins later.
  const rtps::SequenceNumber sn = announcer.writer.last_sequence_number();
  // Example: endpoint E announced at sn 3 and then at sn 7 loses sample 3 from the history, and
  // the map then holds E→7.
  auto [entry, inserted] = announcer.announced.try_emplace(endpoint, sn);
  if (!inserted) {
    announcer.writer.history().remove(entry->second);
    entry->second = sn;
  }
  return sent;
}

std::expected<std::vector<rtps::OutboundDatagram>, rtps::WireFormatError> SedpStack::announce_publication(
    const PublicationBuiltinTopicData& publication,
    std::optional<std::span<const std::uint8_t>> shm_locator) {
  auto payload = publication.to_pl_cdr_le();
  if (!payload) return std::unexpected(payload.error());
  // The shared-memory locator is spliced into the already serialized payload. An injection failure
  // returns before anything is written.
  if (shm_locator) {
    if (auto injected = builtin_data::inject_pid_shm_locator(*payload, *shm_locator); !injected)
      return std::unexpected(injected.error());
  }
  return announce(publications_, publication.endpoint_guid, *payload);
}

std::expected<std::vector<rtps::OutboundDatagram>, rtps::WireFormatError> SedpStack::announce_subscription(
    const SubscriptionBuiltinTopicData& subscription) {
  auto payload = subscription.to_pl_cdr_le();
  if (!payload) return std::unexpected(payload.error());
  return announce(subscriptions_, subscription.endpoint_guid, *payload);
}

}  // namespace kelvane::discovery
