#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "common/shared_bytes.hpp"
#include "observability/component_metrics.hpp"
#include "reliability/history_cache.hpp"
#include "reliability/reader_proxy.hpp"
#include "reliability/types.hpp"
#include "rtps/message_builder.hpp"
#include "rtps/submessages.hpp"
#include "rtps/wire_format_error.hpp"

namespace kelvane::reliability {

struct ReliableWriterConfig {
  HistoryKind history_kind = KeepLast{32};
  std::vector<ReaderProxy> reader_proxies;
  std::chrono::nanoseconds heartbeat_period = std::chrono::milliseconds(100);
  Guid writer_guid;
  std::size_t max_samples = 1024;
  // Largest datagram the writer builds; deferred writes fill datagrams up to it.
  std::size_t mtu = 1472;
  std::uint32_t fragment_size = 1344;
  VendorId vendor_id = rtps::VENDORID_KELVANE;
  // A keep-last history holds every sample a reliable reader has not acknowledged, past
  // its depth up to max_samples, and refuses writes beyond (see can_write): application
  // data must not be lost to a burst. Off where a newer sample supersedes an older one
  // (liveliness pulses).
  bool hold_unacknowledged = false;
  // Periodic heartbeats only to readers that have not acknowledged everything; the one
  // after a proxy is added or refreshed reaches every reader, final when it owes nothing.
  // Keeps a long-lived writer quiet towards readers that are done (discovery endpoints).
  bool heartbeat_pending_only = false;
};

using DatagramsResult = std::expected<std::vector<OutboundDatagram>, rtps::WireFormatError>;

// A write carries a HEARTBEAT when the last one is kPiggybackSpacing old or
// kPiggybackEvery samples behind (and always to a reader that has not answered yet); the
// next tick announces what a burst left unannounced. Every heartbeat costs each reader an
// ACKNACK to send and us one to handle, while a lost sample is still noticed within
// about a millisecond.
inline constexpr std::chrono::nanoseconds kPiggybackSpacing = std::chrono::milliseconds(1);
inline constexpr SequenceNumber kPiggybackEvery = 16;
// Periodic heartbeats to a reader that never answered back off: kPromptHeartbeats come at
// the heartbeat period (enough for a lossy link), then the interval doubles up to
// kMaxUnansweredInterval, and after kMaxUnansweredHeartbeats the writer gives up on the
// reader until it answers. A participant that announces readers and never speaks (a
// forged one, or one aimed at someone else's address) costs a few datagrams, not a
// stream for ever.
inline constexpr std::uint32_t kPromptHeartbeats = 10;
inline constexpr std::uint32_t kMaxUnansweredHeartbeats = 20;
inline constexpr std::chrono::nanoseconds kMaxUnansweredInterval = std::chrono::seconds(30);
// Repairs per reader and heartbeat period, in bytes: requests beyond wait for the next
// period, so that a reader (or a replayed request) never draws more than this at once.
inline constexpr std::int64_t kRepairBytesPerPeriod = std::int64_t{1} << 20;
// How long deferred samples may wait in an open datagram for more to join them before a
// tick sends them.
inline constexpr std::chrono::nanoseconds kDeferredFlushDelay = std::chrono::milliseconds(1);

// Stateful reliable writer: keeps the written samples and one proxy per matched reader
// and turns writes, ticks, ACKNACKs and NACK_FRAGs into datagrams, each addressed to
// one reader: sent to its locators and naming its participant in an INFO_DST, since a
// restarted process reuses the ports of the one that died. HEARTBEATs announce the
// history as it is, the same range to every reader. No I/O, no clock; `now` is the
// runtime time.
class ReliableWriter {
 public:
  // A fragment size of 0 or an mtu below 36 (header and INFO_DST) stops the process.
  explicit ReliableWriter(ReliableWriterConfig config);

  // Appends a proxy for a newly matched reader. A reader already matched keeps its
  // acknowledgement state and pending requests; its locators and data representation
  // are updated (new locators give a reader that never answered a fresh start). Either
  // way the next tick heartbeats at once.
  void add_reader_proxy(ReaderProxy proxy);
  // Forgets a reader that went away; true when it was matched.
  bool remove_reader_proxy(const Guid& reader_guid);

  // Stores the sample and sends it to every matched reader. With hold_unacknowledged a
  // keep-last history keeps every sample some reliable reader has not acknowledged,
  // beyond its depth if need be; with max_samples of those held, the write is refused.
  [[nodiscard]] DatagramsResult write(std::span<const std::uint8_t> payload);
  // write(), with a HEARTBEAT to each reliable reader in the datagram of its sample (or
  // of the sample's last fragment) when it fits there and one is due (kPiggybackSpacing).
  [[nodiscard]] DatagramsResult write_with_heartbeat(std::span<const std::uint8_t> payload,
                                                     std::chrono::nanoseconds now);
  // Stores the sample and adds it to each reader's open datagram instead of sending it;
  // returns only the datagrams it filled. Open datagrams go out with flush(), the next
  // tick() or the next write(), so a caller that never flushes is late, never lost.
  [[nodiscard]] DatagramsResult write_deferred(std::span<const std::uint8_t> payload,
                                               std::chrono::nanoseconds now);
  // Sends the open datagrams, each ending with a HEARTBEAT to its reliable reader when one
  // is due (as write_with_heartbeat decides).
  [[nodiscard]] DatagramsResult flush(std::chrono::nanoseconds now);
  [[nodiscard]] bool has_open_datagrams() const;
  // Sends the open datagrams first; then repairs, GAPs and the periodic heartbeats.
  [[nodiscard]] DatagramsResult tick(std::chrono::nanoseconds now);
  // tick(), announcing samples written since the last heartbeat at once, for a caller
  // about to wait for acknowledgements.
  [[nodiscard]] DatagramsResult announce(std::chrono::nanoseconds now);
  // When tick() next has something to do (a heartbeat, a repair the budget allows, open
  // datagrams to send); nullopt while nothing is due until something happens.
  [[nodiscard]] std::optional<std::chrono::nanoseconds> next_deadline() const;

  // Takes an ACKNACK newer (by count) than the last one from this reader: what it
  // acknowledges, and the sequence numbers it asks for, answered by the next tick.
  void handle_acknack(const Guid& reader_guid, const rtps::AckNackSubmessage& acknack);
  void handle_nackfrag(const Guid& reader_guid, const rtps::NackFragSubmessage& nackfrag);

  [[nodiscard]] const std::shared_ptr<const LocatorList>& targets_for(std::size_t proxy_index) const {
    return targets_.at(proxy_index);
  }
  // Whether every reliable reader has answered and acknowledged everything written
  // (readers given up on aside).
  [[nodiscard]] bool all_acknowledged() const;
  // False while max_samples samples wait for acknowledgements: a write would be refused.
  [[nodiscard]] bool can_write() const { return history_.has_room(lowest_unacknowledged()); }
  [[nodiscard]] const std::vector<ReaderProxy>& reader_proxies() const { return proxies_; }
  [[nodiscard]] HistoryCache& history() { return history_; }
  [[nodiscard]] const HistoryCache& history() const { return history_; }
  [[nodiscard]] const Guid& writer_guid() const { return writer_guid_; }
  [[nodiscard]] SequenceNumber last_sequence_number() const { return last_sn_; }
  [[nodiscard]] std::uint32_t heartbeat_count() const { return heartbeat_count_; }
  [[nodiscard]] std::uint64_t nackfrag_count() const { return nackfrag_count_; }
  [[nodiscard]] std::uint64_t unknown_reader_count() const { return unknown_reader_count_; }

 private:
  [[nodiscard]] DatagramsResult tick_with(std::chrono::nanoseconds now, bool announce_now);
  [[nodiscard]] ReaderProxy* find_or_count(const Guid& reader_guid);
  // The first sequence number the history must keep for a reliable reader that has not
  // acknowledged it (kMaxSn: none, or hold_unacknowledged is off).
  [[nodiscard]] SequenceNumber lowest_unacknowledged() const;
  // The payload as this proxy must see it: XCDR1 readers get the CDR_LE identifier.
  [[nodiscard]] SharedBytes payload_for(const ReaderProxy& proxy, const SharedBytes& payload) const;
  // Assigns the next sequence number and keeps the sample in the history.
  [[nodiscard]] std::expected<SharedBytes, rtps::WireFormatError> store(
      std::span<const std::uint8_t> payload);
  [[nodiscard]] DatagramsResult write_sample(std::span<const std::uint8_t> payload,
                                             std::optional<std::chrono::nanoseconds> heartbeat_now);
  // Whether a piggy-backed heartbeat announcing up to `last` is due.
  [[nodiscard]] bool heartbeat_due(std::chrono::nanoseconds now, SequenceNumber last) const;
  // Whether a DATA of this body size joins every open datagram with room left for a
  // HEARTBEAT after it.
  [[nodiscard]] bool open_datagrams_take(std::size_t data_body_size) const;
  [[nodiscard]] rtps::DatagramPacker packer_for(std::size_t proxy_index) const;
  [[nodiscard]] rtps::MessageBuilder builder_for(std::size_t proxy_index) const;
  [[nodiscard]] std::expected<void, rtps::WireFormatError> defer_sample(std::size_t proxy_index,
                                                                        SequenceNumber sn,
                                                                        const SharedBytes& payload,
                                                                        std::vector<OutboundDatagram>& out);
  // Finishes every open datagram into `out`; with `announce_now`, each reliable reader's
  // ends with a HEARTBEAT announcing up to `last`. One that has not answered yet gets one
  // whenever `now` is given: some readers take the first heartbeat they see as their
  // starting point and drop the samples they got before it.
  [[nodiscard]] std::expected<void, rtps::WireFormatError> close_open_datagrams(
      std::optional<std::chrono::nanoseconds> now, bool announce_now, SequenceNumber last,
      std::vector<OutboundDatagram>& out);
  // One sample to one reader: a DATA, or its fragments each in a datagram of its own but
  // the last; the DATA or last fragment is handed to `append` (false: it does not fit)
  // for what follows to join.
  template <typename Append>
  [[nodiscard]] std::expected<void, rtps::WireFormatError> pack_sample(
      SequenceNumber sn, const SharedBytes& payload, std::size_t proxy_index, Append append,
      std::vector<OutboundDatagram>& out) const;
  [[nodiscard]] std::expected<void, rtps::WireFormatError> pack_sample(
      SequenceNumber sn, const SharedBytes& payload, std::size_t proxy_index, rtps::DatagramPacker& packer,
      std::vector<OutboundDatagram>& out) const;
  [[nodiscard]] std::expected<rtps::DataFragSubmessage, rtps::WireFormatError> fragment_record(
      SequenceNumber sn, const SharedBytes& payload, FragmentNumber number, const EntityId& reader_id) const;
  [[nodiscard]] std::expected<OutboundDatagram, rtps::WireFormatError> fragment_datagram(
      SequenceNumber sn, const SharedBytes& payload, FragmentNumber number, std::size_t proxy_index) const;
  // The next HEARTBEAT to this reader, announcing the history up to `last`.
  [[nodiscard]] rtps::HeartbeatSubmessage next_heartbeat(const ReaderProxy& proxy, SequenceNumber last,
                                                         bool final_flag = false);
  // The first sequence number the reader is owed.
  [[nodiscard]] static SequenceNumber first_relevant(const ReaderProxy& proxy) {
    return proxy.joined_at.value_or(1);
  }
  // What the reader counts as done: acknowledged, or never owed to it.
  [[nodiscard]] static SequenceNumber settled_for(const ReaderProxy& proxy) {
    return std::max(proxy.highest_acknowledged, first_relevant(proxy) - 1);
  }
  [[nodiscard]] static bool knows_its_start(const ReaderProxy& proxy) {
    return !proxy.joined_at || proxy.knows_its_start;
  }
  // Whether this reader gets heartbeats and repairs now (reliable, not given up on).
  [[nodiscard]] static bool served(const ReaderProxy& proxy) { return proxy.reliable && !proxy.given_up; }
  // The periodic heartbeat to a reader that never answered, when its backed-off turn
  // came; marks the reader given up on after the last one.
  [[nodiscard]] bool unanswered_heartbeat_due(ReaderProxy& proxy, std::chrono::nanoseconds now);
  // A heartbeat that went with samples to a reader that never answered stands for its
  // periodic one.
  void defer_unanswered_heartbeat(ReaderProxy& proxy, std::chrono::nanoseconds now) const;
  void refill_repair_budget(ReaderProxy& proxy, std::chrono::nanoseconds now) const;
  [[nodiscard]] std::expected<void, rtps::WireFormatError> repair_fragments(
      std::size_t proxy_index, std::vector<OutboundDatagram>& out);
  [[nodiscard]] std::expected<void, rtps::WireFormatError> repair_changes(std::size_t proxy_index,
                                                                          rtps::DatagramPacker& packer,
                                                                          std::vector<OutboundDatagram>& out);
  void refresh_targets(std::size_t index);

  HistoryCache history_;
  std::vector<ReaderProxy> proxies_;
  std::vector<std::shared_ptr<const LocatorList>> targets_;  // per proxy, same order
  // Per proxy, same order: the datagram deferred writes are filling. Its destinations are
  // taken when it is sent, so a proxy's new locators apply to it too.
  std::vector<std::optional<rtps::MessageBuilder>> open_;
  std::chrono::nanoseconds heartbeat_period_;
  std::optional<std::chrono::nanoseconds> last_heartbeat_;
  // When the open datagrams took their first sample.
  std::optional<std::chrono::nanoseconds> open_since_;
  SequenceNumber announced_sn_ = 0;  // the last sample a heartbeat announced
  Guid writer_guid_;
  VendorId vendor_id_;
  std::size_t mtu_;
  std::uint32_t fragment_size_;
  bool heartbeat_pending_only_;
  bool hold_unacknowledged_;
  SequenceNumber last_sn_ = 0;
  std::uint32_t heartbeat_count_ = 0;
  std::uint64_t nackfrag_count_ = 0;
  std::uint64_t unknown_reader_count_ = 0;
  const observability::RtpsCounters* counters_;
};

}  // namespace kelvane::reliability
