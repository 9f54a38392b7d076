/*
 * Takes a matched remote writer's DATA, DATA_FRAG, GAP and HEARTBEAT submessages for one reader
 * and answers them with ACKNACK and NACK_FRAG. Each handler looks the writer up among the
 * WriterProxyState entries, counting unknown writers, and returns the samples that became
 * deliverable. Fragments go to each writer's assembler, and every proxy is given the same
 * ReassemblyPool, which the reader creates when none is configured. Handlers only record when an
 * acknowledgement becomes due; tick_outbound builds the replies once heartbeat_response_delay has
 * passed, and next_deadline tells the caller when that will be.
 */
#include "reliability/reliable_reader.hpp"

#include <algorithm>
#include <memory>

#include "common/log.hpp"

namespace kelvane::reliability {

namespace {

constexpr std::size_t kStatusInfoLength = 4;
constexpr std::size_t kKeyHashLength = 16;
constexpr std::uint8_t kStatusDisposed = 0x01;
constexpr std::uint8_t kStatusUnregistered = 0x02;

// The kind a DATA announces: PID_STATUS_INFO decides whenever present (some vendors
// send disposals without the K flag); without the D flag and without a disposal there
// is no sample to hand up, only a sequence number to keep the order.
ChangeKind change_kind_of(const rtps::DataSubmessage& data) {
  ChangeKind kind = data.has_data ? ChangeKind::Alive : ChangeKind::AliveFiltered;
  if (!data.inline_qos) return kind;
  const auto status = data.inline_qos->find(rtps::PID_STATUS_INFO);
  if (!status || status->size() != kStatusInfoLength) return kind;
  // STATUS_INFO's flags sit in the last of its four bytes; a value of any other length is ignored,
  // and the kind from the D flag stands.
  const std::uint8_t flags = (*status)[3];
  const bool disposed = (flags & kStatusDisposed) != 0;
  const bool unregistered = (flags & kStatusUnregistered) != 0;
  if (disposed && unregistered) return ChangeKind::NotAliveDisposedUnregistered;
  if (disposed) return ChangeKind::NotAliveDisposed;
  if (unregistered) return ChangeKind::NotAliveUnregistered;
  return kind;
}

std::optional<KeyHash> key_hash_of(const rtps::DataSubmessage& data) {
  if (!data.inline_qos) return std::nullopt;
  const auto value = data.inline_qos->find(rtps::PID_KEY_HASH);
  // Only a value of exactly 16 bytes becomes a key hash; anything else leaves the change without
  // one.
  if (!value || value->size() != kKeyHashLength) return std::nullopt;
  KeyHash hash{};
  std::copy(value->begin(), value->end(), hash.begin());
  return hash;
}

}  // namespace

ReliableReader::ReliableReader(ReliableReaderConfig config)
    : heartbeat_response_delay_(config.heartbeat_response_delay),
      reader_guid_(config.reader_guid),
      max_samples_per_writer_(config.max_samples_per_writer),
      assembler_caps_(config.assembler_caps),
      reassembly_(config.reassembly ? std::move(config.reassembly) : std::make_shared<ReassemblyPool>()),
      vendor_id_(config.vendor_id) {
  // With a cap of 0 the pool refuses every new fragmented sample with NoRoom, so such a config is
  // rejected at construction.
  if (assembler_caps_.max_pending_sns == 0) {
    panic(
        "assembler_caps.max_pending_sns must be > 0; use a Best-Effort reader or increase the cap to "
        "actually accept fragmented samples");
  }
  for (auto& proxy : config.writer_proxies) {
    proxies_.emplace_back(std::move(proxy), max_samples_per_writer_, assembler_caps_, reassembly_);
  }
}

void ReliableReader::add_writer_proxy(WriterProxy proxy) {
  for (auto& w : proxies_) {
    // A writer matched again keeps its state: only its locators are replaced, and the rest of the
    // new proxy is dropped.
    if (w.proxy.remote_writer_guid == proxy.remote_writer_guid) {
      w.proxy.locators = std::move(proxy.locators);
      return;
    }
  }
  auto& added =
      proxies_.emplace_back(std::move(proxy), max_samples_per_writer_, assembler_caps_, reassembly_);
  // A newly added reliable writer gets an acknowledgement due at time zero, so the first tick at
  // or after the response delay sends an ACKNACK without waiting for a heartbeat.
  if (added.proxy.reliable) added.acknowledgement_due = std::chrono::nanoseconds{0};
}

bool ReliableReader::remove_writer_proxy(const Guid& writer_guid) {
  return std::erase_if(proxies_, [&](const WriterProxyState& w) {
           return w.proxy.remote_writer_guid == writer_guid;
         }) > 0;
}

WriterProxyState* ReliableReader::find_or_count(const GuidPrefix& source, const EntityId& writer_id) {
  const Guid guid{source, writer_id};
  for (auto& w : proxies_) {
    if (w.proxy.remote_writer_guid == guid) return &w;
  }
  // Traffic from a writer that is not matched is counted and otherwise ignored.
  bump_saturating(unknown_writer_);
  return nullptr;
}

std::vector<DeliveredSample> ReliableReader::handle_data(const GuidPrefix& source,
                                                         const rtps::DataSubmessage& data) {
  std::vector<DeliveredSample> out;
  WriterProxyState* w = find_or_count(source, data.writer_id);
  if (w == nullptr || w->is_settled(data.writer_sn)) return out;
  // Padding after the serialized payload is cut off, so length counts only the sample's bytes.
  SharedBytes payload = rtps::without_payload_padding(data.serialized_payload);
  const std::size_t length = payload.size();
  CacheChange change{std::move(payload), length, data.writer_sn, change_kind_of(data), key_hash_of(data)};
  if (!w->proxy.reliable) {
    w->deliver_newest(std::move(change), out);
    return out;
  }
  w->receive_reliable(std::move(change), out);
  return out;
}

std::vector<DeliveredSample> ReliableReader::handle_data_frag(const GuidPrefix& source,
                                                              const rtps::DataFragSubmessage& frag,
                                                              std::chrono::nanoseconds now) {
  std::vector<DeliveredSample> out;
  WriterProxyState* w = find_or_count(source, frag.writer_id);
  if (w == nullptr) return out;
  // Fragments of a settled sequence number are counted as dropped, unlike a whole DATA.
  if (w->is_settled(frag.writer_sn)) {
    bump_saturating(dropped_fragments_);
    return out;
  }
  auto done = w->assembler.insert(FragmentInput{frag.writer_sn, frag.fragment_starting_num,
                                                frag.fragments_in_submessage, frag.fragment_size,
                                                frag.sample_size, frag.fragment_data.span()});
  if (done) {
    SharedBytes payload = rtps::without_payload_padding(done->data);
    const std::size_t length = payload.size();
    // A reassembled sample is always Alive and carries no key hash, since the DATA_FRAG's inline
    // QoS is not read here.
    CacheChange change{std::move(payload), length, frag.writer_sn, ChangeKind::Alive, std::nullopt};
    if (!w->proxy.reliable) {
      w->deliver_newest(std::move(change), out);
      return out;
    }
    w->receive_reliable(std::move(change), out);
  }
  if (!w->proxy.reliable) return out;
  // While fragments are still pending, an acknowledgement becomes due so that NACK_FRAGs ask for
  // the rest; an earlier due time is kept.
  if (!w->acknowledgement_due && !w->assembler.pending().empty()) w->acknowledgement_due = now;
  return out;
}

std::vector<DeliveredSample> ReliableReader::handle_gap(const GuidPrefix& source,
                                                        const rtps::GapSubmessage& gap) {
  std::vector<DeliveredSample> out;
  WriterProxyState* w = find_or_count(source, gap.writer_id);
  // A best-effort reader never waits for a hole, so a GAP tells it nothing.
  if (w == nullptr || !w->proxy.reliable) return out;
  // gap_start up to the bitmap base is marked as one half-open range, the same form the runs below
  // use.
  w->mark_irrelevant(gap.gap_start, gap.gap_list.bitmap_base);
  // Consecutive members are marked as one range.
  std::optional<std::pair<SequenceNumber, SequenceNumber>> run;
  // Example: members 10, 11, 12 and 15 are marked as [10, 13) and [15, 16), two calls instead of
  // four.
  gap.gap_list.for_each([&](SequenceNumber sn) {
    // kMaxSn is skipped, since sn + 1 would overflow.
    if (sn == kMaxSn) return;
    if (run && run->second == sn) {
      run->second = sn + 1;
      return;
    }
    if (run) w->mark_irrelevant(run->first, run->second);
    run = std::pair{sn, sn + 1};
  });
  if (run) w->mark_irrelevant(run->first, run->second);
  w->collect_in_order(out);
  return out;
}

std::vector<DeliveredSample> ReliableReader::handle_heartbeat(const GuidPrefix& source,
                                                              const rtps::HeartbeatSubmessage& heartbeat,
                                                              std::chrono::nanoseconds now) {
  std::vector<DeliveredSample> out;
  WriterProxyState* w = find_or_count(source, heartbeat.writer_id);
  // Liveliness heartbeats and best-effort writers are ignored; neither makes an ACKNACK due.
  if (w == nullptr || heartbeat.liveliness_flag || !w->proxy.reliable) return out;
  w->apply_heartbeat(heartbeat.first_sn, heartbeat.last_sn);
  w->collect_in_order(out);
  // A reply is owed when the writer asks for one (no final flag), when changes are missing, or
  // when samples are half reassembled. An already set due time is kept, so repeated heartbeats do
  // not push the reply back.
  const bool owed =
      !heartbeat.final_flag || !w->missing_changes().missing.empty() || !w->assembler.pending().empty();
  if (owed && !w->acknowledgement_due) w->acknowledgement_due = now;
  return out;
}

std::expected<void, rtps::WireFormatError> ReliableReader::append_requests(
    WriterProxyState& w, std::vector<OutboundDatagram>& out) {
  const Guid& writer = w.proxy.remote_writer_guid;
  const auto targets = std::make_shared<const std::vector<Locator>>(w.proxy.locators);
  const MissingChanges missing = w.missing_changes();
  rtps::AckNackSubmessage acknack;
  acknack.reader_id = reader_guid_.entity_id;
  acknack.writer_id = writer.entity_id;
  acknack.reader_sn_state.bitmap_base = missing.base;
  for (const SequenceNumber sn : missing.missing) acknack.reader_sn_state.add(sn);
  // Final is set only when nothing is missing and the writer has announced at least one change.
  acknack.final_flag = missing.missing.empty() && w.proxy.last_available > 0;
  // One datagram answers a heartbeat, however much is missing: the NACK_FRAGs of the
  // oldest incomplete samples that fit, then the ACKNACK; the rest waits for the next.
  rtps::MessageBuilder reply(reader_guid_.prefix, vendor_id_, kMaxReplySize, targets, writer.prefix);
  // The ACKNACK's size is measured first, so each NACK_FRAG is added only if the ACKNACK still
  // fits after it.
  const std::size_t acknack_size = rtps::SUBMESSAGE_HEADER_SIZE + acknack.write_body(true).bytes.size();
  // pending() lists sequence numbers in ascending order, so the lowest incomplete samples are
  // asked for first.
  for (const SequenceNumber sn : w.assembler.pending()) {
    const rtps::NackFragSubmessage nack{reader_guid_.entity_id, writer.entity_id, sn,
                                        w.assembler.missing_fragments(sn).value_or(rtps::FragmentNumberSet{}),
                                        nackfrag_count_ + 1};
    const auto body = nack.write_body(true);
    if (!reply.fits(body.bytes.size() + acknack_size)) break;
    (void)reply.append(rtps::SUBMESSAGE_NACK_FRAG, body.flags, body.bytes);
    // The count advances only for a NACK_FRAG actually appended, although its body was built with
    // the next value beforehand.
    ++nackfrag_count_;
  }
  acknack.count = ++acknack_count_;
  const auto body = acknack.write_body(true);
  if (!reply.append(rtps::SUBMESSAGE_ACKNACK, body.flags, body.bytes)) {
    return std::unexpected(
        rtps::WireFormatError::ValueOutOfRange{"submessage does not fit into fresh datagram"});
  }
  if (auto datagram = std::move(reply).finish()) out.push_back(std::move(*datagram));
  return {};
}

std::expected<std::vector<OutboundDatagram>, rtps::WireFormatError> ReliableReader::tick_outbound(
    std::chrono::nanoseconds now) {
  std::vector<OutboundDatagram> out;
  for (auto& w : proxies_) {
    if (!w.acknowledgement_due) continue;
    // Elapsed is clamped at zero when the due time lies after now.
    const auto elapsed = std::max(now - *w.acknowledgement_due, std::chrono::nanoseconds{0});
    if (elapsed < heartbeat_response_delay_) continue;
    // The due time is cleared before the reply is built. On an error the function returns at once,
    // dropping the datagrams built so far in this tick, while later writers keep their due times.
    w.acknowledgement_due.reset();
    if (auto appended = append_requests(w, out); !appended) return std::unexpected(appended.error());
  }
  return out;
}

std::optional<std::chrono::nanoseconds> ReliableReader::next_deadline() const {
  std::optional<std::chrono::nanoseconds> due;
  for (const auto& w : proxies_) {
    if (!w.acknowledgement_due) continue;
    // Each writer's reply falls due at its due time plus the response delay; the earliest of these
    // is returned, or nullopt when none is due.
    const auto at = *w.acknowledgement_due + heartbeat_response_delay_;
    if (!due || at < *due) due = at;
  }
  return due;
}

}  // namespace kelvane::reliability
