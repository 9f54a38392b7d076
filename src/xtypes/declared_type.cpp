/*
 * Builds the type information a type is announced with and files declared types in a TypeRegistry.
 * register_declared_type adds every dependency, then the minimal form, then the complete form, and
 * passes the two identifiers the registry returns to type_information_for. That function describes
 * each form through with_dependencies, which reads serialized sizes and transitive dependencies
 * back out of the same registry. is_keyed follows a minimal struct's chain of base types through
 * the registry, looking for key members.
 */
#include "xtypes/declared_type.hpp"

#include <limits>

namespace kelvane::xtypes {

namespace {

// Describes one form: its own size plus its transitive dependencies. A size the registry cannot
// give is announced as 0. With 300 dependencies, dependent_typeid_count is 300 but only the first
// 256 are listed.
TypeIdentifierWithDependencies with_dependencies(const TypeRegistry& registry, const TypeIdentifier& id) {
  TypeIdentifierWithDependencies out;
  out.typeid_with_size = {id, registry.serialized_size(id).value_or(0)};
  const auto dependencies = registry.transitive_dependencies(id, MAX_COLLECTED_HASHES);
  out.dependent_typeid_count = static_cast<std::int32_t>(
      std::min<std::size_t>(dependencies.size(), std::numeric_limits<std::int32_t>::max()));
  for (const auto& dependency : dependencies) {
    if (out.dependent_typeids.size() == MAX_ANNOUNCED_DEPENDENCIES) break;
    out.dependent_typeids.push_back({dependency, registry.serialized_size(dependency).value_or(0)});
  }
  return out;
}

}  // namespace

std::expected<TypeInformation, RegisterOutcome> register_declared_type(TypeRegistry& registry,
                                                                       const DeclaredType& type) {
  // The first failing add returns its error, and objects added before it are not removed here.
  for (const auto& dependency : type.dependencies) {
    if (auto added = registry.add(dependency); !added) return std::unexpected(added.error());
  }
  auto minimal = registry.add(type.minimal);
  if (!minimal) return std::unexpected(minimal.error());
  auto complete = registry.add(type.complete);
  if (!complete) return std::unexpected(complete.error());
  return type_information_for(registry, *minimal, *complete);
}

bool is_keyed(const TypeRegistry& registry, const TypeIdentifier& minimal) {
  TypeIdentifier current = minimal;
  // A chain of base types longer than the registry is a cycle.
  for (std::size_t depth = 0; depth <= registry.size(); ++depth) {
    const TypeObject* object = registry.find(current);
    const MinimalStructType* type = object != nullptr && object->minimal() != nullptr
                                        ? std::get_if<MinimalStructType>(&object->minimal()->value)
                                        : nullptr;
    // The walk ends with false at the first identifier that is not found or is not a minimal
    // structure, which also covers the end of the base chain.
    if (type == nullptr) return false;
    for (const auto& member : type->member_seq) {
      if ((member.common.member_flags & IS_KEY) != 0) return true;
    }
    current = type->base_type;
  }
  return false;
}

TypeInformation type_information_for(const TypeRegistry& registry, const TypeIdentifier& minimal,
                                     const TypeIdentifier& complete) {
  return TypeInformation{with_dependencies(registry, minimal), with_dependencies(registry, complete)};
}

}  // namespace kelvane::xtypes
