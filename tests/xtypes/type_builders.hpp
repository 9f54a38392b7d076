/*
 * Builders that turn short argument lists into the minimal TypeIdentifier and TypeObject values
 * the xtypes tests compare, so a case can write a struct, enum, union, alias or sequence in one
 * expression. Member and literal names are stored only as name hashes, and the checks compare only
 * those hashes.
 */
#pragma once

// Small builders of type objects for the tests.

#include <initializer_list>
#include <string>
#include <vector>

#include "xtypes/type_hash.hpp"
#include "xtypes/type_object.hpp"

namespace kelvane::test {

using namespace kelvane::xtypes;

inline TypeIdentifier primitive(PrimitiveKind kind) { return TypeIdentifier{Primitive{kind}}; }
inline TypeIdentifier int32() { return primitive(PrimitiveKind::Int32); }
inline TypeIdentifier minimal_id(const EquivalenceHash& hash) {
  return TypeIdentifier{EquivalenceMinimal{hash}};
}
// The sequence header is of minimal kind with no flags, and the bound must fit in one byte.
inline TypeIdentifier sequence_of(TypeIdentifier element, std::uint8_t bound = 0) {
  return TypeIdentifier{PlainSequenceSmall{{EK_MINIMAL, 0}, bound, ChildIdentifier(std::move(element))}};
}

// A hash made up for tests: every byte `first`.
inline EquivalenceHash made_up_hash(std::uint8_t first) {
  EquivalenceHash hash;
  hash.bytes.fill(first);
  return hash;
}

// id, flags and type form the common part of the member, and the name survives only as its hash.
inline MinimalStructMember member(std::uint32_t id, std::string_view name, TypeIdentifier type,
                                  std::uint16_t flags = 0) {
  return MinimalStructMember{{id, flags, std::move(type)}, {name_hash(name)}};
}

// Without a base argument the base slot holds TkNone.
inline TypeObject minimal_struct(std::uint16_t flags, std::vector<MinimalStructMember> members,
                                 TypeIdentifier base = TypeIdentifier{TkNone{}}) {
  return TypeObject{MinimalTypeObject{MinimalStructType{flags, std::move(base), std::move(members)}}};
}

inline TypeObject minimal_alias(TypeIdentifier related) {
  return TypeObject{MinimalTypeObject{MinimalAliasType{0, {0, std::move(related)}}}};
}

inline TypeObject minimal_enum(std::uint16_t flags,
                               std::initializer_list<std::pair<std::int32_t, const char*>> literals) {
  MinimalEnumeratedType e{flags, 32, {}};
  for (const auto& [value, name] : literals) e.literal_seq.push_back({{value, 0}, {name_hash(name)}});
  return TypeObject{MinimalTypeObject{std::move(e)}};
}

inline TypeObject minimal_union(
    std::uint16_t flags,
    std::initializer_list<std::tuple<std::uint32_t, std::vector<std::int32_t>, TypeIdentifier>> cases) {
  // Every union is discriminated by an int32. Each case is named "m" followed by its id, so cases
  // with equal ids also have equal name hashes.
  MinimalUnionType u{flags, {0, int32()}, {}};
  for (const auto& [id, labels, type] : cases)
    u.member_seq.push_back({{id, 0, type, labels}, {name_hash("m" + std::to_string(id))}});
  return TypeObject{MinimalTypeObject{std::move(u)}};
}

}  // namespace kelvane::test
