/*
 * Wraps a ReassemblyPool for one remote writer: the constructor registers an owner for the
 * writer's participant, and every insert, query and removal goes to the pool under that owner.
 * may_have_pending_ lets queries and removals skip the pool until an insert leaves a sample
 * incomplete. release() forgets the owner's samples when the assembler is destroyed or assigned
 * over. Rejections the pool reports are counted, saturating at the maximum, and the last reason is
 * kept.
 */
#include "reliability/fragment_assembler.hpp"

#include <limits>
#include <utility>

namespace kelvane::reliability {

FragmentAssembler::FragmentAssembler(AssemblerCaps caps, const GuidPrefix& writer_participant,
                                     std::shared_ptr<ReassemblyPool> pool)
    : caps_(caps), pool_(pool ? std::move(pool) : std::make_shared<ReassemblyPool>()) {
  owner_ = pool_->new_owner(writer_participant);
}

FragmentAssembler::~FragmentAssembler() { release(); }

// The source's pool_ becomes null, so its destructor and release() leave the pool alone.
FragmentAssembler::FragmentAssembler(FragmentAssembler&& other) noexcept
    : caps_(other.caps_),
      pool_(std::move(other.pool_)),
      owner_(other.owner_),
      may_have_pending_(other.may_have_pending_),
      rejected_(other.rejected_),
      last_reason_(other.last_reason_) {}

FragmentAssembler& FragmentAssembler::operator=(FragmentAssembler&& other) noexcept {
  if (this == &other) return *this;
  release();
  caps_ = other.caps_;
  pool_ = std::move(other.pool_);
  owner_ = other.owner_;
  may_have_pending_ = other.may_have_pending_;
  rejected_ = other.rejected_;
  last_reason_ = other.last_reason_;
  return *this;
}

void FragmentAssembler::release() {
  if (pool_ && may_have_pending_) pool_->forget(owner_);
  pool_.reset();
}

void FragmentAssembler::reject(RejectReason reason) {
  if (rejected_ != std::numeric_limits<std::uint64_t>::max()) ++rejected_;
  last_reason_ = reason;
}

std::optional<CompletedSample> FragmentAssembler::insert(const FragmentInput& fragment) {
  auto outcome = pool_->insert(owner_, fragment, caps_);
  if (outcome.evicted_own) reject(RejectReason::EvictedOldest);
  if (outcome.rejected) reject(*outcome.rejected);
  // Only an insert that completes nothing sets the flag; a completing insert leaves it as it was,
  // since other samples may still be in assembly.
  if (!outcome.completed) may_have_pending_ = true;
  return std::move(outcome.completed);
}

std::optional<rtps::FragmentNumberSet> FragmentAssembler::missing_fragments(SequenceNumber sn) const {
  if (!may_have_pending_) return std::nullopt;
  return pool_->missing_fragments(owner_, sn);
}

void FragmentAssembler::remove(SequenceNumber sn) {
  if (may_have_pending_) pool_->remove(owner_, sn);
}

void FragmentAssembler::remove_below(SequenceNumber sn) {
  if (may_have_pending_) pool_->remove_below(owner_, sn);
}

std::vector<SequenceNumber> FragmentAssembler::pending() const {
  if (!may_have_pending_) return {};
  auto sns = pool_->pending(owner_);
  // An empty answer clears the flag, so later calls skip the pool's lock again until an insert
  // leaves something pending.
  may_have_pending_ = !sns.empty();
  return sns;
}

}  // namespace kelvane::reliability
