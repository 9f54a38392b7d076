/*
 * Sends a reliable writer's samples to its matched readers and repairs what they report missing.
 * Each write stores the payload in the history under the next sequence number, then packs it for
 * every reader as one DATA when it fits in fragment_size_, otherwise as DATA_FRAGs, all but the
 * last in a datagram of its own. Packing happens either at once or into an open datagram per
 * reader that a later write, flush or tick closes. tick_with sends heartbeats and, within a
 * per-reader byte budget refilled each heartbeat period, answers ACKNACK and NACK_FRAG requests,
 * sending GAPs for sequence numbers no longer held or not owed. proxies_, targets_ and open_ are
 * parallel vectors indexed by proxy position, so every add and remove must touch all three alike.
 */
#include "reliability/reliable_writer.hpp"

#include <unistd.h>

#include <algorithm>
#include <limits>
#include <string_view>

#include "common/log.hpp"

namespace kelvane::reliability {

namespace {

// The RTPS header and the INFO_DST every datagram to one reader starts with.
constexpr std::size_t kMinMtu = rtps::RTPS_HEADER_SIZE + rtps::SUBMESSAGE_HEADER_SIZE + 12;
// DATA_FRAG carries the sample size in a 32-bit field, hence this limit and the narrowing cast in
// fragment_record.
constexpr std::uint64_t kMaxSampleSize = std::numeric_limits<std::uint32_t>::max();
// DATA_FRAG carries the fragment size in a 16-bit field; fragment_record narrows fragment_size_
// only after checking it against this.
constexpr std::uint64_t kMaxFragmentSize = std::numeric_limits<std::uint16_t>::max();
// payload_for writes this into the second byte of the payload for XCDR1 readers when it is not
// there already.
constexpr std::uint8_t kCdrLeIdentifier = 0x01;
// What a GAP costs of a reader's repair budget: its submessage.
constexpr std::int64_t kGapCost = 32;

using rtps::WireFormatError;

// Every error in this file that carries a message is built here, as a ValueOutOfRange with that
// text.
std::unexpected<WireFormatError> fail(std::string_view text) {
  return std::unexpected(WireFormatError(WireFormatError::ValueOutOfRange{text}));
}

// Rounds up: a 2500-byte sample in 1000-byte fragments gives (2500 + 999) / 1000 = 3 fragments.
std::uint64_t fragment_count(std::uint64_t length, std::uint64_t fragment_size) {
  return (length + fragment_size - 1) / fragment_size;
}

// Saturates at kMaxSn, so a GAP end or an empty heartbeat range never wraps around to a low
// sequence number.
SequenceNumber after(SequenceNumber sn) { return sn == kMaxSn ? kMaxSn : sn + 1; }

// GAP declaring [begin, end) irrelevant to the reader.
rtps::SubmessageBody gap_body(SequenceNumber begin, SequenceNumber end, const EntityId& reader_id,
                              const EntityId& writer_id) {
  // With gap_start = begin and an empty bitmap based at end, the GAP covers exactly begin..end-1;
  // begin 5 and end 6 gap only sequence number 5.
  rtps::GapSubmessage gap;
  gap.reader_id = reader_id;
  gap.writer_id = writer_id;
  gap.gap_start = begin;
  gap.gap_list.bitmap_base = end;
  return gap.write_body(true);
}

// A HEARTBEAT without group information, written straight into the datagram.
struct HeartbeatRecord {
  // 4 + 4 bytes of entity ids, 8 + 8 of sequence numbers and 4 of count; open_datagrams_take
  // reserves this plus a submessage header.
  static constexpr std::size_t kBodySize = 28;  // two entity ids, two sequence numbers, count

  // Only a reference: each record is built and consumed within a single append_record call, while
  // the heartbeat it names is still alive.
  const rtps::HeartbeatSubmessage& heartbeat;
  // The fixed size lets the packer or builder decide whether the heartbeat fits before anything is
  // written.
  [[nodiscard]] std::size_t body_size() const { return kBodySize; }
  std::uint8_t write_body_into(std::vector<std::uint8_t>& out, bool little_endian) const {
    return heartbeat.write_body_into(out, little_endian);
  }
};

}  // namespace

// A zero fragment size would divide by zero in fragment_count, and an MTU below the header plus
// INFO_DST leaves no room for any submessage. Configured proxies go through add_reader_proxy, so
// duplicate GUIDs are merged rather than held twice.
ReliableWriter::ReliableWriter(ReliableWriterConfig config)
    : history_(config.history_kind, config.max_samples),
      heartbeat_period_(config.heartbeat_period),
      writer_guid_(config.writer_guid),
      vendor_id_(config.vendor_id),
      mtu_(config.mtu),
      fragment_size_(config.fragment_size),
      heartbeat_pending_only_(config.heartbeat_pending_only),
      hold_unacknowledged_(config.hold_unacknowledged),
      counters_(&observability::rtps_counters()) {
  if (fragment_size_ == 0) panic("fragment_size must be > 0");
  if (mtu_ < kMinMtu) panic("mtu must accommodate RTPS header");
  for (auto& proxy : config.reader_proxies) add_reader_proxy(std::move(proxy));
  last_heartbeat_.reset();
}

// Preferred locators win whenever any are set. A fresh shared list is made, so datagrams already
// built keep the list they were given, while close_open_datagrams stamps the current one on what
// it sends.
void ReliableWriter::refresh_targets(std::size_t index) {
  const ReaderProxy& proxy = proxies_[index];
  targets_[index] = std::make_shared<const LocatorList>(
      proxy.preferred_locators.empty() ? proxy.locators : proxy.preferred_locators);
}

// Clearing last_heartbeat_ makes the next tick treat the period as elapsed and the heartbeat as
// forced, so the new or changed reader hears from the writer at once.
void ReliableWriter::add_reader_proxy(ReaderProxy proxy) {
  last_heartbeat_.reset();
  for (std::size_t i = 0; i < proxies_.size(); ++i) {
    ReaderProxy& held = proxies_[i];
    if (held.remote_reader_guid != proxy.remote_reader_guid) continue;
    // A reader that never answered may have been unreachable where it was.
    if (!held.answered &&
        (held.locators != proxy.locators || held.preferred_locators != proxy.preferred_locators)) {
      // Restarting the count and the next time at zero makes a silent reader's retries begin again
      // immediately at its new locators, and undoes any earlier giving up.
      held.unanswered_heartbeats = 0;
      held.next_unanswered_heartbeat = std::chrono::nanoseconds{0};
      held.given_up = false;
    }
    // A reader matched again keeps its acknowledgements, requests and counts; only its addressing
    // and these settings are replaced.
    held.locators = std::move(proxy.locators);
    held.preferred_locators = std::move(proxy.preferred_locators);
    held.data_representation = proxy.data_representation;
    held.flag = proxy.flag;
    held.reliable = proxy.reliable;
    refresh_targets(i);
    return;
  }
  // The new reader gets an empty open slot and a targets entry at the same index, keeping the
  // three vectors aligned.
  proxies_.push_back(std::move(proxy));
  targets_.emplace_back();
  open_.emplace_back();
  refresh_targets(proxies_.size() - 1);
}

// The removed reader may have held back the lowest unacknowledged sequence number, so the history
// is trimmed again after it goes.
bool ReliableWriter::remove_reader_proxy(const Guid& reader_guid) {
  for (std::size_t i = 0; i < proxies_.size(); ++i) {
    if (proxies_[i].remote_reader_guid != reader_guid) continue;
    proxies_.erase(proxies_.begin() + static_cast<std::ptrdiff_t>(i));
    targets_.erase(targets_.begin() + static_cast<std::ptrdiff_t>(i));
    open_.erase(open_.begin() + static_cast<std::ptrdiff_t>(i));
    history_.trim(lowest_unacknowledged());
    return true;
  }
  return false;
}

// Linear search by GUID; messages from readers that are not matched are counted with a saturating
// increment and ignored by the callers.
ReaderProxy* ReliableWriter::find_or_count(const Guid& reader_guid) {
  for (auto& proxy : proxies_) {
    if (proxy.remote_reader_guid == reader_guid) return &proxy;
  }
  bump_saturating(unknown_reader_count_);
  return nullptr;
}

// Only XCDR1 readers get a copy, and only when the payload has at least the four bytes of its
// encapsulation header and the second byte differs; every other case shares the stored bytes, so
// the history's copy is never modified.
SharedBytes ReliableWriter::payload_for(const ReaderProxy& proxy, const SharedBytes& payload) const {
  if (proxy.data_representation != DATA_REPRESENTATION_XCDR1 || payload.size() < 4 ||
      payload.span()[1] == kCdrLeIdentifier) {
    return payload;
  }
  auto copy = std::make_shared_for_overwrite<std::uint8_t[]>(payload.size());
  std::copy(payload.span().begin(), payload.span().end(), copy.get());
  copy[1] = kCdrLeIdentifier;
  return SharedBytes::adopt(std::move(copy), payload.size());
}

// The packer may finish into several datagrams, which callers iterate; builder_for below yields a
// single datagram or none.
rtps::DatagramPacker ReliableWriter::packer_for(std::size_t proxy_index) const {
  return rtps::DatagramPacker(writer_guid_.prefix, vendor_id_, mtu_, targets_[proxy_index],
                              proxies_[proxy_index].remote_reader_guid.prefix);
}

rtps::MessageBuilder ReliableWriter::builder_for(std::size_t proxy_index) const {
  return rtps::MessageBuilder(writer_guid_.prefix, vendor_id_, mtu_, targets_[proxy_index],
                              proxies_[proxy_index].remote_reader_guid.prefix);
}

// Fragment n covers the bytes from (n - 1) * fragment_size_: with 1000-byte fragments of a
// 2500-byte sample, number 3 starts at 2000 and number 4 starts at 3000, past the end, and fails.
std::expected<rtps::DataFragSubmessage, WireFormatError> ReliableWriter::fragment_record(
    SequenceNumber sn, const SharedBytes& payload, FragmentNumber number, const EntityId& reader_id) const {
  if (number == 0) return fail("fragment number must be >= 1");
  // Widened to 64 bits before multiplying, so a large fragment number times the size cannot
  // overflow.
  const std::uint64_t offset = std::uint64_t{number - 1} * fragment_size_;
  if (offset >= payload.size()) return fail("fragment number beyond sample");
  if (payload.size() > kMaxSampleSize) return fail("sample size exceeds u32::MAX");
  if (fragment_size_ > kMaxFragmentSize) return fail("fragment_size exceeds u16::MAX");
  rtps::DataFragSubmessage frag;
  frag.reader_id = reader_id;
  frag.writer_id = writer_guid_.entity_id;
  frag.writer_sn = sn;
  frag.fragment_starting_num = number;
  frag.fragments_in_submessage = 1;
  frag.fragment_size = static_cast<std::uint16_t>(fragment_size_);
  frag.sample_size = static_cast<std::uint32_t>(payload.size());
  frag.fragment_data = payload.slice(offset, fragment_size_);
  return frag;
}

// Builds a datagram holding this one fragment and nothing else; used for every fragment but a
// sample's last, and for each fragment repair.
std::expected<OutboundDatagram, WireFormatError> ReliableWriter::fragment_datagram(
    SequenceNumber sn, const SharedBytes& payload, FragmentNumber number, std::size_t proxy_index) const {
  const auto frag = fragment_record(sn, payload, number, proxies_[proxy_index].remote_reader_guid.entity_id);
  if (!frag) return std::unexpected(frag.error());
  auto builder = builder_for(proxy_index);
  if (!builder.append_record(rtps::SUBMESSAGE_DATA_FRAG, *frag)) return fail(rtps::kDataFragDoesNotFitText);
  auto datagram = std::move(builder).finish();
  if (!datagram) return fail(rtps::kFinishReturnedNothingText);
  return std::move(*datagram);
}

// The Append callable decides where the DATA or final DATA_FRAG goes, a packer or an open builder.
// The earlier fragments always go straight to out as their own datagrams, so they precede the last
// one: a 2500-byte sample in 1000-byte fragments sends 1 and 2 at once and hands 3 to append,
// where a heartbeat can share its datagram.
template <typename Append>
std::expected<void, WireFormatError> ReliableWriter::pack_sample(SequenceNumber sn,
                                                                 const SharedBytes& payload,
                                                                 std::size_t proxy_index, Append append,
                                                                 std::vector<OutboundDatagram>& out) const {
  const EntityId& reader_id = proxies_[proxy_index].remote_reader_guid.entity_id;
  if (payload.size() <= fragment_size_) {
    rtps::DataSubmessage data;
    data.reader_id = reader_id;
    data.writer_id = writer_guid_.entity_id;
    data.writer_sn = sn;
    data.serialized_payload = payload;
    if (!append(rtps::SUBMESSAGE_DATA, data)) return fail(rtps::kDataDoesNotFitText);
    return {};
  }
  if (payload.size() > kMaxSampleSize) return fail("sample size exceeds u32::MAX");
  if (fragment_size_ > kMaxFragmentSize) return fail("fragment_size exceeds u16::MAX");
  const std::uint64_t total = fragment_count(payload.size(), fragment_size_);
  // The last fragment's number must be representable, since it is cast to FragmentNumber below.
  if (total > std::numeric_limits<FragmentNumber>::max()) return fail("fragment number overflow");
  for (std::uint64_t number = 1; number < total; ++number) {
    auto datagram = fragment_datagram(sn, payload, static_cast<FragmentNumber>(number), proxy_index);
    if (!datagram) return std::unexpected(datagram.error());
    out.push_back(std::move(*datagram));
  }
  const auto last = fragment_record(sn, payload, static_cast<FragmentNumber>(total), reader_id);
  if (!last) return std::unexpected(last.error());
  if (!append(rtps::SUBMESSAGE_DATA_FRAG, *last)) return fail(rtps::kDataFragDoesNotFitText);
  return {};
}

// Adapts a DatagramPacker, whose append result carries a value, to the boolean the template
// expects.
std::expected<void, WireFormatError> ReliableWriter::pack_sample(SequenceNumber sn,
                                                                 const SharedBytes& payload,
                                                                 std::size_t proxy_index,
                                                                 rtps::DatagramPacker& packer,
                                                                 std::vector<OutboundDatagram>& out) const {
  return pack_sample(
      sn, payload, proxy_index,
      [&](std::uint8_t id, const auto& record) { return packer.append_record(id, record).has_value(); }, out);
}

// heartbeat_count_ is one counter for the whole writer, so the count rises with every heartbeat to
// any reader, not per reader.
rtps::HeartbeatSubmessage ReliableWriter::next_heartbeat(const ReaderProxy& proxy, SequenceNumber last,
                                                         bool final_flag) {
  counters_->heartbeats_sent->inc();
  ++heartbeat_count_;
  rtps::HeartbeatSubmessage heartbeat;
  heartbeat.reader_id = proxy.remote_reader_guid.entity_id;
  heartbeat.writer_id = writer_guid_.entity_id;
  // Example: the history holds 4..10 and last is 10, giving first_sn 4 and last_sn 10; with an
  // empty history, first_sn is 11 and last_sn 10.
  if (knows_its_start(proxy)) {
    // What the history holds, whoever asks: the reader's own acknowledgements decide what
    // it requests. An empty range (first = last + 1) says nothing is available.
    heartbeat.first_sn = std::min(history_.min_sn().value_or(after(last)), after(last));
    heartbeat.last_sn = last;
  } else {
    // Nothing is available yet, to a reader that joined until it has shown it knows where
    // it starts: some readers start where the first heartbeat they take ends, and take
    // everything up to there (even samples written for them but received before their
    // own matching was complete) for history they do not want.
    heartbeat.first_sn = first_relevant(proxy);
    // With first_relevant 7 this gives first_sn 7 and last_sn 6, an empty range.
    heartbeat.last_sn = first_relevant(proxy) - 1;
  }
  heartbeat.count = heartbeat_count_;
  heartbeat.final_flag = final_flag;
  return heartbeat;
}

// Decides whether a reader that never answered gets a heartbeat now, and schedules the next one.
// Once kMaxUnansweredHeartbeats have gone unanswered, the reader is marked given up and the
// history is trimmed again, since that change of state can alter what must be kept.
bool ReliableWriter::unanswered_heartbeat_due(ReaderProxy& proxy, std::chrono::nanoseconds now) {
  if (now < proxy.next_unanswered_heartbeat) return false;
  if (proxy.unanswered_heartbeats >= kMaxUnansweredHeartbeats) {
    proxy.given_up = true;
    history_.trim(lowest_unacknowledged());
    return false;
  }
  auto interval = heartbeat_period_;
  // The first kPromptHeartbeats retries come a heartbeat period apart; from then on the interval
  // doubles once per unanswered heartbeat from kPromptHeartbeats on, so at exactly
  // kPromptHeartbeats it doubles once, until capped at kMaxUnansweredInterval.
  if (proxy.unanswered_heartbeats >= kPromptHeartbeats) {
    for (std::uint32_t i = kPromptHeartbeats;
         i <= proxy.unanswered_heartbeats && interval < kMaxUnansweredInterval; ++i) {
      interval *= 2;
    }
    interval = std::min(interval, kMaxUnansweredInterval);
    // Spread by the reader's GUID over half to one and a half times the interval, so that
    // readers matched together (a flood of them) are not all heartbeated in one burst.
    std::uint64_t hash = 0xcbf29ce484222325ULL;
    // A 64-bit xor-multiply hash over the GUID bytes, so the spread is the same for a given reader
    // on every retry.
    for (const std::uint8_t byte : proxy.remote_reader_guid.to_bytes())
      hash = (hash ^ byte) * 0x100000001b3ULL;
    // The factor ranges over [0.5, 1.5): an 8 s interval with hash % 1024 = 256 becomes 4 s + 8 s
    // * 256 / 1024 = 6 s.
    interval = interval / 2 + interval * static_cast<std::int64_t>(hash % 1024) / 1024;
  }
  // The count and next time move only when a heartbeat is actually owed, so a tick that is too
  // early costs nothing.
  ++proxy.unanswered_heartbeats;
  proxy.next_unanswered_heartbeat = now + interval;
  return true;
}

// A heartbeat just sent with a sample to a reader that never answered pushes its next retry at
// least one period away; max never brings the retry earlier.
void ReliableWriter::defer_unanswered_heartbeat(ReaderProxy& proxy, std::chrono::nanoseconds now) const {
  if (!proxy.answered)
    proxy.next_unanswered_heartbeat = std::max(proxy.next_unanswered_heartbeat, now + heartbeat_period_);
}

// Refills the repair budget in proportion to elapsed time, capped at kRepairBytesPerPeriod; the
// first refill, or one after a full period, fills it completely. The budget can be negative after
// a large repair, so a partial refill first pays that debt: a quarter period adds a quarter of
// kRepairBytesPerPeriod.
void ReliableWriter::refill_repair_budget(ReaderProxy& proxy, std::chrono::nanoseconds now) const {
  const auto elapsed = proxy.repair_budget_at
                           ? std::max(now - *proxy.repair_budget_at, std::chrono::nanoseconds{0})
                           : heartbeat_period_;
  proxy.repair_budget_at = now;
  if (elapsed >= heartbeat_period_) {
    proxy.repair_budget = kRepairBytesPerPeriod;
    return;
  }
  // elapsed < period, so the product stays far below 2^63.
  const std::int64_t refill = kRepairBytesPerPeriod * elapsed.count() / heartbeat_period_.count();
  proxy.repair_budget = std::min(kRepairBytesPerPeriod, proxy.repair_budget + refill);
}

// Sends the sample without any piggybacked heartbeat.
DatagramsResult ReliableWriter::write(std::span<const std::uint8_t> payload) {
  return write_sample(payload, std::nullopt);
}

DatagramsResult ReliableWriter::write_with_heartbeat(std::span<const std::uint8_t> payload,
                                                     std::chrono::nanoseconds now) {
  return write_sample(payload, now);
}

// The payload is copied once into SharedBytes shared by the history and every datagram built from
// it. The kMaxSn check stops last_sn_ from wrapping; insert is given the lowest unacknowledged
// sequence number along with the change.
std::expected<SharedBytes, WireFormatError> ReliableWriter::store(std::span<const std::uint8_t> payload) {
  if (last_sn_ == kMaxSn) return fail("sequence number overflow");
  const SequenceNumber sn = ++last_sn_;
  SharedBytes stored = SharedBytes::copy_of(payload);
  if (!history_.insert(CacheChange{stored, stored.size(), sn, ChangeKind::Alive, std::nullopt},
                       lowest_unacknowledged())) {
    return fail("history cache full or duplicate");
  }
  return stored;
}

// Due when no heartbeat was announced yet, when kPiggybackSpacing has passed since the last one,
// or when kPiggybackEvery samples were written since the last announced: announced 10 and last 10
// + kPiggybackEvery make it due.
bool ReliableWriter::heartbeat_due(std::chrono::nanoseconds now, SequenceNumber last) const {
  return !last_heartbeat_ || now - *last_heartbeat_ >= kPiggybackSpacing ||
         last - announced_sn_ >= kPiggybackEvery;
}

// Closes any deferred datagrams first, then stores the sample and packs it for every reader not
// given up, adding a heartbeat to the same datagram where one is owed.
DatagramsResult ReliableWriter::write_sample(std::span<const std::uint8_t> payload,
                                             std::optional<std::chrono::nanoseconds> heartbeat_now) {
  std::vector<OutboundDatagram> out;
  // What deferred writes left open goes first, so that every reader sees the order written.
  if (auto closed = close_open_datagrams(heartbeat_now, false, last_sn_, out); !closed) {
    return std::unexpected(closed.error());
  }
  const auto stored = store(payload);
  if (!stored) return std::unexpected(stored.error());
  const SequenceNumber sn = last_sn_;
  // Decided once for all readers, so a due announcement reaches every reliable reader in this same
  // write.
  const bool announce = heartbeat_now && heartbeat_due(*heartbeat_now, sn);
  for (std::size_t i = 0; i < proxies_.size(); ++i) {
    ReaderProxy& proxy = proxies_[i];
    // Every reader gets the new sample live; one further behind also catches up on the
    // older ones through repair.
    proxy.highest_sent = sn;
    // highest_sent is raised even for a reader given up on, so resuming it does not resend these
    // samples live.
    if (proxy.given_up) continue;
    auto packer = packer_for(i);
    if (auto packed = pack_sample(sn, payload_for(proxy, *stored), i, packer, out); !packed) {
      return std::unexpected(packed.error());
    }
    // The heartbeat shares the datagram of the sample (or of its last fragment).
    if (heartbeat_now && proxy.reliable && (announce || !proxy.answered)) {
      // A reader that never answered gets a heartbeat with every write, due or not; deferring its
      // retry keeps the next tick from sending another right away.
      defer_unanswered_heartbeat(proxy, *heartbeat_now);
      const auto heartbeat = next_heartbeat(proxy, sn);
      if (auto appended = packer.append_record(rtps::SUBMESSAGE_HEARTBEAT, HeartbeatRecord{heartbeat});
          !appended) {
        return std::unexpected(appended.error());
      }
    }
    // Finishing may yield more than one datagram when the sample and heartbeat did not fit
    // together.
    for (auto& datagram : std::move(packer).finish()) out.push_back(std::move(datagram));
  }
  // Only a due announcement moves the spacing; the extra heartbeats to unanswered readers leave it
  // alone.
  if (announce) {
    last_heartbeat_ = *heartbeat_now;
    announced_sn_ = sn;
  }
  return out;
}

// Stores the sample and adds it to each reader's open datagram instead of sending it, closing the
// open datagrams first when the new sample cannot join them.
DatagramsResult ReliableWriter::write_deferred(std::span<const std::uint8_t> payload,
                                               std::chrono::nanoseconds now) {
  const auto stored = store(payload);
  if (!stored) return std::unexpected(stored.error());
  const SequenceNumber sn = last_sn_;
  std::vector<OutboundDatagram> out;
  // The open datagrams are sent together, so that they stay in step and one decision on
  // the heartbeat serves every reader. Fragments are sent at once: what is open goes
  // before them.
  rtps::DataSubmessage data;
  data.serialized_payload = *stored;
  // A fragmented sample, or any reader lacking room for this DATA plus a heartbeat, closes the
  // open datagrams first. They then announce only up to sn - 1, since the new sample is not packed
  // yet.
  if (stored->size() > fragment_size_ || !open_datagrams_take(data.body_size())) {
    if (auto closed = close_open_datagrams(now, heartbeat_due(now, sn - 1), sn - 1, out); !closed) {
      return std::unexpected(closed.error());
    }
  }
  for (std::size_t i = 0; i < proxies_.size(); ++i) {
    // Same rule as in write_sample: even a reader given up on is marked as having been sent this
    // sample.
    proxies_[i].highest_sent = sn;
    if (proxies_[i].given_up) continue;
    if (auto deferred = defer_sample(i, sn, payload_for(proxies_[i], *stored), out); !deferred) {
      return std::unexpected(deferred.error());
    }
  }
  // Set only by the first deferred write, so later writes do not postpone the flush that
  // next_deadline schedules at open_since_ + kDeferredFlushDelay.
  if (!open_since_) open_since_ = now;
  return out;
}

// Sends whatever deferred writes left open, with a heartbeat if one is due.
DatagramsResult ReliableWriter::flush(std::chrono::nanoseconds now) {
  std::vector<OutboundDatagram> out;
  if (auto closed = close_open_datagrams(now, heartbeat_due(now, last_sn_), last_sn_, out); !closed) {
    return std::unexpected(closed.error());
  }
  return out;
}

bool ReliableWriter::has_open_datagrams() const {
  return std::ranges::any_of(open_, [](const auto& open) { return open && open->submessage_count() > 0; });
}

// Every reader's open datagram must take the padded DATA body plus a heartbeat, so all readers'
// datagrams close together; a reader with nothing open counts as having room.
bool ReliableWriter::open_datagrams_take(std::size_t data_body_size) const {
  const std::size_t heartbeat = rtps::SUBMESSAGE_HEADER_SIZE + HeartbeatRecord::kBodySize;
  const std::size_t needed = rtps::padded_body_size(data_body_size) + heartbeat;
  return std::ranges::all_of(open_, [&](const auto& open) { return !open || open->fits(needed); });
}

// Opens the reader's builder on first use; earlier fragments of a large sample go to out at once
// through pack_sample.
std::expected<void, WireFormatError> ReliableWriter::defer_sample(std::size_t proxy_index, SequenceNumber sn,
                                                                  const SharedBytes& payload,
                                                                  std::vector<OutboundDatagram>& out) {
  auto& open = open_[proxy_index];
  if (!open) open.emplace(builder_for(proxy_index));
  // A fragmented sample's last fragment opens the next datagram; the others go out at once.
  return pack_sample(
      sn, payload, proxy_index,
      [&](std::uint8_t id, const auto& record) { return open->append_record(id, record); }, out);
}

// Finishes every open datagram, adding a heartbeat for served readers when the announcement is due
// or the reader never answered, and records the announcement only when every served reader got
// one.
std::expected<void, WireFormatError> ReliableWriter::close_open_datagrams(
    std::optional<std::chrono::nanoseconds> now, bool announce_now, SequenceNumber last,
    std::vector<OutboundDatagram>& out) {
  // A reader matched since the last deferred write has nothing open and is not told here:
  // the announcement stays due for it.
  bool everyone_told = true;
  for (std::size_t i = 0; i < proxies_.size(); ++i) {
    auto& open = open_[i];
    const ReaderProxy& proxy = proxies_[i];
    // A datagram opened by a write that then failed holds nothing.
    if (!open || open->submessage_count() == 0) {
      open.reset();
      // A served reader with nothing open got no heartbeat here, so the announcement is not
      // recorded and stays due.
      everyone_told = everyone_told && !served(proxy);
      continue;
    }
    // Destinations as they are now, not as they were when the datagram was opened.
    const auto send = [&] {
      // A finish that yields nothing is dropped, and the slot is always cleared so the next
      // deferred write opens a fresh builder.
      if (auto datagram = std::move(*open).finish()) {
        datagram->targets = targets_[i];
        out.push_back(std::move(*datagram));
      }
      open.reset();
    };
    // Readers that never answered get a heartbeat with every close, even when the announcement is
    // not due.
    if (now && served(proxy) && (announce_now || !proxy.answered)) {
      defer_unanswered_heartbeat(proxies_[i], *now);
      const auto heartbeat = next_heartbeat(proxy, last);
      // If the heartbeat does not fit, the full datagram is sent and the heartbeat goes alone in a
      // fresh one; failing there too is an error.
      if (!open->append_record(rtps::SUBMESSAGE_HEARTBEAT, HeartbeatRecord{heartbeat})) {
        // Only a datagram one sample filled by itself leaves no room for it.
        send();
        open.emplace(builder_for(i));
        if (!open->append_record(rtps::SUBMESSAGE_HEARTBEAT, HeartbeatRecord{heartbeat})) {
          open.reset();
          return fail("submessage does not fit into fresh datagram");
        }
      }
    }
    send();
  }
  // Without a time nothing was announced, so last_heartbeat_ and announced_sn_ move only when all
  // served readers were told.
  if (now && announce_now && everyone_told) {
    last_heartbeat_ = *now;
    announced_sn_ = last;
  }
  open_since_.reset();
  return {};
}

// Resends requested fragments, lowest sequence number and lowest fragment number first, one
// fragment per datagram, while the budget stays positive; the last datagram may drive the budget
// below zero.
std::expected<void, WireFormatError> ReliableWriter::repair_fragments(std::size_t proxy_index,
                                                                      std::vector<OutboundDatagram>& out) {
  ReaderProxy& proxy = proxies_[proxy_index];
  auto& requests = proxy.requested_fragments;
  while (!requests.empty() && proxy.repair_budget > 0) {
    auto entry = requests.begin();
    const SequenceNumber sn = entry->first;
    // A sample below the reader's first relevant sequence number is not owed to it and is treated
    // like one the history no longer holds.
    const CacheChange* change = sn < first_relevant(proxy) ? nullptr : history_.find(sn);
    if (change == nullptr) {
      // One GAP answers every fragment asked for of a sample that is gone or not owed.
      requests.erase(entry);
      const auto body = gap_body(sn, after(sn), proxy.remote_reader_guid.entity_id, writer_guid_.entity_id);
      auto gap = rtps::single_submessage_datagram(
          writer_guid_.prefix, vendor_id_, mtu_, targets_[proxy_index], proxy.remote_reader_guid.prefix,
          rtps::SUBMESSAGE_GAP, body.flags, body.bytes, rtps::kGapDoesNotFitText);
      if (!gap) return std::unexpected(gap.error());
      out.push_back(std::move(*gap));
      proxy.repair_budget -= kGapCost;
      continue;
    }
    // Fragments are taken one at a time and the sample's entry is dropped when its set empties, so
    // a budget that runs out leaves the rest for the next tick.
    const FragmentNumber number = *entry->second.begin();
    entry->second.erase(entry->second.begin());
    if (entry->second.empty()) requests.erase(entry);
    counters_->retransmits->inc();
    counters_->fragmented_samples->inc();
    auto datagram = fragment_datagram(sn, payload_for(proxy, change->payload), number, proxy_index);
    if (!datagram) return std::unexpected(datagram.error());
    proxy.repair_budget -= static_cast<std::int64_t>(datagram->bytes.size());
    out.push_back(std::move(*datagram));
  }
  return {};
}

// Resends requested samples in ascending order into the caller's packer, turning runs of sequence
// numbers that cannot be sent into single GAPs. Requests 5, 6, 7 and 9, with 5..7 gone, give GAP
// [5, 8) then sample 9.
std::expected<void, WireFormatError> ReliableWriter::repair_changes(std::size_t proxy_index,
                                                                    rtps::DatagramPacker& packer,
                                                                    std::vector<OutboundDatagram>& out) {
  ReaderProxy& proxy = proxies_[proxy_index];
  // Consecutive sequence numbers the reader cannot have are answered by one GAP.
  std::optional<std::pair<SequenceNumber, SequenceNumber>> gap;
  const auto send_gap = [&]() -> std::expected<void, WireFormatError> {
    if (!gap) return {};
    const auto body =
        gap_body(gap->first, gap->second, proxy.remote_reader_guid.entity_id, writer_guid_.entity_id);
    gap.reset();
    proxy.repair_budget -= kGapCost;
    return packer.append(rtps::SUBMESSAGE_GAP, body.flags, body.bytes);
  };
  while (!proxy.requested_changes.empty() && proxy.repair_budget > 0) {
    const SequenceNumber sn = *proxy.requested_changes.begin();
    proxy.requested_changes.erase(proxy.requested_changes.begin());
    // Counted for every request taken, whether it is answered by a sample or by a GAP.
    counters_->retransmits->inc();
    const CacheChange* change = sn < first_relevant(proxy) ? nullptr : history_.find(sn);
    if (change == nullptr) {
      // The request directly follows the pending GAP, so the GAP is extended instead of starting a
      // new one.
      if (gap && gap->second == sn) {
        gap->second = after(sn);
        continue;
      }
      if (auto sent = send_gap(); !sent) return sent;
      gap = std::pair{sn, after(sn)};
      continue;
    }
    if (auto sent = send_gap(); !sent) return sent;
    const SharedBytes payload = payload_for(proxy, change->payload);
    // The whole sample is charged before packing, so one large sample can drive the budget far
    // below zero.
    proxy.repair_budget -= static_cast<std::int64_t>(payload.size());
    // Fragments go straight to out, so whatever is already packed is sent first to keep GAPs and
    // samples in order.
    if (payload.size() > fragment_size_) {
      // The fragments go after what is packed already.
      for (auto& datagram : std::move(packer).finish()) out.push_back(std::move(datagram));
      packer = packer_for(proxy_index);
    }
    if (auto packed = pack_sample(sn, payload, proxy_index, packer, out); !packed) return packed;
  }
  // A GAP still pending when the loop ends is appended last.
  return send_gap();
}

DatagramsResult ReliableWriter::tick(std::chrono::nanoseconds now) { return tick_with(now, false); }

DatagramsResult ReliableWriter::announce(std::chrono::nanoseconds now) { return tick_with(now, true); }

// One pass over the readers: deferred datagrams are closed, then each served reader gets fragment
// repairs, sample repairs and, where owed, a heartbeat packed after the repairs.
DatagramsResult ReliableWriter::tick_with(std::chrono::nanoseconds now, bool announce_now) {
  const auto since = last_heartbeat_ ? std::max(now - *last_heartbeat_, std::chrono::nanoseconds{0})
                                     : std::chrono::nanoseconds::max();
  // Samples a burst of writes left unannounced are announced at once, not a period later.
  const bool period_elapsed = since >= heartbeat_period_ ||
                              (announced_sn_ < last_sn_ && (announce_now || since >= kPiggybackSpacing));
  // No heartbeat was ever recorded, so readers get one even when heartbeat_pending_only_ would
  // skip them.
  const bool forced = !last_heartbeat_;
  bool heartbeat_sent = false;
  std::vector<OutboundDatagram> out;
  // A reader that has not answered yet gets the heartbeat with the samples, as from a write.
  if (auto closed = close_open_datagrams(now, false, last_sn_, out); !closed) {
    return std::unexpected(closed.error());
  }
  for (std::size_t i = 0; i < proxies_.size(); ++i) {
    ReaderProxy& proxy = proxies_[i];
    if (!served(proxy)) continue;
    bool beat = false;
    bool final_flag = false;
    // Readers that never answered follow their own backoff schedule, not the periodic one.
    if (!proxy.answered) {
      beat = unanswered_heartbeat_due(proxy, now);
    } else if (period_elapsed && !history_.empty()) {
      // With heartbeat_pending_only_, a reader with nothing pending is heartbeated only when
      // forced, and then with the final flag.
      const bool pending = settled_for(proxy) < last_sn_;
      beat = !heartbeat_pending_only_ || pending || forced;
      final_flag = heartbeat_pending_only_ && !pending;
    }
    // Refilled on every tick for each served reader, so the budget tracks time even while nothing
    // is requested.
    refill_repair_budget(proxy, now);
    // Most readers owe nothing and are owed nothing on most ticks: they cost a glance.
    if (!beat && proxy.requested_changes.empty() && proxy.requested_fragments.empty()) continue;
    // Fragment repairs go as their own datagrams before the packer is made; sample repairs and the
    // heartbeat then share it.
    if (auto repaired = repair_fragments(i, out); !repaired) return std::unexpected(repaired.error());
    auto packer = packer_for(i);
    if (auto repaired = repair_changes(i, packer, out); !repaired) return std::unexpected(repaired.error());
    if (beat) {
      const auto heartbeat = next_heartbeat(proxy, last_sn_, final_flag);
      if (auto appended = packer.append_record(rtps::SUBMESSAGE_HEARTBEAT, HeartbeatRecord{heartbeat});
          !appended) {
        return std::unexpected(appended.error());
      }
      heartbeat_sent = true;
    }
    for (auto& datagram : std::move(packer).finish()) out.push_back(std::move(datagram));
  }
  // An elapsed period is recorded only when a heartbeat went out or there was history and a reader
  // to send it to; otherwise the next tick still treats the period as elapsed.
  if (period_elapsed && (heartbeat_sent || (!history_.empty() && !proxies_.empty()))) {
    last_heartbeat_ = now;
    announced_sn_ = last_sn_;
  }
  return out;
}

// Returns the earliest of: the deferred flush, an unanswered reader's retry, a repair waiting on
// budget, and the periodic or spacing-driven heartbeat.
std::optional<std::chrono::nanoseconds> ReliableWriter::next_deadline() const {
  std::optional<std::chrono::nanoseconds> due;
  const auto earliest = [&](std::chrono::nanoseconds at) {
    if (!due || at < *due) due = at;
  };
  if (open_since_ && has_open_datagrams()) earliest(*open_since_ + kDeferredFlushDelay);
  bool periodic = false;
  for (const ReaderProxy& proxy : proxies_) {
    if (!served(proxy)) continue;
    if (!proxy.answered) {
      earliest(proxy.next_unanswered_heartbeat);
    } else if (!history_.empty()) {
      // Readers with nothing pending keep no periodic deadline under heartbeat_pending_only_, once
      // a first heartbeat was recorded.
      periodic = periodic || !heartbeat_pending_only_ || !last_heartbeat_ || settled_for(proxy) < last_sn_;
    }
    if (proxy.requested_changes.empty() && proxy.requested_fragments.empty()) continue;
    // Zero means due at once: a reader with requests and budget left, or with no refill yet, can
    // be served on the next tick.
    if (!proxy.repair_budget_at || proxy.repair_budget > 0) {
      earliest(std::chrono::nanoseconds{0});
    } else {
      // When the budget refills past zero (rounded up, so that the refill then credits it).
      const auto wait = heartbeat_period_ * (1 - proxy.repair_budget);
      // A budget b at or below zero needs 1 - b bytes, which take period * (1 - b) /
      // kRepairBytesPerPeriod; rounding up makes sure the refill at that time lifts the budget
      // above zero.
      earliest(*proxy.repair_budget_at +
               (wait + std::chrono::nanoseconds{kRepairBytesPerPeriod - 1}) / kRepairBytesPerPeriod);
    }
  }
  if (periodic) {
    // Never heartbeated: due at once.
    if (!last_heartbeat_) {
      earliest(std::chrono::nanoseconds{0});
    } else if (announced_sn_ < last_sn_) {
      // Samples still open are announced when they leave.
      auto at = *last_heartbeat_ + kPiggybackSpacing;
      // Unannounced samples wait for the piggyback spacing and, when some are still open, for
      // their flush.
      if (open_since_ && has_open_datagrams()) at = std::max(at, *open_since_ + kDeferredFlushDelay);
      earliest(at);
    } else {
      earliest(*last_heartbeat_ + heartbeat_period_);
    }
  }
  return due;
}

// Records how far a reader has acknowledged and which samples it asks for, then trims the history.
// ACKNACKs from unknown or best-effort readers, or with a count not above the last one seen, are
// ignored.
void ReliableWriter::handle_acknack(const Guid& reader_guid, const rtps::AckNackSubmessage& acknack) {
  counters_->acknacks_received->inc();
  ReaderProxy* proxy = find_or_count(reader_guid);
  if (proxy == nullptr || !proxy->reliable) return;
  if (proxy->last_acknack_count && acknack.count <= *proxy->last_acknack_count) return;
  proxy->last_acknack_count = acknack.count;
  // The first ACKNACK may come before the reader took any heartbeat (a pre-emptive one).
  const bool answers_a_heartbeat = proxy->answered;
  // Any ACKNACK counts as an answer and lifts a give-up, so a reader returning after silence is
  // served again.
  proxy->answered = true;
  proxy->given_up = false;
  const bool knew_its_start = knows_its_start(*proxy);
  // A reader cannot acknowledge what was never written.
  const SequenceNumber base = acknack.reader_sn_state.bitmap_base;
  // The bitmap base is the first missing sequence number, so base - 1 is acknowledged, capped at
  // last_sn_: base 8 with last 5 gives 5, and base kMinSn gives kMinSn.
  const SequenceNumber acked = std::min(base == kMinSn ? kMinSn : base - 1, last_sn_);
  // Acknowledgement only moves forward, so a reordered older ACKNACK cannot undo it.
  proxy->highest_acknowledged = std::max(proxy->highest_acknowledged, acked);
  const SequenceNumber ha = proxy->highest_acknowledged;
  // Requests at or below the acknowledged point are dropped; requested_fragments is ordered, so
  // the range up to upper_bound(ha) holds exactly those.
  std::erase_if(proxy->requested_changes, [&](SequenceNumber sn) { return sn <= ha; });
  proxy->requested_fragments.erase(proxy->requested_fragments.begin(),
                                   proxy->requested_fragments.upper_bound(ha));
  acknack.reader_sn_state.for_each([&](SequenceNumber sn) {
    // Requests beyond the last write would be answered with GAPs that wipe out the
    // samples still to come.
    if (sn > ha && sn <= last_sn_) proxy->requested_changes.insert(sn);
  });
  // Only an ACKNACK that follows a heartbeat counts, and it must acknowledge up to first_relevant
  // - 1: with first_relevant 7, base 7 gives ha 6, which qualifies.
  if (!knew_its_start && answers_a_heartbeat && ha >= first_relevant(*proxy) - 1) {
    proxy->knows_its_start = true;
    // Told at once what was written for it since.
    last_heartbeat_.reset();
  }
  // Trimmed after every accepted ACKNACK, since the acknowledged point may have moved.
  history_.trim(lowest_unacknowledged());
}

// True when every served reader has answered and settled everything written; readers not served do
// not hold it back.
bool ReliableWriter::all_acknowledged() const {
  return std::ranges::all_of(proxies_, [&](const ReaderProxy& proxy) {
    return !served(proxy) || (proxy.answered && settled_for(proxy) >= last_sn_);
  });
}

// One past the lowest settled point of any served reader: settled 9 and 12 give 10. Without
// hold_unacknowledged_, or with no reader below kMaxSn, kMaxSn is returned and acknowledgement
// holds nothing in the history.
SequenceNumber ReliableWriter::lowest_unacknowledged() const {
  SequenceNumber lowest = kMaxSn;
  if (!hold_unacknowledged_) return lowest;
  for (const ReaderProxy& proxy : proxies_) {
    const SequenceNumber settled = settled_for(proxy);
    if (served(proxy) && settled < kMaxSn) lowest = std::min(lowest, settled + 1);
  }
  return lowest;
}

void ReliableWriter::handle_nackfrag(const Guid& reader_guid, const rtps::NackFragSubmessage& nackfrag) {
  if (nackfrag.writer_id != writer_guid_.entity_id) return;
  ReaderProxy* proxy = find_or_count(reader_guid);
  if (proxy == nullptr || !proxy->reliable) return;
  if (proxy->last_nackfrag_count && nackfrag.count <= *proxy->last_nackfrag_count) return;
  proxy->last_nackfrag_count = nackfrag.count;
  // Counted only after the duplicate and staleness checks, so repeats of one NACK_FRAG are not
  // counted.
  ++nackfrag_count_;
  const SequenceNumber sn = nackfrag.writer_sn;
  // Requests for samples already acknowledged, or never written, are ignored.
  if (proxy->highest_acknowledged >= sn || sn > last_sn_) return;
  // Fragment numbers the sample does not have are dropped here, so that they cannot
  // fail a later tick for every reader.
  const CacheChange* change = history_.find(sn);
  // A sample no longer held counts as one fragment, so the request survives and repair_fragments
  // answers it with a GAP. With 1000-byte fragments of a 2500-byte sample, total is 3 and requests
  // 0, 2 and 5 keep only 2.
  const std::uint64_t total = change == nullptr ? 1 : fragment_count(change->payload.size(), fragment_size_);
  std::set<FragmentNumber> wanted;
  nackfrag.fragment_number_state.for_each([&](FragmentNumber number) {
    if (number >= 1 && number <= total) wanted.insert(number);
  });
  if (wanted.empty()) return;
  // merge adds to any fragments already requested for this sample; numbers already present stay
  // once.
  proxy->requested_fragments[sn].merge(wanted);
}

}  // namespace kelvane::reliability
