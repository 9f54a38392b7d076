#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "xtypes/type_hash.hpp"
#include "xtypes/type_identifier.hpp"
#include "xtypes/type_object.hpp"

namespace kelvane::xtypes {

// Bounds on the type objects a registry takes from peers, so that they cannot make it
// grow without limit: objects of both kinds together, and their serialized bytes. Our own
// types (add) do not count against them: peers cannot crowd them out.
inline constexpr std::size_t MAX_REGISTERED_TYPES = 4096;
inline constexpr std::size_t MAX_REGISTERED_BYTES = 8U << 20;
// Most hashes collected from one type object or reached from one type.
inline constexpr std::size_t MAX_COLLECTED_HASHES = 4096;

// Finds the minimal type object filed under a hash; none when there is none.
using MinimalTypes = std::function<const MinimalTypeObject*(const EquivalenceHash&)>;

enum class RegisterOutcome {
  Added,
  Known,         // already held
  HashMismatch,  // the object is not the one the identifier names
  Full,          // a bound above is reached
  Unencodable,
};

// Type objects filed under their equivalence hashes, minimal and complete apart. An
// object is filed only under the hash of its own serialized form.
class TypeRegistry {
 public:
  // Files one of our own objects under its hash and returns that identifier (of the
  // object's kind).
  std::expected<TypeIdentifier, RegisterOutcome> add(TypeObject object);
  // Files an object a peer sent under `id`: only if it is the one `id` names, and while
  // the objects learnt from peers stay within the bounds.
  RegisterOutcome add_as(const TypeIdentifier& id, TypeObject object);

  [[nodiscard]] const MinimalTypeObject* get_minimal(const EquivalenceHash& hash) const;
  // The object an EK_MINIMAL or EK_COMPLETE identifier names, or none.
  [[nodiscard]] const TypeObject* find(const TypeIdentifier& id) const;
  [[nodiscard]] bool contains(const TypeIdentifier& id) const { return find(id) != nullptr; }
  // Length of the object's serialized form.
  [[nodiscard]] std::optional<std::uint32_t> serialized_size(const TypeIdentifier& id) const;

  // The hashed identifiers the type refers to directly, each with its own equivalence
  // kind, distinct and in first-seen order; empty when the type is not held.
  [[nodiscard]] std::vector<TypeIdentifier> dependencies_of(const TypeIdentifier& id) const;
  // Every hashed identifier reachable from the type (not the type itself unless a cycle
  // leads back to it), depth first, at most `limit`. Unknown types end their branch.
  [[nodiscard]] std::vector<TypeIdentifier> transitive_dependencies(const TypeIdentifier& id,
                                                                    std::size_t limit) const;

  // This registry's minimal objects as a lookup; valid while the registry lives.
  [[nodiscard]] MinimalTypes minimal_types() const {
    return [this](const EquivalenceHash& hash) { return get_minimal(hash); };
  }

  [[nodiscard]] std::size_t size() const { return entries_.size(); }
  [[nodiscard]] std::size_t learnt() const { return learnt_; }

 private:
  struct Entry {
    TypeObject object;
    std::uint32_t serialized_size = 0;
  };
  std::map<HashedId, Entry> entries_;
  std::size_t learnt_ = 0;        // objects filed by add_as
  std::size_t learnt_bytes_ = 0;  // and their serialized bytes
};

// The hashed identifiers a type object refers to (alias: related type; structure: base
// type, then member types; union: discriminator, then member types; sequence and array:
// element; map: key, then element; others: none), looking into plain collections,
// distinct, in first-seen order; at most `limit`.
[[nodiscard]] std::vector<TypeIdentifier> collect_referenced_hashes(const TypeObject& object,
                                                                    std::size_t limit);

struct AliasResolutionError {
  enum class Kind { TooManySteps, MissingHash, Cycle };
  Kind kind = Kind::MissingHash;
  TypeIdentifier at;  // the hash that was missing, or where the chain stopped
};

// Follows minimal aliases to the type they finally stand for; a type that is no alias (a
// complete identifier among them) is returned as it is. Fails on a hash not found.
[[nodiscard]] std::expected<TypeIdentifier, AliasResolutionError> resolve_alias_chain(
    const TypeIdentifier& id, const MinimalTypes& types, std::size_t max_steps);

}  // namespace kelvane::xtypes
