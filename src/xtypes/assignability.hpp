#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "xtypes/type_identifier.hpp"
#include "xtypes/type_registry.hpp"

namespace kelvane::xtypes {

// The DDS type-consistency policy; the default is what endpoint matching uses.
struct TypeConsistencyEnforcementQosPolicy {
  enum class Kind { DISALLOW_TYPE_COERCION, ALLOW_TYPE_COERCION };
  Kind kind = Kind::ALLOW_TYPE_COERCION;
  bool ignore_sequence_bounds = true;
  bool ignore_string_bounds = true;
  bool ignore_member_names = false;
  bool prevent_type_widening = false;
  bool force_type_validation = false;
};

struct AssignabilityOptions {
  std::size_t max_alias_steps = 64;
  bool allow_coercion = true;  // false: only the very same type is assignable
  bool ignore_sequence_bounds = true;
  bool ignore_string_bounds = true;
  bool ignore_member_names = false;
};

// Deepest nesting of types (members, elements, base types) a check follows.
inline constexpr std::size_t MAX_ASSIGNABILITY_DEPTH = 64;

struct Assignability {
  enum class Verdict {
    Assignable,
    NotAssignable,
    // A type the check needs is not in the registry: ask for `missing` and check again.
    Unresolved,
  };
  Verdict verdict = Verdict::Assignable;
  std::string_view reason;              // why not, when NotAssignable
  std::vector<TypeIdentifier> missing;  // when Unresolved

  [[nodiscard]] bool assignable() const { return verdict == Verdict::Assignable; }
};

// Whether data of the writer's type can be read as the reader's type. Identical
// identifiers are assignable as they are; hash-named types are compared through their
// minimal type objects; mutually recursive types are taken as assignable where the check
// meets a pair it is already comparing.
[[nodiscard]] Assignability is_assignable(const TypeIdentifier& writer, const TypeIdentifier& reader,
                                          const TypeRegistry& registry, const AssignabilityOptions& options);
// The same over any set of minimal type objects, filed under any hashes.
[[nodiscard]] Assignability is_assignable(const TypeIdentifier& writer, const TypeIdentifier& reader,
                                          const MinimalTypes& types, const AssignabilityOptions& options);

class TypeMatcher {
 public:
  [[nodiscard]] static AssignabilityOptions options_for(const TypeConsistencyEnforcementQosPolicy& policy);
  [[nodiscard]] static Assignability match_types(const TypeConsistencyEnforcementQosPolicy& policy,
                                                 const TypeIdentifier& writer, const TypeIdentifier& reader,
                                                 const TypeRegistry& registry);
};

}  // namespace kelvane::xtypes
