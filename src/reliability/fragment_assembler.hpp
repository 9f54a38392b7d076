#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "reliability/reassembly_pool.hpp"
#include "reliability/types.hpp"
#include "rtps/bitmap_sets.hpp"

namespace kelvane::reliability {

// Rebuilds the fragmented samples of one remote writer within fixed caps, so that the
// writer cannot make the reader allocate without bound. The samples are kept in a pool
// shared by the process (one of its own when none is given), which bounds them all
// together; they are dropped when the assembler goes.
class FragmentAssembler {
 public:
  explicit FragmentAssembler(AssemblerCaps caps, const GuidPrefix& writer_participant = {},
                             std::shared_ptr<ReassemblyPool> pool = nullptr);
  ~FragmentAssembler();
  FragmentAssembler(FragmentAssembler&& other) noexcept;
  FragmentAssembler& operator=(FragmentAssembler&& other) noexcept;
  FragmentAssembler(const FragmentAssembler&) = delete;
  FragmentAssembler& operator=(const FragmentAssembler&) = delete;

  // Returns the sample when this fragment completed it.
  [[nodiscard]] std::optional<CompletedSample> insert(const FragmentInput& fragment);

  // The missing fragments of a pending sample, from the first missing one and at most
  // 256 of them.
  [[nodiscard]] std::optional<rtps::FragmentNumberSet> missing_fragments(SequenceNumber sn) const;

  void remove(SequenceNumber sn);
  // Drops every pending sample with a sequence number < sn.
  void remove_below(SequenceNumber sn);

  // The sequence numbers of the samples in assembly, ascending.
  [[nodiscard]] std::vector<SequenceNumber> pending() const;
  [[nodiscard]] std::uint64_t rejected() const { return rejected_; }
  [[nodiscard]] std::optional<RejectReason> last_reason() const { return last_reason_; }

 private:
  void reject(RejectReason reason);
  void release();

  AssemblerCaps caps_;
  std::shared_ptr<ReassemblyPool> pool_;  // null once moved from
  ReassemblyPool::Owner owner_;
  // False when the owner surely has nothing in the pool (the pool only ever drops samples
  // behind its back): the path of unfragmented samples then never takes the pool's lock.
  mutable bool may_have_pending_ = false;
  std::uint64_t rejected_ = 0;
  std::optional<RejectReason> last_reason_;
};

}  // namespace kelvane::reliability
