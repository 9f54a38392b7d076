/*
 * Answers both kinds of type-lookup call. requested() reduces a request to its distinct hashed
 * ids. answer_get_types returns the held objects that fit the byte budget, and
 * answer_get_type_dependencies pages through the dependency set by numeric offset. answer derives
 * the budget from the request's size, then dispatches.
 */
#include "discovery/type_lookup_server.hpp"

#include <algorithm>
#include <set>
#include <utility>

#include "cdr/byte_order.hpp"

namespace kelvane::discovery {

namespace {

using xtypes::HashedId;
using xtypes::TypeIdentifier;

// Serialized bytes of a reply entry besides its type object: the identifier, padding,
// the object's DHEADER and kind byte, the entry's share of the list.
constexpr std::size_t kEntryOverhead = 32;
constexpr std::size_t kContinuationPointSize = 8;

// The distinct hashed identifiers of a request, in order, at most MAX_TYPE_IDS_PER_REQUEST.
std::vector<HashedId> requested(const std::vector<TypeIdentifier>& ids) {
  std::vector<HashedId> out;
  std::set<HashedId> seen;
  for (const auto& id : ids) {
    // The cap counts distinct hashed ids only; duplicates and unhashed ids are skipped without
    // using it up.
    if (out.size() == MAX_TYPE_IDS_PER_REQUEST) break;
    auto hashed = xtypes::hashed_id_of(id);
    if (hashed && seen.insert(*hashed).second) out.push_back(*hashed);
  }
  return out;
}

std::uint64_t offset_of(const std::vector<std::uint8_t>& point) {
  // A shorter continuation point restarts at 0; a longer one is read from its first 8 bytes.
  if (point.size() < kContinuationPointSize) return 0;
  return cdr::load_u64(point.data(), true);
}

}  // namespace

xtypes::GetTypesReply answer_get_types(const xtypes::GetTypesRequest& request,
                                       const xtypes::TypeRegistry& registry, std::size_t byte_budget) {
  xtypes::GetTypesReply reply;
  std::size_t spent = 0;
  for (const HashedId& hashed : requested(request.type_ids)) {
    const TypeIdentifier id = xtypes::identifier_of(hashed);
    const xtypes::TypeObject* object = registry.find(id);
    if (object == nullptr) continue;
    const std::size_t cost = kEntryOverhead + *registry.serialized_size(id);
    // An entry that does not fit is skipped without ending the loop. With a budget of 1000,
    // objects of 600, 500 and 200 bytes cost 632, 532 and 232, so the first and third go in (864
    // spent). spent never exceeds the budget, so the subtraction cannot wrap.
    if (cost > byte_budget - spent) continue;
    spent += cost;
    reply.types.push_back({id, *object});
  }
  return reply;
}

xtypes::GetTypeDependenciesReply answer_get_type_dependencies(
    const xtypes::GetTypeDependenciesRequest& request, const xtypes::TypeRegistry& registry,
    std::size_t byte_budget) {
  std::set<HashedId> dependencies;
  for (const HashedId& hashed : requested(request.type_ids)) {
    for (const auto& id :
         registry.transitive_dependencies(xtypes::identifier_of(hashed), xtypes::MAX_COLLECTED_HASHES)) {
      dependencies.insert(*xtypes::hashed_id_of(id));
    }
  }
  xtypes::GetTypeDependenciesReply reply;
  const std::uint64_t offset = offset_of(request.continuation_point);
  // The offset indexes this sorted set as rebuilt for each request. Past its end the reply is
  // empty and has no continuation point.
  if (offset >= dependencies.size()) return reply;
  auto it = std::next(dependencies.begin(), static_cast<std::ptrdiff_t>(offset));
  std::size_t spent = 0;
  std::uint64_t end = offset;
  // A page ends after TYPE_DEPENDENCIES_PAGE entries or when the budget runs out. 250 dependencies
  // from offset 0 give 0–99 (point 100), 100–199 (point 200), then 200–249 with no point. Each
  // entry is charged only kEntryOverhead; the sizes it lists are not spent.
  for (; it != dependencies.end() && end - offset < TYPE_DEPENDENCIES_PAGE; ++it, ++end) {
    if (kEntryOverhead > byte_budget - spent) break;
    spent += kEntryOverhead;
    const TypeIdentifier id = xtypes::identifier_of(*it);
    reply.dependent_typeids.push_back({id, registry.serialized_size(id).value_or(0)});
  }
  if (it != dependencies.end()) {
    reply.continuation_point.resize(kContinuationPointSize);
    cdr::store_u64(reply.continuation_point.data(), end, true);
  }
  return reply;
}

xtypes::TypeLookupReply answer(const xtypes::TypeLookupRequest& request, std::size_t request_size,
                               const xtypes::TypeRegistry& registry) {
  // Dividing before multiplying keeps a huge request_size from overflowing. A 200-byte request
  // gets 25600 bytes, and any request from 1024 bytes up gets MAX_REPLY_BYTES.
  const std::size_t budget =
      std::min(request_size, MAX_REPLY_BYTES / REPLY_BYTES_PER_REQUEST_BYTE) * REPLY_BYTES_PER_REQUEST_BYTE;
  xtypes::TypeLookupReply reply;
  reply.related_request_id = request.request_id;
  if (const auto* get_types = std::get_if<xtypes::GetTypesRequest>(&request.call)) {
    reply.result = answer_get_types(*get_types, registry, budget);
  } else {
    reply.result = answer_get_type_dependencies(std::get<xtypes::GetTypeDependenciesRequest>(request.call),
                                                registry, budget);
  }
  return reply;
}

}  // namespace kelvane::discovery
