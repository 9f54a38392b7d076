/*
 * Keeps two tables: pending_, one lookup per hashed type identifier with the peer it is asked of,
 * and failed_, a time per (hash, peer) pair. want fills pending_, take_requests batches its unsent
 * entries per peer, and handle_reply or expire removes them; expire also moves timed-out lookups
 * into failed_. pending_ is keyed by hash alone, so a type is pending with one peer at a time.
 */
#include "discovery/type_lookup_client.hpp"

#include <algorithm>

namespace kelvane::discovery {

using xtypes::HashedId;
using xtypes::TypeIdentifier;

void TypeLookupClient::want(const rtps::GuidPrefix& peer, std::span<const TypeIdentifier> ids,
                            std::chrono::nanoseconds now, const xtypes::TypeRegistry& registry) {
  for (const auto& id : ids) {
    const auto hashed = xtypes::hashed_id_of(id);
    // Identifiers without a hash are never looked up, and a type already pending with any peer is
    // not asked twice.
    if (!hashed || registry.contains(id) || pending_.contains(*hashed) || failed_.contains({*hashed, peer}))
      continue;
    // At the cap the remaining ids are dropped, not queued: they are asked for only if a later
    // call names them again.
    if (pending_.size() >= MAX_PENDING_LOOKUPS) return;
    pending_.emplace(*hashed, Lookup{peer, now, false});
  }
}

std::vector<std::pair<rtps::GuidPrefix, xtypes::GetTypesRequest>> TypeLookupClient::take_requests(
    std::size_t max_ids) {
  std::map<rtps::GuidPrefix, xtypes::GetTypesRequest> by_peer;
  std::vector<std::pair<rtps::GuidPrefix, xtypes::GetTypesRequest>> out;
  for (auto& [hashed, lookup] : pending_) {
    if (lookup.requested) continue;
    auto& request = by_peer[lookup.peer];
    // A full request is moved out and a fresh one started. With max_ids 64, 150 lookups for one
    // peer yield requests of 64 and 64 inside the loop and 22 after it.
    if (request.type_ids.size() == max_ids) {
      out.emplace_back(lookup.peer, std::move(request));
      request = {};
    }
    request.type_ids.push_back(xtypes::identifier_of(hashed));
    // The entry is marked but kept, with its original time, until a reply files it or expire fails
    // it.
    lookup.requested = true;
  }
  for (auto& [peer, request] : by_peer) {
    if (!request.type_ids.empty()) out.emplace_back(peer, std::move(request));
  }
  return out;
}

bool TypeLookupClient::handle_reply(const rtps::GuidPrefix& peer, xtypes::GetTypesReply reply,
                                    std::chrono::nanoseconds now, xtypes::TypeRegistry& registry) {
  bool added = false;
  std::vector<TypeIdentifier> referenced;
  for (auto& [id, object] : reply.types) {
    const auto hashed = xtypes::hashed_id_of(id);
    if (!hashed) continue;
    const auto lookup = pending_.find(*hashed);
    if (lookup == pending_.end() || lookup->second.peer != peer) continue;
    // The referenced hashes are collected before the object is moved into the registry.
    const auto more = xtypes::collect_referenced_hashes(object, xtypes::MAX_COLLECTED_HASHES);
    const auto outcome = registry.add_as(id, std::move(object));
    pending_.erase(lookup);
    if (outcome == xtypes::RegisterOutcome::Added || outcome == xtypes::RegisterOutcome::Known) {
      added = true;
      referenced.insert(referenced.end(), more.begin(), more.end());
    } else {
      failed_.emplace(std::pair{*hashed, peer}, now);  // a forged or unstorable object: do not ask it again
    }
  }
  want(peer, referenced, now, registry);
  return added;
}

bool TypeLookupClient::expire(std::chrono::nanoseconds now) {
  // Old failures are dropped first, and those recorded below carry `now`, so they survive this
  // call. A lookup wanted at 0 s fails at an expire of 5 s and may be asked again from 65 s.
  std::erase_if(failed_, [&](const auto& failure) { return now - failure.second >= FAILURE_MEMORY; });
  const auto expired = std::erase_if(pending_, [&](const auto& entry) {
    const auto& [hashed, lookup] = entry;
    if (now - lookup.since < LOOKUP_TIMEOUT) return false;
    failed_.emplace(std::pair{hashed, lookup.peer}, now);
    return true;
  });
  return expired > 0;
}

bool TypeLookupClient::forget_peer(const rtps::GuidPrefix& peer) {
  // Failures go with the peer, so a returning participant can be asked again at once; only dropped
  // lookups make the result true.
  std::erase_if(failed_, [&](const auto& failure) { return failure.first.second == peer; });
  return std::erase_if(pending_, [&](const auto& entry) { return entry.second.peer == peer; }) > 0;
}

bool TypeLookupClient::failed(const TypeIdentifier& id, const rtps::GuidPrefix& peer) const {
  const auto hashed = xtypes::hashed_id_of(id);
  return hashed && failed_.contains({*hashed, peer});
}

bool TypeLookupClient::pending(const TypeIdentifier& id) const {
  const auto hashed = xtypes::hashed_id_of(id);
  return hashed && pending_.contains(*hashed);
}

}  // namespace kelvane::discovery
