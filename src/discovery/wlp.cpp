/*
 * Exchanges liveliness pulses with remote participants through a reliable writer for this
 * participant's own pulses and a reliable reader for other participants' pulses. Discovery
 * callbacks keep one `Proxies` entry per remote prefix, recording which of that peer's two
 * endpoints are matched and at which locators. handle_datagram feeds addressed submessages to the
 * reader or writer and turns the samples the reader delivers into `remote_` entries through
 * record_pulse. tick sends a pulse when one is due, then collects the writer's repairs and the
 * reader's acknowledgements. The caller supplies every time value.
 */
#include "discovery/wlp.hpp"

#include <algorithm>
#include <utility>
#include <variant>

#include "discovery/entity_ids.hpp"
#include "discovery/participants_cache.hpp"
#include "rtps/addressed.hpp"

namespace kelvane::discovery {

namespace {

using builtin_data::ParticipantMessageData;

// The writer GUID is this participant's prefix with the fixed participant-message writer entity
// id, so remote readers can match it without an announcement.
reliability::ReliableWriterConfig writer_config(const rtps::GuidPrefix& self, rtps::VendorId vendor_id,
                                                std::chrono::nanoseconds period) {
  reliability::ReliableWriterConfig config;
  // Only the latest assertion matters: older ones are superseded, never repaired.
  config.history_kind = reliability::KeepLast{1};
  // Kept equal to the KeepLast depth above, so the history holds only the current pulse.
  config.max_samples = 1;
  // Each pulse carries its heartbeat, so the periodic one is never due in between.
  config.heartbeat_period = period;
  config.writer_guid = rtps::Guid{self, ENTITYID_P2P_PARTICIPANT_MESSAGE_WRITER};
  config.vendor_id = vendor_id;
  return config;
}

// The per-writer sample limit and the maximum sample size come from the header constants, which
// bound the memory any one remote writer can claim.
reliability::ReliableReaderConfig reader_config(const rtps::GuidPrefix& self, rtps::VendorId vendor_id,
                                                std::shared_ptr<reliability::ReassemblyPool> reassembly) {
  reliability::ReliableReaderConfig config;
  config.reader_guid = rtps::Guid{self, ENTITYID_P2P_PARTICIPANT_MESSAGE_READER};
  config.max_samples_per_writer = kWlpMaxSamplesPerWriter;
  config.assembler_caps.max_sample_size = kWlpMaxSampleSize;
  config.reassembly = std::move(reassembly);
  config.vendor_id = vendor_id;
  return config;
}

// Liveliness traffic goes to the participant's metatraffic unicast locators, or to its
// metatraffic multicast locators when it announces no unicast one.
std::vector<rtps::Locator> metatraffic_locators(
    const builtin_data::ParticipantBuiltinTopicData& participant) {
  // When a participant announces neither unicast nor multicast locators, the result is empty.
  return participant.metatraffic_unicast_locators.empty() ? participant.metatraffic_multicast_locators
                                                          : participant.metatraffic_unicast_locators;
}

// Moves each datagram to the end of `out`, keeping its order.
void append_all(std::vector<rtps::OutboundDatagram>& out, std::vector<rtps::OutboundDatagram> more) {
  for (auto& datagram : more) out.push_back(std::move(datagram));
}

}  // namespace

// next_pulse_ starts at zero, so the first tick with a non-negative `now` sends a pulse when the
// period is positive.
WlpEndpoint::WlpEndpoint(rtps::GuidPrefix self, rtps::VendorId vendor_id, std::chrono::nanoseconds period,
                         std::shared_ptr<reliability::ReassemblyPool> reassembly)
    : self_(self),
      period_(period),
      writer_(writer_config(self, vendor_id, period)),
      reader_(reader_config(self, vendor_id, std::move(reassembly))) {}

// Our own announcement is ignored. A participant with neither endpoint is never tracked, and once
// kMaxRemoteParticipants entries exist a new participant is ignored, while known ones are still
// refreshed.
void WlpEndpoint::on_participant_discovered(const builtin_data::ParticipantBuiltinTopicData& participant) {
  const rtps::GuidPrefix& prefix = participant.guid.prefix;
  if (prefix == self_) return;
  const bool reader = (participant.builtin_endpoint_set & BUILTIN_ENDPOINT_PARTICIPANT_MESSAGE_READER) != 0;
  const bool writer = (participant.builtin_endpoint_set & BUILTIN_ENDPOINT_PARTICIPANT_MESSAGE_WRITER) != 0;
  auto known = proxies_.find(prefix);
  if (known == proxies_.end()) {
    if (!reader && !writer) return;
    if (proxies_.size() >= kMaxRemoteParticipants) return;
    known = proxies_.emplace(prefix, Proxies{}).first;
  }
  Proxies& held = known->second;
  std::vector<rtps::Locator> locators = metatraffic_locators(participant);
  // A refresh with the same locators and endpoints changes nothing; re-adding a proxy
  // would make the writer heartbeat at once on every announcement.
  if (held.locators == locators && held.reader == reader && held.writer == writer) return;
  // Stored before the copy is moved into the writer proxy further down.
  held.locators = locators;

  const rtps::Guid reader_guid{prefix, ENTITYID_P2P_PARTICIPANT_MESSAGE_READER};
  // A set bit adds or refreshes the proxy. A bit that was held and is now clear removes it, and a
  // bit that was never held is left alone.
  if (reader) {
    reliability::ReaderProxy proxy;
    proxy.remote_reader_guid = reader_guid;
    proxy.locators = locators;
    writer_.add_reader_proxy(std::move(proxy));
  } else if (held.reader) {
    (void)writer_.remove_reader_proxy(reader_guid);
  }
  const rtps::Guid writer_guid{prefix, ENTITYID_P2P_PARTICIPANT_MESSAGE_WRITER};
  if (writer) {
    reliability::WriterProxy proxy;
    proxy.remote_writer_guid = writer_guid;
    // The last use of `locators`, so it can be moved.
    proxy.locators = std::move(locators);
    reader_.add_writer_proxy(std::move(proxy));
  } else if (held.writer) {
    (void)reader_.remove_writer_proxy(writer_guid);
    // Dropping the pulse together with the writer proxy keeps `remote_` limited to participants
    // whose writer we read.
    remote_.erase(prefix);
  }
  held.reader = reader;
  held.writer = writer;
  // With both bits gone, the entry goes, exactly as if the participant had never been seen.
  if (!reader && !writer) proxies_.erase(known);
}

// Removes both proxies whether or not they were held; the removal results are ignored, and erasing
// an absent key is a no-op.
void WlpEndpoint::on_participant_removed(const rtps::GuidPrefix& participant) {
  (void)writer_.remove_reader_proxy(rtps::Guid{participant, ENTITYID_P2P_PARTICIPANT_MESSAGE_READER});
  (void)reader_.remove_writer_proxy(rtps::Guid{participant, ENTITYID_P2P_PARTICIPANT_MESSAGE_WRITER});
  proxies_.erase(participant);
  remote_.erase(participant);
}

// Records the sender of each valid alive pulse once in `asserted`, and overwrites its entry in
// `remote_`.
void WlpEndpoint::record_pulse(const reliability::DeliveredSample& sample, std::chrono::nanoseconds now,
                               std::vector<rtps::GuidPrefix>& asserted) {
  if (sample.kind != reliability::ChangeKind::Alive) return;
  // Parses at most the bytes actually held. For example, a length of 40 with a 64-byte payload
  // parses 40 bytes, and a length of 100 parses 64.
  auto message = ParticipantMessageData::from_cdr(
      sample.payload.span().first(std::min(sample.length, sample.payload.size())));
  // A payload that does not parse is dropped without error.
  if (!message) return;
  const rtps::GuidPrefix& sender = sample.writer_guid.prefix;
  // A participant asserts only its own liveliness; an empty prefix stands for the sender.
  if (message->participant_guid_prefix != sender && message->participant_guid_prefix != rtps::GuidPrefix{})
    return;
  remote_[sender] = RemotePulse{now, message->kind};
  // The linear search keeps each sender once, even when a datagram carries several of its pulses.
  if (std::find(asserted.begin(), asserted.end(), sender) == asserted.end()) asserted.push_back(sender);
}

// Samples are only gathered while the datagram is walked, and pulses are recorded after the whole
// datagram has been handled.
std::vector<rtps::GuidPrefix> WlpEndpoint::handle_datagram(const rtps::DecodedDatagram& datagram,
                                                           std::chrono::nanoseconds now) {
  std::vector<rtps::GuidPrefix> asserted;
  std::vector<reliability::DeliveredSample> delivered;
  const auto deliver = [&](std::vector<reliability::DeliveredSample> samples) {
    for (auto& sample : samples) delivered.push_back(std::move(sample));
  };
  rtps::for_each_addressed(
      datagram, self_, [&](const rtps::SubmessageSource& source, const rtps::ParsedSubmessage& submessage) {
        const rtps::GuidPrefix& from = source.guid_prefix;
        // Data, fragment, heartbeat and gap submessages come from a remote participant-message
        // writer, so they go to our reader; any other writer id is ignored.
        if (const auto* data = std::get_if<rtps::DataSubmessage>(&submessage)) {
          if (data->writer_id == ENTITYID_P2P_PARTICIPANT_MESSAGE_WRITER)
            deliver(reader_.handle_data(from, *data));
        } else if (const auto* frag = std::get_if<rtps::DataFragSubmessage>(&submessage)) {
          if (frag->writer_id == ENTITYID_P2P_PARTICIPANT_MESSAGE_WRITER)
            deliver(reader_.handle_data_frag(from, *frag, now));
        } else if (const auto* heartbeat = std::get_if<rtps::HeartbeatSubmessage>(&submessage)) {
          if (heartbeat->writer_id == ENTITYID_P2P_PARTICIPANT_MESSAGE_WRITER)
            deliver(reader_.handle_heartbeat(from, *heartbeat, now));
        } else if (const auto* gap = std::get_if<rtps::GapSubmessage>(&submessage)) {
          if (gap->writer_id == ENTITYID_P2P_PARTICIPANT_MESSAGE_WRITER)
            deliver(reader_.handle_gap(from, *gap));
        } else if (const auto* acknack = std::get_if<rtps::AckNackSubmessage>(&submessage)) {
          // AckNack and NackFrag submessages concern our writer; the remote reader's GUID is
          // rebuilt from the source prefix and the submessage's reader id.
          if (acknack->writer_id == ENTITYID_P2P_PARTICIPANT_MESSAGE_WRITER)
            writer_.handle_acknack(rtps::Guid{from, acknack->reader_id}, *acknack);
        } else if (const auto* nackfrag = std::get_if<rtps::NackFragSubmessage>(&submessage)) {
          if (nackfrag->writer_id == ENTITYID_P2P_PARTICIPANT_MESSAGE_WRITER)
            writer_.handle_nackfrag(rtps::Guid{from, nackfrag->reader_id}, *nackfrag);
        }
      });
  for (const auto& sample : delivered) record_pulse(sample, now, asserted);
  return asserted;
}

// A period of zero or less disables pulses, but repairs and acknowledgements still go out. With a
// 1 s period, a tick at 0 pulses and sets next to 1 s, a tick at 0.5 s does not pulse, and a tick
// at 1.2 s pulses and sets next to 2.2 s, counted from `now`.
std::expected<std::vector<rtps::OutboundDatagram>, rtps::WireFormatError> WlpEndpoint::tick(
    std::chrono::nanoseconds now) {
  std::vector<rtps::OutboundDatagram> out;
  if (period_ > std::chrono::nanoseconds{0} && now >= next_pulse_) {
    const ParticipantMessageData pulse{
        self_, builtin_data::PARTICIPANT_MESSAGE_DATA_KIND_AUTOMATIC_LIVELINESS_UPDATE, {}};
    auto payload = pulse.to_cdr(true);
    // On any error the call returns before next_pulse_ advances, so the pulse is tried again on
    // the next tick.
    if (!payload) return std::unexpected(payload.error());
    auto sent = writer_.write_with_heartbeat(*payload, now);
    if (!sent) return std::unexpected(sent.error());
    append_all(out, std::move(*sent));
    next_pulse_ = now + period_;
  }
  // The order of output is the pulse first, then the writer's repairs, then the reader's
  // acknowledgements.
  auto repairs = writer_.tick(now);
  if (!repairs) return std::unexpected(repairs.error());
  append_all(out, std::move(*repairs));
  auto acknowledgements = reader_.tick_outbound(now);
  if (!acknowledgements) return std::unexpected(acknowledgements.error());
  append_all(out, std::move(*acknowledgements));
  return out;
}

}  // namespace kelvane::discovery
