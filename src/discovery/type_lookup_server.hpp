#pragma once

// Answers type-lookup requests from a type registry. Requests cost us what their
// replies cost, so a request names at most MAX_TYPE_IDS_PER_REQUEST distinct types
// (further ones are left unanswered) and a reply carries at most
// REPLY_BYTES_PER_REQUEST_BYTE bytes of types for each byte of its request, and never
// more than MAX_REPLY_BYTES: whatever a peer sends, we send back at most that multiple.

#include <cstddef>
#include <cstdint>

#include "xtypes/type_lookup_messages.hpp"
#include "xtypes/type_registry.hpp"

namespace kelvane::discovery {

inline constexpr std::size_t MAX_TYPE_IDS_PER_REQUEST = 64;
inline constexpr std::size_t REPLY_BYTES_PER_REQUEST_BYTE = 128;
inline constexpr std::size_t MAX_REPLY_BYTES = 128 * 1024;
// Entries of one dependencies reply; the continuation point names where the next starts.
inline constexpr std::size_t TYPE_DEPENDENCIES_PAGE = 100;

// The type objects named by the request's hashed identifiers that the registry holds,
// each under the identifier asked for, in request order without repeats, while they fit
// into `byte_budget`. Other identifiers are left out.
[[nodiscard]] xtypes::GetTypesReply answer_get_types(const xtypes::GetTypesRequest& request,
                                                     const xtypes::TypeRegistry& registry,
                                                     std::size_t byte_budget);

// The types the requested ones depend on (directly and indirectly), each with its own
// equivalence kind and its serialized size, sorted by kind and hash, one page from the
// offset the continuation point names (8 bytes little-endian; anything else starts at 0).
// A following page is named by the reply's continuation point, empty on the last page.
[[nodiscard]] xtypes::GetTypeDependenciesReply answer_get_type_dependencies(
    const xtypes::GetTypeDependenciesRequest& request, const xtypes::TypeRegistry& registry,
    std::size_t byte_budget);

// The reply to a decoded request, within the budget its serialized size allows.
[[nodiscard]] xtypes::TypeLookupReply answer(const xtypes::TypeLookupRequest& request,
                                             std::size_t request_size, const xtypes::TypeRegistry& registry);

}  // namespace kelvane::discovery
