/*
 * Reader-side bookkeeping for one remote writer, with last_delivered as the cursor every method
 * reads and kMaxSn in it meaning nothing further can be delivered. Changes come in through
 * receive_reliable or deliver_newest, and out-of-order ones wait in the cache via accept.
 * collect_in_order drains the cache in order, skipping numbers below first_available and ranges
 * marked irrelevant. apply_heartbeat and mark_irrelevant move that window, and missing_changes
 * turns the holes left in it into the list an ACKNACK names.
 */
#include "reliability/writer_proxy.hpp"

#include <algorithm>

namespace kelvane::reliability {

bool WriterProxyState::is_settled(SequenceNumber sn) const {
  return sn <= last_delivered || cache.contains(sn) || proxy.irrelevant.contains(sn);
}

void WriterProxyState::accept(CacheChange change) {
  const SequenceNumber sn = change.sequence_number;
  // A full cache evicts its largest sequence number only for a lower one. For example, at capacity
  // 3 holding 5, 7 and 9, an incoming 6 evicts 9, while an incoming 10 is dropped and later
  // requested again.
  if (cache.size() >= cache.max_samples()) {
    const auto largest = cache.max_sn();
    if (!largest || *largest < sn) return;
    cache.remove(*largest);
  }
  if (!cache.insert(std::move(change))) return;
  // highest_received moves only for a change that was actually inserted and is not below what the
  // writer still offers.
  if (sn >= proxy.first_available) proxy.highest_received = std::max(proxy.highest_received, sn);
}

void WriterProxyState::mark_irrelevant(SequenceNumber begin, SequenceNumber end) {
  // Everything is already settled, and last_delivered + 1 would overflow.
  if (last_delivered == kMaxSn) return;
  // Numbers at or below last_delivered are settled already, so only the part above it is recorded.
  begin = std::max(begin, last_delivered + 1);
  if (begin >= end) return;
  proxy.irrelevant.insert(begin, end);
  // A partly assembled sample inside the range can never be delivered, so its fragments are
  // dropped.
  for (const SequenceNumber sn : assembler.pending()) {
    if (sn >= begin && sn < end) assembler.remove(sn);
  }
}

void WriterProxyState::apply_heartbeat(SequenceNumber first, SequenceNumber last) {
  if (proxy.first_available < first) {
    proxy.first_available = first;
    // collect_in_order skips everything below first_available anyway, so irrelevant marks there
    // are dropped.
    proxy.irrelevant.erase_below(first);
  }
  proxy.last_available = std::max(proxy.last_available, last);
}

void WriterProxyState::hand_out(CacheChange change, std::vector<DeliveredSample>& out) {
  // Filtered changes hold no sample: they only keep the order.
  if (change.kind != ChangeKind::AliveFiltered) {
    out.push_back(DeliveredSample{std::move(change.payload), change.length, proxy.remote_writer_guid,
                                  change.sequence_number, change.kind, change.key_hash});
  }
  last_delivered = change.sequence_number;
}

void WriterProxyState::receive_reliable(CacheChange change, std::vector<DeliveredSample>& out) {
  const SequenceNumber sn = change.sequence_number;
  // The kMaxSn check keeps last_delivered + 1 from overflowing; at kMaxSn every change falls to
  // accept.
  if (last_delivered != kMaxSn && sn == last_delivered + 1) {
    hand_out(std::move(change), out);
    if (sn >= proxy.first_available) proxy.highest_received = std::max(proxy.highest_received, sn);
  } else {
    accept(std::move(change));
  }
  collect_in_order(out);
}

void WriterProxyState::deliver_newest(CacheChange change, std::vector<DeliveredSample>& out) {
  const SequenceNumber sn = change.sequence_number;
  // Best effort never goes backwards: a change at or below last delivered is dropped.
  if (sn <= last_delivered) return;
  hand_out(std::move(change), out);
  proxy.highest_received = std::max(proxy.highest_received, sn);
  // Drops partial assemblies up to sn. At kMaxSn, sn + 1 would overflow, so everything below is
  // removed and then kMaxSn itself.
  assembler.remove_below(sn == kMaxSn ? kMaxSn : sn + 1);
  if (sn == kMaxSn) assembler.remove(kMaxSn);
}

void WriterProxyState::collect_in_order(std::vector<DeliveredSample>& out) {
  while (last_delivered != kMaxSn) {
    const SequenceNumber j = last_delivered + 1;
    const auto next = cache.begin();
    if (next != cache.end() && next->first == j) {
      const CacheChange& change = next->second;
      // Filtered changes hold no sample: they only keep the order.
      if (change.kind != ChangeKind::AliveFiltered) {
        out.push_back(DeliveredSample{change.payload, change.length, proxy.remote_writer_guid, j, change.kind,
                                      change.key_hash});
      }
      last_delivered = j;
      // Removes the delivered change along with anything at or below it.
      cache.remove_up_to(j);
      continue;
    }
    // Skips run in one step up to the next cached sample, so hostile ranges cost nothing.
    const SequenceNumber before_next = next != cache.end() ? next->first - 1 : kMaxSn;
    if (j < proxy.first_available) {
      // For example, with last_delivered 3, first_available 10 and the cache starting at 6,
      // last_delivered jumps to 5, and the next pass delivers 6.
      last_delivered = std::min(proxy.first_available - 1, before_next);
      continue;
    }
    if (j <= proxy.last_available) {
      // An irrelevant run is skipped in one step, bounded by last_available and by the next cached
      // change.
      if (const auto end = proxy.irrelevant.range_end(j)) {
        last_delivered = std::min({*end - 1, proxy.last_available, before_next});
        continue;
      }
    }
    // A hole the writer still offers: wait for a repair.
    break;
  }
  // last_delivered + 1 would overflow here, so everything is cleared outright.
  if (last_delivered == kMaxSn) {
    assembler.remove_below(kMaxSn);
    assembler.remove(kMaxSn);
    proxy.irrelevant.erase_below(kMaxSn);
    return;
  }
  assembler.remove_below(last_delivered + 1);
  proxy.irrelevant.erase_below(last_delivered + 1);
}

MissingChanges WriterProxyState::missing_changes() const {
  MissingChanges result;
  const SequenceNumber last = proxy.last_available;
  // Requests start at the first number that is neither delivered nor withdrawn by the writer.
  SequenceNumber s = last_delivered == kMaxSn ? kMaxSn : std::max(proxy.first_available, last_delivered + 1);
  while (s <= last && result.missing.size() < kMaxMissingPerAckNack) {
    // Every named number must fit within base ... base + 255, the range one ACKNACK covers.
    if (!result.missing.empty() && static_cast<std::uint64_t>(s - result.base) >= kMaxMissingPerAckNack)
      break;
    if (const auto end = proxy.irrelevant.range_end(s)) {
      s = *end;
      continue;
    }
    if (!cache.contains(s) && s > last_delivered) {
      if (result.missing.empty()) result.base = s;
      result.missing.push_back(s);
    }
    // Stops before ++s overflows.
    if (s == kMaxSn) break;
    ++s;
  }
  // With nothing missing, base is last + 1, so the ACKNACK acknowledges everything up to last.
  if (result.missing.empty()) result.base = last == kMaxSn ? kMaxSn : last + 1;
  return result;
}

}  // namespace kelvane::reliability
