/*
 * Connects the type-lookup client and server to the network through reliable endpoints. Two
 * readers are shared by all peers, while each peer gets its own request writer and reply writer,
 * created by wire from the builtin endpoint bits the peer announces. handle_datagram feeds
 * incoming submessages to these endpoints, answers the requests they deliver into outbox_ and
 * hands replies to the client. tick turns the client's new lookups into requests, then drains
 * outbox_ together with the endpoints' own traffic. check is where matching asks for missing
 * types, and on_participant_removed undoes a peer's share of all this.
 */
#include "discovery/type_lookup_stack.hpp"

#include <algorithm>
#include <array>
#include <utility>
#include <variant>

#include "discovery/entity_ids.hpp"
#include "discovery/participants_cache.hpp"
#include "discovery/type_lookup_server.hpp"
#include "observability/component_metrics.hpp"
#include "rtps/addressed.hpp"
#include "xtypes/assignability.hpp"
#include "xtypes/type_lookup_messages.hpp"

namespace kelvane::discovery {

namespace {

using reliability::DeliveredSample;

reliability::ReliableWriterConfig writer_config(const rtps::GuidPrefix& self, rtps::EntityId id,
                                                rtps::VendorId vendor_id) {
  reliability::ReliableWriterConfig config;
  config.history_kind = reliability::KeepLast{kTypeLookupHistoryDepth};
  config.max_samples = kTypeLookupHistoryDepth;
  config.heartbeat_period = kTypeLookupHeartbeatPeriod;
  config.writer_guid = rtps::Guid{self, id};
  config.vendor_id = vendor_id;
  config.heartbeat_pending_only = true;
  return config;
}

reliability::ReliableReaderConfig reader_config(const rtps::GuidPrefix& self, rtps::EntityId id,
                                                rtps::VendorId vendor_id, std::uint64_t max_sample_size,
                                                std::shared_ptr<reliability::ReassemblyPool> reassembly) {
  reliability::ReliableReaderConfig config;
  // Both readers get the one pool given to the constructor, null by its default; only
  // max_sample_size differs, 16 KiB for requests and 1 MiB for replies.
  config.reassembly = std::move(reassembly);
  config.reader_guid = rtps::Guid{self, id};
  config.max_samples_per_writer = kTypeLookupMaxSamplesPerWriter;
  config.assembler_caps =
      reliability::AssemblerCaps{kTypeLookupMaxPendingSns, max_sample_size, kTypeLookupMaxFragmentSize};
  config.vendor_id = vendor_id;
  return config;
}

// Type-lookup traffic goes to the participant's metatraffic unicast locators, else to its
// default unicast ones.
std::vector<rtps::Locator> lookup_locators(const builtin_data::ParticipantBuiltinTopicData& participant) {
  return participant.metatraffic_unicast_locators.empty() ? participant.default_unicast_locators
                                                          : participant.metatraffic_unicast_locators;
}

// The 12 prefix bytes followed by the 4 entity id bytes: the 16-byte GUID form used in the
// instance name and in request ids.
std::array<std::uint8_t, 16> guid_bytes(const rtps::Guid& guid) {
  std::array<std::uint8_t, 16> out{};
  std::copy(guid.prefix.bytes.begin(), guid.prefix.bytes.end(), out.begin());
  const auto entity = guid.entity_id.to_bytes();
  std::copy(entity.begin(), entity.end(), out.begin() + 12);
  return out;
}

// The service instance a request is addressed to: the participant's GUID in hexadecimal.
std::string instance_name(const rtps::GuidPrefix& participant) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string name = "dds.builtin.TOS.";
  // Each byte becomes two lowercase hex digits, high nibble first (0x3a gives "3a"), so the name
  // ends in 32 digits.
  for (const std::uint8_t byte : guid_bytes(rtps::Guid{participant, rtps::ENTITYID_PARTICIPANT})) {
    name += kDigits[byte >> 4];
    name += kDigits[byte & 0xF];
  }
  return name;
}

void append_all(std::vector<rtps::OutboundDatagram>& out, std::vector<rtps::OutboundDatagram> more) {
  for (auto& datagram : more) out.push_back(std::move(datagram));
}

std::span<const std::uint8_t> payload_of(const DeliveredSample& sample) {
  // The payload buffer can be longer than the sample; only its first `length` bytes are the
  // message.
  return sample.payload.span().first(sample.length);
}

}  // namespace

// Only the two readers exist from the start; a peer's writers are created by wire once it
// announces the matching reader.
TypeLookupStack::TypeLookupStack(rtps::GuidPrefix self, rtps::VendorId vendor_id,
                                 std::shared_ptr<reliability::ReassemblyPool> reassembly,
                                 std::uint32_t domain_id)
    : self_(self),
      vendor_id_(vendor_id),
      domain_id_(domain_id),
      request_reader_(reader_config(self, rtps::ENTITYID_TL_SVC_REQ_READER, vendor_id,
                                    kTypeLookupMaxRequestSize, reassembly)),
      reply_reader_(reader_config(self, rtps::ENTITYID_TL_SVC_REPLY_READER, vendor_id,
                                  kTypeLookupMaxReplySize, reassembly)) {}

void TypeLookupStack::wire(const rtps::GuidPrefix& prefix, Peer& peer) {
  // Each of our writers pairs with the peer's reader bit, and each peer writer we read from with
  // its writer bit. A cleared bit removes the pairing, so a refreshed announcement that drops an
  // endpoint undoes it.
  const auto has = [&](std::uint32_t bit) { return (peer.builtin_endpoint_set & bit) != 0; };
  const auto wire_writer = [&](std::optional<reliability::ReliableWriter>& writer, std::uint32_t bit,
                               rtps::EntityId own, rtps::EntityId remote_reader) {
    if (!has(bit)) {
      // Resetting destroys the writer together with any history it still holds.
      writer.reset();
      return;
    }
    // The writer is created once; a later rewire keeps it and its sequence numbers and adds the
    // proxy again with the current locators.
    if (!writer) writer.emplace(writer_config(self_, own, vendor_id_));
    reliability::ReaderProxy proxy;
    proxy.remote_reader_guid = rtps::Guid{prefix, remote_reader};
    proxy.locators = peer.locators;
    writer->add_reader_proxy(std::move(proxy));
  };
  const auto wire_reader = [&](reliability::ReliableReader& reader, std::uint32_t bit,
                               rtps::EntityId remote_writer) {
    const rtps::Guid guid{prefix, remote_writer};
    if (!has(bit)) {
      (void)reader.remove_writer_proxy(guid);
      return;
    }
    reliability::WriterProxy proxy;
    proxy.remote_writer_guid = guid;
    proxy.locators = peer.locators;
    reader.add_writer_proxy(std::move(proxy));
  };
  wire_writer(peer.request_writer, BUILTIN_ENDPOINT_TYPE_LOOKUP_REQUEST_READER,
              rtps::ENTITYID_TL_SVC_REQ_WRITER, rtps::ENTITYID_TL_SVC_REQ_READER);
  wire_writer(peer.reply_writer, BUILTIN_ENDPOINT_TYPE_LOOKUP_REPLY_READER,
              rtps::ENTITYID_TL_SVC_REPLY_WRITER, rtps::ENTITYID_TL_SVC_REPLY_READER);
  // Our readers serve every peer, so only this peer's writer proxy is added or removed.
  wire_reader(request_reader_, BUILTIN_ENDPOINT_TYPE_LOOKUP_REQUEST_WRITER, rtps::ENTITYID_TL_SVC_REQ_WRITER);
  wire_reader(reply_reader_, BUILTIN_ENDPOINT_TYPE_LOOKUP_REPLY_WRITER, rtps::ENTITYID_TL_SVC_REPLY_WRITER);
}

void TypeLookupStack::on_participant_discovered(
    const builtin_data::ParticipantBuiltinTopicData& participant) {
  const rtps::GuidPrefix& prefix = participant.guid.prefix;
  // Our own announcement is ignored. A new peer beyond kMaxRemoteParticipants gets no entry, so
  // check finds no peer for it and lets names decide.
  if (prefix == self_) return;
  auto known = peers_.find(prefix);
  if (known == peers_.end()) {
    if (peers_.size() >= kMaxRemoteParticipants) return;
    known = peers_.emplace(prefix, Peer{}).first;
  } else if (known->second.locators == lookup_locators(participant) &&
             known->second.builtin_endpoint_set == participant.builtin_endpoint_set) {
    return;  // re-adding unchanged proxies would make the writers heartbeat at once
  }
  known->second.builtin_endpoint_set = participant.builtin_endpoint_set;
  known->second.locators = lookup_locators(participant);
  wire(prefix, known->second);
}

bool TypeLookupStack::on_participant_removed(const rtps::GuidPrefix& participant) {
  // Only a known peer has proxies to remove, and its writers go with the erased entry; the client
  // is told in either case.
  if (peers_.erase(participant) > 0) {
    (void)request_reader_.remove_writer_proxy(rtps::Guid{participant, rtps::ENTITYID_TL_SVC_REQ_WRITER});
    (void)reply_reader_.remove_writer_proxy(rtps::Guid{participant, rtps::ENTITYID_TL_SVC_REPLY_WRITER});
  }
  // This is true only when lookups were dropped. With the peer gone, check no longer returns
  // Pending for types asked of it.
  return client_.forget_peer(participant);
}

bool TypeLookupStack::handle_datagram(const rtps::DecodedDatagram& datagram, std::chrono::nanoseconds now) {
  // Samples are gathered during the walk and handled after it, so every submessage of the datagram
  // reaches the endpoints before any request is answered or reply filed.
  std::vector<DeliveredSample> requests;
  std::vector<DeliveredSample> replies;
  rtps::for_each_addressed(
      datagram, self_, [&](const rtps::SubmessageSource& source, const rtps::ParsedSubmessage& submessage) {
        const rtps::GuidPrefix& from = source.guid_prefix;
        const auto peer = peers_.find(from);
        // Submessages from participants without a Peer entry never reach an endpoint.
        if (peer == peers_.end()) return;
        // Addressed to our reader, or to no one in particular (as some vendors send).
        const auto route = [&](const rtps::EntityId& reader_id, const rtps::EntityId& writer_id,
                               auto&& handle) {
          const auto to = [&](const rtps::EntityId& ours) {
            return reader_id == ours || reader_id == rtps::ENTITYID_UNKNOWN;
          };
          // A submessage counts only when its writer id and reader id fit the same channel; any
          // other pairing is ignored.
          if (writer_id == rtps::ENTITYID_TL_SVC_REQ_WRITER && to(rtps::ENTITYID_TL_SVC_REQ_READER)) {
            for (auto& sample : handle(request_reader_)) requests.push_back(std::move(sample));
          } else if (writer_id == rtps::ENTITYID_TL_SVC_REPLY_WRITER &&
                     to(rtps::ENTITYID_TL_SVC_REPLY_READER)) {
            for (auto& sample : handle(reply_reader_)) replies.push_back(std::move(sample));
          }
        };
        // Our writer towards this peer that an acknowledgement is for.
        const auto own_writer = [&](const rtps::EntityId& writer_id) -> reliability::ReliableWriter* {
          // The writer id names our writer and the reader id the peer's. The result is nullptr for
          // any other writer id, or when we hold no writer of that kind because the peer announced
          // no matching reader.
          auto& writer = writer_id == rtps::ENTITYID_TL_SVC_REQ_WRITER ? peer->second.request_writer
                                                                       : peer->second.reply_writer;
          const bool ours = writer_id == rtps::ENTITYID_TL_SVC_REQ_WRITER ||
                            writer_id == rtps::ENTITYID_TL_SVC_REPLY_WRITER;
          return ours && writer ? &*writer : nullptr;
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
          if (auto* writer = own_writer(acknack->writer_id))
            writer->handle_acknack(rtps::Guid{from, acknack->reader_id}, *acknack);
        } else if (const auto* nackfrag = std::get_if<rtps::NackFragSubmessage>(&submessage)) {
          if (auto* writer = own_writer(nackfrag->writer_id))
            writer->handle_nackfrag(rtps::Guid{from, nackfrag->reader_id}, *nackfrag);
        }
      });
  // Requests are answered before replies are filed, so answers see the registry as it stood before
  // this datagram's replies.
  for (const auto& sample : requests) answer(sample);
  bool added = false;
  // take_reply comes first in the expression, so every reply is filed even after an earlier one
  // returned true.
  for (const auto& sample : replies) added = take_reply(sample, now) || added;
  return added;
}

void TypeLookupStack::write(reliability::ReliableWriter& writer, std::span<const std::uint8_t> payload) {
  // A refused write (the history full of unacknowledged samples) drops this message; a
  // request is asked again when its lookup is retried, a reply when the peer asks again.
  if (auto sent = writer.write(payload)) append_all(outbox_, std::move(*sent));
}

void TypeLookupStack::answer(const DeliveredSample& sample) {
  // Only live samples carry a request; other change kinds are ignored, as are payloads that do not
  // decode.
  if (sample.kind != reliability::ChangeKind::Alive) return;
  const auto payload = payload_of(sample);
  const auto request = xtypes::decode_request(payload);
  if (!request) return;
  // The count happens before the peer check, so a decoded request is counted even when no reply
  // can be sent.
  observability::discovery_metrics(domain_id_).type_lookups->inc();
  const auto peer = peers_.find(sample.writer_guid.prefix);
  if (peer == peers_.end() || !peer->second.reply_writer) return;
  // The payload's size, which is the request's serialized size, sets the reply's byte budget.
  const auto reply = encode_reply(discovery::answer(*request, payload.size(), registry_));
  if (reply) write(*peer->second.reply_writer, *reply);
}

bool TypeLookupStack::take_reply(const DeliveredSample& sample, std::chrono::nanoseconds now) {
  if (sample.kind != reliability::ChangeKind::Alive) return false;
  auto reply = xtypes::decode_reply(payload_of(sample));
  if (!reply) return false;
  auto* types = std::get_if<xtypes::GetTypesReply>(&reply->result);
  // Only GetTypes replies with return code 0 are used; send_requests issues no other call.
  if (types == nullptr || types->return_code != 0) return false;
  // The sender's prefix matters: the client files only types pending with that same peer.
  return client_.handle_reply(sample.writer_guid.prefix, std::move(*types), now, registry_);
}

void TypeLookupStack::send_requests() {
  // Taking the requests marks their lookups as requested, even for the peers skipped below.
  for (auto& [prefix, get_types] : client_.take_requests(MAX_TYPE_IDS_PER_REQUEST)) {
    const auto peer = peers_.find(prefix);
    if (peer == peers_.end() || !peer->second.request_writer) continue;  // its lookups time out
    auto& writer = *peer->second.request_writer;
    xtypes::TypeLookupRequest request;
    // The request id pairs the writer's GUID with the sequence number the write below is expected
    // to take, one past the last.
    request.request_id = {guid_bytes(writer.writer_guid()), writer.last_sequence_number() + 1};
    // The instance name is the target participant's, not ours.
    request.instance_name = instance_name(prefix);
    request.call = std::move(get_types);
    if (auto payload = xtypes::encode_request(request)) write(writer, *payload);
  }
}

std::expected<std::vector<rtps::OutboundDatagram>, rtps::WireFormatError> TypeLookupStack::tick(
    std::chrono::nanoseconds now) {
  // Requests go first so that those made now leave with this tick; the outbox is then taken whole
  // and left empty.
  send_requests();
  std::vector<rtps::OutboundDatagram> out = std::exchange(outbox_, {});
  // Writers tick per peer and readers once, and the first error ends the tick with that error.
  for (auto& [prefix, peer] : peers_) {
    for (auto* writer : {&peer.request_writer, &peer.reply_writer}) {
      if (!*writer) continue;
      auto sent = (*writer)->tick(now);
      if (!sent) return std::unexpected(sent.error());
      append_all(out, std::move(*sent));
    }
  }
  for (reliability::ReliableReader* reader : {&request_reader_, &reply_reader_}) {
    auto sent = reader->tick_outbound(now);
    if (!sent) return std::unexpected(sent.error());
    append_all(out, std::move(*sent));
  }
  return out;
}

bool TypeLookupStack::expire_lookups(std::chrono::nanoseconds now) { return client_.expire(now); }

std::expected<xtypes::TypeInformation, xtypes::RegisterOutcome> TypeLookupStack::add_local_type(
    const xtypes::DeclaredType& type) {
  return xtypes::register_declared_type(registry_, type);
}

TypeVerdict TypeLookupStack::check(const std::optional<xtypes::TypeInformation>& writer,
                                   const std::optional<xtypes::TypeInformation>& reader,
                                   const rtps::GuidPrefix& remote, std::chrono::nanoseconds now) {
  // If either side lacks type information or has no minimal type (TK_NONE), names decide.
  if (!writer || !reader) return TypeVerdict::Compatible;
  const auto& writer_type = writer->minimal.typeid_with_size.type_id;
  const auto& reader_type = reader->minimal.typeid_with_size.type_id;
  if (writer_type.discriminator() == xtypes::TK_NONE || reader_type.discriminator() == xtypes::TK_NONE)
    return TypeVerdict::Compatible;
  // A default-constructed consistency policy is passed, so no endpoint's own policy affects the
  // result.
  const auto result = xtypes::TypeMatcher::match_types(xtypes::TypeConsistencyEnforcementQosPolicy{},
                                                       writer_type, reader_type, registry_);
  if (result.verdict == xtypes::Assignability::Verdict::Assignable) return TypeVerdict::Compatible;
  if (result.verdict == xtypes::Assignability::Verdict::NotAssignable) return TypeVerdict::Incompatible;
  // A type that cannot be had leaves the decision to the names, as without type information.
  const auto peer = peers_.find(remote);
  // Any other verdict means types are missing. With no peer to ask, no request writer towards it,
  // or a missing type that already failed with it, names decide instead of waiting.
  if (peer == peers_.end() || !peer->second.request_writer ||
      std::ranges::any_of(result.missing, [&](const auto& id) { return client_.failed(id, remote); })) {
    return TypeVerdict::Compatible;
  }
  // Everything both announcements name is asked for at once, the complete forms too.
  std::vector<xtypes::TypeIdentifier> wanted = result.missing;
  // Both sides' minimal and complete identifiers and their dependencies are added. want skips
  // those already held, pending or failed, so our own side's types cost nothing.
  for (const auto* info : {&*writer, &*reader}) {
    for (const auto* form : {&info->minimal, &info->complete}) {
      wanted.push_back(form->typeid_with_size.type_id);
      for (const auto& dependency : form->dependent_typeids) wanted.push_back(dependency.type_id);
    }
  }
  client_.want(remote, wanted, now, registry_);
  // Once expire fails these lookups, the missing types count as failed with `remote`, and the next
  // check returns Compatible.
  return TypeVerdict::Pending;
}

}  // namespace kelvane::discovery
