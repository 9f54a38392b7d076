/*
 * Keeps cache changes in a map ordered by sequence number, bounded by max_samples_ and, under
 * KeepLast, by keep_last_limit. Eviction only ever takes the oldest change, and only when it lies
 * below keep_from, so changes from keep_from upward stay even past the depth.
 */
#include "reliability/history_cache.hpp"

#include <algorithm>
#include <limits>

namespace kelvane::reliability {

std::expected<void, InsertRefusal> HistoryCache::insert(CacheChange change, SequenceNumber keep_from) {
  const SequenceNumber sn = change.sequence_number;
  if (changes_.contains(sn)) return std::unexpected(InsertRefusal::Duplicate);
  if (const auto* last = std::get_if<KeepLast>(&kind_); last != nullptr && last->depth == 0) {
    return std::unexpected(InsertRefusal::ZeroDepth);
  }
  if (!has_room(keep_from)) return std::unexpected(InsertRefusal::Full);
  if (const auto* last = std::get_if<KeepLast>(&kind_)) {
    // Example with a limit of 3, holding 1, 2 and 3, with keep_from 3: 1 is evicted, the size
    // falls to 2 and the loop stops, so inserting 4 leaves 2, 3 and 4.
    while (!changes_.empty() && changes_.size() >= keep_last_limit(*last) &&
           changes_.begin()->first < keep_from) {
      evict_oldest();
    }
  }
  // The end hint is cheapest when the new number is the largest.
  changes_.emplace_hint(changes_.end(), sn, std::move(change));
  return {};
}

bool HistoryCache::has_room(SequenceNumber keep_from) const {
  // A full cache still has room under KeepLast when its oldest change lies below keep_from and can
  // be evicted; otherwise it is full.
  if (changes_.size() < max_samples_) return true;
  const auto* last = std::get_if<KeepLast>(&kind_);
  return last != nullptr && !changes_.empty() && changes_.begin()->first < keep_from;
}

void HistoryCache::trim(SequenceNumber keep_from) {
  const auto* last = std::get_if<KeepLast>(&kind_);
  if (last == nullptr) return;
  while (changes_.size() > keep_last_limit(*last) && changes_.begin()->first < keep_from) evict_oldest();
}

void HistoryCache::evict_oldest() {
  changes_.erase(changes_.begin());
  if (evicted_ != std::numeric_limits<std::uint64_t>::max()) ++evicted_;
}

void HistoryCache::remove_up_to(SequenceNumber n) {
  // kMaxSn clears everything; any other n erases each change numbered up to and including n.
  if (n == kMaxSn) {
    changes_.clear();
    return;
  }
  changes_.erase(changes_.begin(), changes_.upper_bound(n));
}

std::optional<SequenceNumber> HistoryCache::max_sn() const {
  if (changes_.empty()) return std::nullopt;
  return changes_.rbegin()->first;
}

std::optional<SequenceNumber> HistoryCache::min_sn() const {
  if (changes_.empty()) return std::nullopt;
  return changes_.begin()->first;
}

const CacheChange* HistoryCache::find(SequenceNumber n) const {
  const auto it = changes_.find(n);
  return it == changes_.end() ? nullptr : &it->second;
}

}  // namespace kelvane::reliability
