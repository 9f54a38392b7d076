/*
 * Reassembles fragmented samples for every reader in the process under one mutex, keyed by owner
 * id and sequence number. insert checks a fragment against the caps before taking the lock, then
 * finds or creates its sample. Storage is allocated chunk by chunk as fragments land, and each
 * allocation is charged to a process-wide total and to a per-participant share. When a charge
 * would exceed the limits, make_room_locked drops other samples, oldest first in creation order,
 * which by_age_ records. A sample whose last fragment arrives is joined into one buffer and handed
 * back, then erased, which returns its bytes to both budgets.
 */
#include "reliability/reassembly_pool.hpp"

#include <algorithm>
#include <cstring>

namespace kelvane::reliability {

namespace {

// Fast DDS pads every submessage to 4 bytes, so the fragment that ends a sample may
// carry up to this many bytes past the sample's end.
constexpr std::uint64_t kFinalFragmentPadding = 3;
// What the bookkeeping of a sample and of a chunk costs beyond their bytes.
constexpr std::size_t kSampleOverhead = 256;
constexpr std::size_t kChunkOverhead = 64;

// The fragment's checks against the caps; nullopt when it may be stored.
std::optional<RejectReason> check(const FragmentInput& f, const AssemblerCaps& caps) {
  // Written as g - 1 < cap in 16-bit arithmetic: g = 0 wraps and is refused with any cap.
  if (static_cast<std::uint16_t>(f.fragment_size - 1) >= caps.max_fragment_size)
    return RejectReason::BadFragmentSize;
  if (f.fragments_in_submessage == 0) return RejectReason::ZeroFragmentsInSubmessage;
  if (f.sample_size > caps.max_sample_size) return RejectReason::SampleTooLarge;
  if (f.starting_fragment == 0) return RejectReason::ZeroStartingFragment;
  const std::uint64_t g = f.fragment_size;
  const std::uint64_t n = f.sample_size;
  const std::uint64_t first = f.starting_fragment;
  // first + count - 1 is computed in 64 bits, so it cannot wrap, and the clamp keeps it within
  // 32-bit fragment numbers.
  const std::uint64_t last = std::min<std::uint64_t>(first + f.fragments_in_submessage - 1, 0xFFFFFFFFu);
  // total is the fragment count rounded up; a zero sample size gives 0, and since last is at least
  // 1, such a fragment is refused as BeyondLastFragment.
  const std::uint64_t total = (n + g - 1) / g;
  if (last > total) return RejectReason::BeyondLastFragment;
  // Example: n = 2500 and g = 1000 give total = 3. A submessage of fragments 2 and 3 ends the
  // sample, so its last fragment holds 500 bytes and expected = 1 * 1000 + 500 = 1500.
  const std::uint64_t last_size = last == total ? n - g * (total - 1) : g;
  const std::uint64_t expected = (last - first) * g + last_size;
  const std::uint64_t length = f.bytes.size();
  // Only the submessage that carries the sample's end may be longer than expected, by up to the
  // padding; in the example above, 1501 to 1503 bytes pass.
  const bool padded_final = last == total && length > expected && length - expected <= kFinalFragmentPadding;
  if ((length != expected && !padded_final) || (first - 1) * g + expected > n)
    return RejectReason::LengthMismatch;
  return std::nullopt;
}

}  // namespace

bool ReassemblyPool::Pending::has(FragmentNumber number) const {
  // Fragment numbers start at 1. With 65 fragments per chunk, fragment 66 is entry 0 of chunk 1; a
  // chunk not yet allocated means none of its fragments arrived.
  const std::uint32_t index = (number - 1) / fragments_per_chunk;
  const auto chunk = chunks.find(index);
  return chunk != chunks.end() && chunk->second.received[(number - 1) - index * fragments_per_chunk];
}

ReassemblyPool::Owner ReassemblyPool::new_owner(const GuidPrefix& participant) {
  const std::lock_guard lock(mutex_);
  // Owner ids start at 1 and only grow, so each owner of this pool gets its own key prefix.
  return Owner{next_owner_++, participant};
}

ReassemblyPool::Outcome ReassemblyPool::insert(const Owner& owner, const FragmentInput& f,
                                               const AssemblerCaps& caps) {
  Outcome outcome;
  if (auto refused = check(f, caps)) {
    outcome.rejected = refused;
    return outcome;
  }
  const std::uint32_t g = f.fragment_size;
  const std::uint32_t n = f.sample_size;
  const Key key{owner.id, f.sequence_number};
  const std::lock_guard lock(mutex_);
  auto it = samples_.find(key);
  // Every fragment must announce the sizes of the first one stored, since total_fragments and the
  // chunk layout derive from them.
  if (it != samples_.end() && (it->second.sample_size != n || it->second.fragment_size != g)) {
    outcome.rejected = RejectReason::SizesDiffer;
    return outcome;
  }
  if (it == samples_.end()) {
    // Keys sort by owner first, so this owner's pending samples form one contiguous range in
    // ascending sequence number.
    const auto own = samples_.lower_bound(Key{owner.id, kMinSn});
    const auto own_end = samples_.lower_bound(Key{owner.id + 1, kMinSn});
    // At the count cap the owner's lowest pending sequence number gives way to the new sample;
    // with a cap of 0 there is nothing to drop, and the sample is refused.
    if (static_cast<std::uint64_t>(std::distance(own, own_end)) >= caps.max_pending_sns) {
      if (own == own_end) {
        outcome.rejected = RejectReason::NoRoom;
        return outcome;
      }
      erase_locked(own);
      outcome.evicted_own = true;
    }
    if (!make_room_locked(owner.participant, kSampleOverhead, key)) {
      outcome.rejected = RejectReason::NoRoom;
      return outcome;
    }
    Pending sample;
    sample.participant = owner.participant;
    sample.sample_size = n;
    sample.total_fragments = (n + g - 1) / g;
    sample.fragment_size = static_cast<std::uint16_t>(g);
    // Example: g = 1000 gives 65 fragments per chunk; any g above 32768 gives 1, so each chunk
    // then holds a single fragment.
    sample.fragments_per_chunk =
        static_cast<std::uint32_t>(std::max<std::size_t>(1, kReassemblyChunkBytes / g));
    // age orders samples by creation across all owners, and by_age_ maps it back to the key, so
    // eviction finds the oldest first.
    sample.age = next_age_++;
    it = samples_.emplace(key, std::move(sample)).first;
    by_age_.emplace(it->second.age, key);
    charge_locked(it->second, kSampleOverhead);
  }
  Pending& sample = it->second;
  const std::uint32_t last =
      std::min<std::uint32_t>(f.starting_fragment + f.fragments_in_submessage - 1, sample.total_fragments);
  for (std::uint32_t k = f.starting_fragment; k <= last; ++k) {
    const std::uint32_t index = (k - 1) / sample.fragments_per_chunk;
    auto chunk = sample.chunks.find(index);
    if (chunk == sample.chunks.end()) {
      // Example: n = 200000 and g = 1000 give 200 fragments. Chunk 3 starts at fragment 195, holds
      // the last 5 and 5000 bytes, and costs 5000 + 0 + 64.
      const std::uint64_t chunk_start = std::uint64_t{index} * sample.fragments_per_chunk;
      const std::uint32_t fragments = static_cast<std::uint32_t>(
          std::min<std::uint64_t>(sample.fragments_per_chunk, sample.total_fragments - chunk_start));
      const std::size_t size = static_cast<std::size_t>(
          std::min<std::uint64_t>(std::uint64_t{fragments} * g, n - chunk_start * g));
      const std::size_t cost = size + fragments / 8 + kChunkOverhead;
      if (!make_room_locked(sample.participant, cost, key)) {
        outcome.rejected = RejectReason::NoRoom;
        // A sample with no chunks would hold only overhead, so it is dropped; one that already
        // holds data stays pending for later fragments.
        if (sample.chunks.empty()) erase_locked(it);
        return outcome;
      }
      chunk = sample.chunks
                  .emplace(index, Chunk{std::make_shared_for_overwrite<std::uint8_t[]>(size),
                                        std::vector<bool>(fragments, false), 0})
                  .first;
      charge_locked(sample, cost);
    }
    const std::uint32_t in_chunk = (k - 1) - index * sample.fragments_per_chunk;
    // A fragment already stored is skipped, so repeats and overlapping submessages neither
    // overwrite data nor count twice.
    if (chunk->second.received[in_chunk]) continue;
    // Only the final fragment may be short; bytes past the sample's end, such as padding, are
    // never copied.
    const std::uint64_t length = k == sample.total_fragments ? n - std::uint64_t{g} * (k - 1) : g;
    std::memcpy(chunk->second.data.get() + std::size_t{in_chunk} * g,
                f.bytes.data() + std::size_t{k - f.starting_fragment} * g, length);
    chunk->second.received[in_chunk] = true;
    ++chunk->second.received_count;
    ++sample.received_count;
  }
  if (sample.received_count < sample.total_fragments) return outcome;
  outcome.completed = assemble(f.sequence_number, sample);
  // Erasing after assembly returns the sample's charged bytes to both budgets, while the completed
  // bytes live on in the outcome.
  erase_locked(it);
  return outcome;
}

CompletedSample ReassemblyPool::assemble(SequenceNumber sn, Pending& sample) {
  // A sample of one chunk is handed over as it is; larger ones are joined once.
  if (sample.chunks.size() == 1) {
    // With one chunk, every fragment fell into it and its buffer was sized min(fragments * g, n) =
    // n, so the buffer is exactly the sample.
    return CompletedSample{
        sn, SharedBytes::adopt(std::move(sample.chunks.begin()->second.data), sample.sample_size)};
  }
  auto joined = std::make_shared_for_overwrite<std::uint8_t[]>(sample.sample_size);
  const std::size_t chunk_bytes = std::size_t{sample.fragments_per_chunk} * sample.fragment_size;
  for (const auto& [index, chunk] : sample.chunks) {
    const std::size_t offset = std::size_t{index} * chunk_bytes;
    std::memcpy(joined.get() + offset, chunk.data.get(),
                std::min<std::size_t>(chunk_bytes, sample.sample_size - offset));
  }
  return CompletedSample{sn, SharedBytes::adopt(std::move(joined), sample.sample_size)};
}

bool ReassemblyPool::make_room_locked(const GuidPrefix& participant, std::size_t extra, const Key& keep) {
  const auto share = [&] {
    const auto it = per_participant_.find(participant);
    return it == per_participant_.end() ? std::size_t{0} : it->second;
  };
  // Both budgets are rechecked on every pass, because dropping another participant's sample frees
  // total bytes but not this participant's share.
  while (total_ + extra > limits_.total || share() + extra > limits_.per_participant) {
    // While the participant's own share is short, only its own samples are eligible, so one peer
    // cannot push out another's; otherwise the oldest sample of any participant goes.
    const bool own_share_runs_out = share() + extra > limits_.per_participant;
    auto victim = samples_.end();
    for (const auto& [age, key] : by_age_) {
      if (key == keep) continue;
      const auto it = samples_.find(key);
      if (own_share_runs_out && it->second.participant != participant) continue;
      victim = it;
      break;
    }
    // When nothing is eligible, the caller refuses with NoRoom; samples already evicted during
    // this call stay gone.
    if (victim == samples_.end()) return false;
    erase_locked(victim);
    ++evicted_for_limits_;
  }
  return true;
}

void ReassemblyPool::charge_locked(Pending& sample, std::size_t bytes) {
  sample.bytes += bytes;
  total_ += bytes;
  per_participant_[sample.participant] += bytes;
}

void ReassemblyPool::erase_locked(std::map<Key, Pending>::iterator it) {
  const Pending& sample = it->second;
  total_ -= sample.bytes;
  if (auto share = per_participant_.find(sample.participant); share != per_participant_.end()) {
    share->second -= sample.bytes;
    // A share that reaches zero is removed, so per_participant_ holds only participants with
    // pending bytes.
    if (share->second == 0) per_participant_.erase(share);
  }
  by_age_.erase(sample.age);
  samples_.erase(it);
}

std::vector<SequenceNumber> ReassemblyPool::pending(const Owner& owner) const {
  const std::lock_guard lock(mutex_);
  std::vector<SequenceNumber> sns;
  for (auto it = samples_.lower_bound(Key{owner.id, kMinSn});
       it != samples_.end() && it->first.first == owner.id; ++it) {
    sns.push_back(it->first.second);
  }
  return sns;
}

std::optional<rtps::FragmentNumberSet> ReassemblyPool::missing_fragments(const Owner& owner,
                                                                         SequenceNumber sn) const {
  const std::lock_guard lock(mutex_);
  const auto it = samples_.find(Key{owner.id, sn});
  if (it == samples_.end()) return std::nullopt;
  const Pending& sample = it->second;
  // Complete chunks are skipped whole, so that the search stays short for any fragment size.
  std::uint32_t first = 1;
  // Example: with 65 fragments per chunk and chunks 0 and 1 complete, first jumps from 1 to 131 in
  // two steps before the per-fragment scan.
  for (std::uint32_t index = 0; first <= sample.total_fragments; ++index) {
    const auto chunk = sample.chunks.find(index);
    if (chunk == sample.chunks.end() || chunk->second.received_count < chunk->second.received.size()) break;
    first += static_cast<std::uint32_t>(chunk->second.received.size());
  }
  while (first <= sample.total_fragments && sample.has(first)) ++first;
  rtps::FragmentNumberSet set;
  set.bitmap_base = first;
  // The set covers at most 256 fragment numbers from the first missing one; missing fragments
  // beyond that wait for a later request.
  for (std::uint32_t k = first; k <= sample.total_fragments && k - first < 256; ++k) {
    if (!sample.has(k)) (void)set.add(k);
  }
  return set;
}

void ReassemblyPool::remove(const Owner& owner, SequenceNumber sn) {
  const std::lock_guard lock(mutex_);
  if (auto it = samples_.find(Key{owner.id, sn}); it != samples_.end()) erase_locked(it);
}

void ReassemblyPool::remove_below(const Owner& owner, SequenceNumber sn) {
  const std::lock_guard lock(mutex_);
  // Only sequence numbers strictly below sn are dropped, and the iterator is advanced before erase
  // invalidates it.
  for (auto it = samples_.lower_bound(Key{owner.id, kMinSn});
       it != samples_.end() && it->first.first == owner.id && it->first.second < sn;) {
    erase_locked(it++);
  }
}

void ReassemblyPool::forget(const Owner& owner) {
  const std::lock_guard lock(mutex_);
  for (auto it = samples_.lower_bound(Key{owner.id, kMinSn});
       it != samples_.end() && it->first.first == owner.id;) {
    erase_locked(it++);
  }
}

std::size_t ReassemblyPool::bytes() const {
  const std::lock_guard lock(mutex_);
  return total_;
}

std::uint64_t ReassemblyPool::evicted_for_limits() const {
  const std::lock_guard lock(mutex_);
  return evicted_for_limits_;
}

}  // namespace kelvane::reliability
