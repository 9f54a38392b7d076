#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "common/shared_bytes.hpp"
#include "reliability/types.hpp"
#include "rtps/bitmap_sets.hpp"

namespace kelvane::reliability {

struct AssemblerCaps {
  std::uint64_t max_pending_sns = 64;
  std::uint64_t max_sample_size = 0x100000;
  std::uint16_t max_fragment_size = 65535;
};

// What all samples in reassembly may hold at once, and what those of one remote
// participant may: a forged peer announcing huge samples pins at most its share.
struct ReassemblyLimits {
  std::size_t total = std::size_t{64} << 20;
  std::size_t per_participant = std::size_t{16} << 20;
};

// Why a fragment was refused or a pending sample dropped; values are the numeric codes.
enum class RejectReason : std::uint8_t {
  SampleTooLarge = 0,
  BadFragmentSize = 1,
  ZeroStartingFragment = 2,
  BeyondLastFragment = 3,
  LengthMismatch = 4,
  SizesDiffer = 5,
  ZeroFragmentsInSubmessage = 6,
  EvictedOldest = 7,
  NoRoom = 8,
};

// The fields of one DATA_FRAG that reassembly needs.
struct FragmentInput {
  SequenceNumber sequence_number = 0;
  FragmentNumber starting_fragment = 0;
  std::uint16_t fragments_in_submessage = 0;
  std::uint16_t fragment_size = 0;
  std::uint32_t sample_size = 0;
  std::span<const std::uint8_t> bytes;
};

struct CompletedSample {
  SequenceNumber sequence_number = 0;
  SharedBytes data;
};

// Storage is allocated in chunks of about this many bytes as fragments arrive, never for
// the announced size at once.
inline constexpr std::size_t kReassemblyChunkBytes = 64 * 1024;

// Every sample in reassembly in the process, each held for one owner (a reader's state of
// one remote writer), within ReassemblyLimits: when a budget would be exceeded the oldest
// incomplete sample (of the participant, when its share is what runs out) goes first.
// Thread-safe; its lock is taken last and calls out to nothing.
class ReassemblyPool {
 public:
  explicit ReassemblyPool(ReassemblyLimits limits = {}) : limits_(limits) {}

  // Who holds samples in the pool, and whose budget they count against.
  struct Owner {
    std::uint64_t id = 0;
    GuidPrefix participant;
  };
  [[nodiscard]] Owner new_owner(const GuidPrefix& participant);

  struct Outcome {
    std::optional<CompletedSample> completed;
    std::optional<RejectReason> rejected;
    // The owner's own oldest pending sample gave way to this one (its count cap).
    bool evicted_own = false;
  };
  // Adds the fragment to its sample within `caps` (per owner) and the limits.
  [[nodiscard]] Outcome insert(const Owner& owner, const FragmentInput& fragment, const AssemblerCaps& caps);

  [[nodiscard]] std::vector<SequenceNumber> pending(const Owner& owner) const;
  // The missing fragments of a pending sample, from the first missing one and at most
  // 256 of them.
  [[nodiscard]] std::optional<rtps::FragmentNumberSet> missing_fragments(const Owner& owner,
                                                                         SequenceNumber sn) const;
  void remove(const Owner& owner, SequenceNumber sn);
  // Drops every pending sample of the owner with a sequence number < sn.
  void remove_below(const Owner& owner, SequenceNumber sn);
  // Drops every pending sample of the owner.
  void forget(const Owner& owner);

  [[nodiscard]] std::size_t bytes() const;
  // Samples dropped, of any owner, to keep within the limits.
  [[nodiscard]] std::uint64_t evicted_for_limits() const;

 private:
  struct Chunk {
    std::shared_ptr<std::uint8_t[]> data;
    std::vector<bool> received;  // per fragment of the chunk
    std::uint32_t received_count = 0;
  };
  struct Pending {
    GuidPrefix participant;
    std::uint32_t sample_size = 0;
    std::uint32_t total_fragments = 0;
    std::uint16_t fragment_size = 0;
    std::uint32_t fragments_per_chunk = 0;
    std::uint32_t received_count = 0;
    std::uint64_t age = 0;
    std::size_t bytes = 0;
    std::map<std::uint32_t, Chunk> chunks;  // by chunk index

    [[nodiscard]] bool has(FragmentNumber number) const;
  };
  using Key = std::pair<std::uint64_t, SequenceNumber>;  // owner, sequence number

  // Drops the oldest samples until `extra` more bytes fit for `participant`; never `keep`.
  [[nodiscard]] bool make_room_locked(const GuidPrefix& participant, std::size_t extra, const Key& keep);
  void charge_locked(Pending& sample, std::size_t bytes);
  void erase_locked(std::map<Key, Pending>::iterator it);
  [[nodiscard]] static CompletedSample assemble(SequenceNumber sn, Pending& sample);

  const ReassemblyLimits limits_;
  mutable std::mutex mutex_;
  std::map<Key, Pending> samples_;                     // guarded by mutex_
  std::map<std::uint64_t, Key> by_age_;                // guarded by mutex_
  std::map<GuidPrefix, std::size_t> per_participant_;  // guarded by mutex_
  std::size_t total_ = 0;                              // guarded by mutex_
  std::uint64_t next_age_ = 0;                         // guarded by mutex_
  std::uint64_t next_owner_ = 1;                       // guarded by mutex_
  std::uint64_t evicted_for_limits_ = 0;               // guarded by mutex_
};

}  // namespace kelvane::reliability
