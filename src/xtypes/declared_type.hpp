#pragma once

#include <expected>
#include <vector>

#include "xtypes/type_information.hpp"
#include "xtypes/type_object.hpp"
#include "xtypes/type_registry.hpp"

namespace kelvane::xtypes {

// A data type as an application declares it: the type in both forms and every type it
// refers to, in either form and in any order.
struct DeclaredType {
  TypeObject minimal;
  TypeObject complete;
  std::vector<TypeObject> dependencies;
};

// Most dependencies an announcement lists; dependent_typeid_count still counts them all.
inline constexpr std::size_t MAX_ANNOUNCED_DEPENDENCIES = 256;

// Files every object of the type and returns the type information announcing it.
[[nodiscard]] std::expected<TypeInformation, RegisterOutcome> register_declared_type(
    TypeRegistry& registry, const DeclaredType& type);

// Whether the (minimal) type is a structure with key members, its base types' included.
[[nodiscard]] bool is_keyed(const TypeRegistry& registry, const TypeIdentifier& minimal);

// The type information of the type `minimal` and `complete` name, as far as the
// registry holds it: serialized sizes and the dependencies of each form.
[[nodiscard]] TypeInformation type_information_for(const TypeRegistry& registry,
                                                   const TypeIdentifier& minimal,
                                                   const TypeIdentifier& complete);

}  // namespace kelvane::xtypes
