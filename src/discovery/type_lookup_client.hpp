#pragma once

// The asking side of type lookup: which types are wanted from which peer, which requests
// are out, and what their replies bring. A type object enters the registry only when it
// was asked for and hashes to the identifier it came under; the types it refers to are
// asked for in turn. A lookup that gets no answer within LOOKUP_TIMEOUT fails, as do the
// lookups of a peer that leaves: matching then goes by names alone. A failure is the
// peer's (another peer may still be asked for the same type) and is remembered for
// FAILURE_MEMORY, after which the type may be asked for again. No I/O, no clock.

#include <chrono>
#include <cstddef>
#include <map>
#include <set>
#include <span>
#include <utility>
#include <vector>

#include "rtps/wire_types.hpp"
#include "xtypes/type_lookup_messages.hpp"
#include "xtypes/type_registry.hpp"

namespace kelvane::discovery {

// Most lookups out at once; further wanted types wait until some end.
inline constexpr std::size_t MAX_PENDING_LOOKUPS = 256;
inline constexpr std::chrono::nanoseconds LOOKUP_TIMEOUT = std::chrono::seconds(5);
inline constexpr std::chrono::nanoseconds FAILURE_MEMORY = std::chrono::seconds(60);

class TypeLookupClient {
 public:
  // Asks `peer` for the types not held, not asked for already and not failed with it before.
  void want(const rtps::GuidPrefix& peer, std::span<const xtypes::TypeIdentifier> ids,
            std::chrono::nanoseconds now, const xtypes::TypeRegistry& registry);
  // The requests to send: one per peer with newly wanted types, each naming at most
  // `max_ids` of them (the rest go in later requests).
  [[nodiscard]] std::vector<std::pair<rtps::GuidPrefix, xtypes::GetTypesRequest>> take_requests(
      std::size_t max_ids);

  // Files the types of a reply from `peer` that were asked of it; true when any was added.
  bool handle_reply(const rtps::GuidPrefix& peer, xtypes::GetTypesReply reply, std::chrono::nanoseconds now,
                    xtypes::TypeRegistry& registry);
  // Fails the lookups older than LOOKUP_TIMEOUT and forgets failures older than
  // FAILURE_MEMORY; true when any lookup failed.
  bool expire(std::chrono::nanoseconds now);
  // Drops the lookups and failures of a peer that left; true when it had lookups out.
  bool forget_peer(const rtps::GuidPrefix& peer);

  // Whether looking the type up with `peer` failed.
  [[nodiscard]] bool failed(const xtypes::TypeIdentifier& id, const rtps::GuidPrefix& peer) const;
  [[nodiscard]] bool pending(const xtypes::TypeIdentifier& id) const;
  [[nodiscard]] std::size_t pending_count() const { return pending_.size(); }

 private:
  struct Lookup {
    rtps::GuidPrefix peer;
    std::chrono::nanoseconds since{0};
    bool requested = false;  // handed out by take_requests
  };

  std::map<xtypes::HashedId, Lookup> pending_;
  std::map<std::pair<xtypes::HashedId, rtps::GuidPrefix>, std::chrono::nanoseconds> failed_;  // since
};

}  // namespace kelvane::discovery
