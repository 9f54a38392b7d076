/*
 * Tests whether data of a writer type can be read as a reader type built from minimal type
 * objects. Each table case registers both types in one TypeRegistry and calls is_assignable on
 * their identifiers. The result holds a verdict (assignable, not assignable, or unresolved when a
 * referenced hash is unknown), a reason string, and the identifiers that could not be found. The
 * table fixes the exact reason text for each refusal. Later tests cover policy options through
 * TypeMatcher::match_types, types reached only by hash, shared substructures, and cyclic
 * references through which the check must still finish.
 */
#include "xtypes/assignability.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "xtypes/type_builders.hpp"

namespace kelvane::xtypes {
namespace {

using Verdict = Assignability::Verdict;
using test::int32;
using test::member;
using test::minimal_struct;

TypeIdentifier primitive(PrimitiveKind kind) { return test::primitive(kind); }

struct Case {
  std::string name;
  TypeObject writer;
  TypeObject reader;
  std::string_view reason;  // empty: assignable
};

// Nested types are registered first through id, so members that refer to them by hash resolve when
// the outer types are checked. id dereferences add's result and so relies on each registration
// succeeding.
std::vector<Case> cases(TypeRegistry& registry) {
  const auto id = [&](const TypeObject& object) { return *registry.add(object); };
  const auto point = id(minimal_struct(IS_FINAL, {member(0, "x", int32()), member(1, "y", int32())}));
  const auto color = id(test::minimal_enum(IS_FINAL, {{0, "RED"}, {1, "GREEN"}}));
  const auto base = id(minimal_struct(IS_FINAL, {member(0, "id", int32())}));
  const TypeIdentifier none{TkNone{}};
  // The rules the table pins down are these. Appendable structs accept an extra or a missing
  // member, but final ones need equal counts. Extensibility, member names, key flags and primitive
  // kinds must agree. Mutable structs pair members by id, need their names to agree, and need at
  // least one member in common. A base's members count first. String bounds are ignored by
  // default. Arrays need equal bounds whether small or large. Every writer enum literal must exist
  // in the reader. Appendable unions allow extra reader cases. Aliases are looked through.
  return {
      {"appendable with a member more", minimal_struct(IS_APPENDABLE, {member(0, "x", int32())}),
       minimal_struct(IS_APPENDABLE, {member(0, "x", int32()), member(1, "y", int32())}), ""},
      {"appendable with a member less",
       minimal_struct(IS_APPENDABLE, {member(0, "x", int32()), member(1, "y", int32())}),
       minimal_struct(IS_APPENDABLE, {member(0, "x", int32())}), ""},
      {"final with a member more", minimal_struct(IS_FINAL, {member(0, "x", int32())}),
       minimal_struct(IS_FINAL, {member(0, "x", int32()), member(1, "y", int32())}),
       "final struct member count mismatch"},
      {"extensibilities differ", minimal_struct(IS_FINAL, {member(0, "x", int32())}),
       minimal_struct(IS_APPENDABLE, {member(0, "x", int32())}), "extensibility mismatch"},
      {"member renamed", minimal_struct(IS_APPENDABLE, {member(0, "x", int32())}),
       minimal_struct(IS_APPENDABLE, {member(0, "w", int32())}), "appendable: member name-hash differs"},
      {"primitives relate only to the same kind", minimal_struct(IS_FINAL, {member(0, "x", int32())}),
       minimal_struct(IS_FINAL, {member(0, "x", primitive(PrimitiveKind::Int64))}), "primitive kinds differ"},
      {"nested structure by hash", minimal_struct(IS_FINAL, {member(0, "p", point)}),
       minimal_struct(IS_FINAL, {member(0, "p", point)}), ""},
      {"structure against enumeration", minimal_struct(IS_FINAL, {member(0, "p", point)}),
       minimal_struct(IS_FINAL, {member(0, "p", color)}), "type kinds do not match"},
      {"mutable by member id, missing members taken as defaults",
       minimal_struct(IS_MUTABLE, {member(0, "k", int32(), IS_KEY), member(1, "a", int32())}),
       minimal_struct(IS_MUTABLE, {member(0, "k", int32(), IS_KEY), member(5, "b", int32())}), ""},
      {"mutable member of another name under the same id",
       minimal_struct(IS_MUTABLE, {member(0, "k", int32()), member(1, "a", int32())}),
       minimal_struct(IS_MUTABLE, {member(0, "k", int32()), member(1, "b", int32())}),
       "mutable: member name-hash differs despite id match"},
      {"mutable member under another id", minimal_struct(IS_MUTABLE, {member(1, "a", int32())}),
       minimal_struct(IS_MUTABLE, {member(2, "a", int32())}),
       "mutable: member id differs despite name match"},
      {"keys differ",
       minimal_struct(IS_APPENDABLE, {member(0, "x", int32(), IS_KEY), member(1, "y", int32())}),
       minimal_struct(IS_APPENDABLE, {member(0, "x", int32()), member(1, "y", int32())}),
       "key members differ"},
      {"a base type counts: its members come first",
       minimal_struct(IS_FINAL, {member(1, "name", TypeIdentifier{String8Small{0}})}, base),
       minimal_struct(IS_FINAL,
                      {member(0, "id", int32()), member(1, "name", TypeIdentifier{String8Small{0}})}),
       ""},
      {"a derived type is not its base", minimal_struct(IS_FINAL, {member(1, "n", int32())}, base),
       minimal_struct(IS_FINAL, {member(0, "id", int32())}), "final struct member count mismatch"},
      {"string bounds are ignored",
       minimal_struct(IS_FINAL, {member(0, "s", TypeIdentifier{String8Small{20}})}),
       minimal_struct(IS_FINAL, {member(0, "s", TypeIdentifier{String8Large{10}})}), ""},
      {"sequences of assignable elements",
       minimal_struct(IS_FINAL, {member(0, "s", test::sequence_of(point, 5))}),
       minimal_struct(IS_FINAL, {member(0, "s", test::sequence_of(point, 2))}), ""},
      {"arrays of other dimensions",
       minimal_struct(IS_FINAL, {member(0, "a",
                                        TypeIdentifier{PlainArraySmall{
                                            {EK_MINIMAL, 0}, {3, 4}, ChildIdentifier(int32())}})}),
       minimal_struct(IS_FINAL, {member(0, "a",
                                        TypeIdentifier{PlainArrayLarge{
                                            {EK_MINIMAL, 0}, {3, 5}, ChildIdentifier(int32())}})}),
       "array bounds differ"},
      {"arrays small and large of one shape",
       minimal_struct(IS_FINAL, {member(0, "a",
                                        TypeIdentifier{PlainArraySmall{
                                            {EK_MINIMAL, 0}, {3, 4}, ChildIdentifier(int32())}})}),
       minimal_struct(IS_FINAL, {member(0, "a",
                                        TypeIdentifier{PlainArrayLarge{
                                            {EK_MINIMAL, 0}, {3, 4}, ChildIdentifier(int32())}})}),
       ""},
      {"maps compare keys first",
       minimal_struct(
           IS_FINAL,
           {member(0, "m",
                   TypeIdentifier{PlainMapSmall{
                       {EK_MINIMAL, 0}, 0, ChildIdentifier(int32()), 0, ChildIdentifier(int32())}})}),
       minimal_struct(IS_FINAL, {member(0, "m",
                                        TypeIdentifier{PlainMapSmall{
                                            {EK_MINIMAL, 0},
                                            0,
                                            ChildIdentifier(TypeIdentifier{String8Small{0}}),
                                            0,
                                            ChildIdentifier(primitive(PrimitiveKind::Int64))}})}),
       "primitive kinds differ"},
      {"final enumeration with a literal more", test::minimal_enum(IS_FINAL, {{0, "A"}}),
       test::minimal_enum(IS_FINAL, {{0, "A"}, {1, "B"}}), "enum writer literal unknown in reader"},
      {"appendable enumeration with a literal more in the reader",
       test::minimal_enum(IS_APPENDABLE, {{0, "A"}}), test::minimal_enum(IS_APPENDABLE, {{0, "A"}, {1, "B"}}),
       ""},
      {"appendable enumeration with a literal more in the writer",
       test::minimal_enum(IS_APPENDABLE, {{0, "A"}, {1, "B"}}), test::minimal_enum(IS_APPENDABLE, {{0, "A"}}),
       "enum writer literal unknown in reader"},
      {"final union with a case more", test::minimal_union(IS_FINAL, {{1, {1}, int32()}}),
       test::minimal_union(IS_FINAL, {{1, {1}, int32()}, {2, {2}, int32()}}), "union members differ"},
      {"appendable union with a case more", test::minimal_union(IS_APPENDABLE, {{1, {1}, int32()}}),
       test::minimal_union(IS_APPENDABLE, {{1, {1}, int32()}, {2, {2}, int32()}}), ""},
      {"union case of another type", test::minimal_union(IS_APPENDABLE, {{1, {1}, int32()}}),
       test::minimal_union(IS_APPENDABLE, {{1, {1}, primitive(PrimitiveKind::Float64)}}),
       "primitive kinds differ"},
      {"through an alias", minimal_struct(IS_FINAL, {member(0, "x", id(test::minimal_alias(int32())))}),
       minimal_struct(IS_FINAL, {member(0, "x", int32())}), ""},
      {"no member at all in common", minimal_struct(IS_MUTABLE, {member(1, "a", int32())}),
       minimal_struct(IS_MUTABLE, {member(2, "b", int32())}), "no member in common"},
      {"plain none", minimal_struct(IS_FINAL, {member(0, "x", none)}),
       minimal_struct(IS_FINAL, {member(0, "x", int32())}), "kinds do not match"},
  };
}

TEST(AssignabilityTest, TypesAreAssignableAsTheStandardAndCycloneDecide) {
  TypeRegistry registry;
  // The shared registry already holds the nested types that cases registered, so member references
  // by hash resolve here.
  for (const Case& c : cases(registry)) {
    SCOPED_TRACE(c.name);
    const auto writer = registry.add(c.writer);
    const auto reader = registry.add(c.reader);
    ASSERT_TRUE(writer && reader);
    const auto result = is_assignable(*writer, *reader, registry, {});
    // An empty reason means the pair must be assignable. Otherwise both the verdict and the exact
    // reason must match, and the reason is printed when the verdict is wrong.
    EXPECT_EQ(result.verdict, c.reason.empty() ? Verdict::Assignable : Verdict::NotAssignable)
        << result.reason;
    EXPECT_EQ(result.reason, c.reason);
  }
}

// An identifier is assignable to itself even when the registry holds no object for it.
TEST(AssignabilityTest, IdenticalIdentifiersNeedNoTypeObjects) {
  TypeRegistry empty;
  const auto id = test::minimal_id(test::made_up_hash(1));
  EXPECT_TRUE(is_assignable(id, id, empty, {}).assignable());
}

// The writer is registered, but one of its member types is not. The check reports Unresolved and
// lists that identifier in missing rather than refusing the pair. An unregistered top-level writer
// is likewise Unresolved.
TEST(AssignabilityTest, AnUnknownHashLeavesTheCheckUnresolved) {
  TypeRegistry registry;
  const auto unknown = test::minimal_id(test::made_up_hash(1));
  const auto known = *registry.add(minimal_struct(IS_FINAL, {member(0, "x", unknown)}));
  const auto other = *registry.add(minimal_struct(IS_FINAL, {member(0, "x", int32())}));
  const auto result = is_assignable(known, other, registry, {});
  EXPECT_EQ(result.verdict, Verdict::Unresolved);
  EXPECT_EQ(result.missing, std::vector<TypeIdentifier>{unknown});
  EXPECT_EQ(is_assignable(test::minimal_id(test::made_up_hash(2)), other, registry, {}).verdict,
            Verdict::Unresolved);
}

// The default policy ignores string bounds, so a writer bound of 20 fits a reader bound of 10.
// Once bounds are checked, only the larger-into-smaller direction fails. ignore_member_names lets
// the renamed member through. DISALLOW_TYPE_COERCION refuses that pair again while still accepting
// a type against itself.
TEST(AssignabilityTest, PolicyOptionsApply) {
  TypeRegistry registry;
  const auto long_string =
      *registry.add(minimal_struct(IS_FINAL, {member(0, "s", TypeIdentifier{String8Small{20}})}));
  const auto short_string =
      *registry.add(minimal_struct(IS_FINAL, {member(0, "s", TypeIdentifier{String8Small{10}})}));
  const auto renamed =
      *registry.add(minimal_struct(IS_FINAL, {member(0, "t", TypeIdentifier{String8Small{20}})}));
  TypeConsistencyEnforcementQosPolicy policy;
  EXPECT_TRUE(TypeMatcher::match_types(policy, long_string, short_string, registry).assignable());
  policy.ignore_string_bounds = false;
  EXPECT_EQ(TypeMatcher::match_types(policy, long_string, short_string, registry).reason,
            "writer string8 bound exceeds reader bound");
  EXPECT_TRUE(TypeMatcher::match_types(policy, short_string, long_string, registry).assignable());
  EXPECT_EQ(TypeMatcher::match_types(policy, long_string, renamed, registry).reason,
            "final struct member name-hash differs");
  policy.ignore_member_names = true;
  EXPECT_TRUE(TypeMatcher::match_types(policy, long_string, renamed, registry).assignable());
  policy.kind = TypeConsistencyEnforcementQosPolicy::Kind::DISALLOW_TYPE_COERCION;
  EXPECT_EQ(TypeMatcher::match_types(policy, long_string, renamed, registry).verdict, Verdict::NotAssignable);
  EXPECT_TRUE(TypeMatcher::match_types(policy, long_string, long_string, registry).assignable());
}

// Types whose parts share parts: chains of 40 structures, each holding the next twice,
// alike but for their last link. A check visiting every path through them would take 2^40
// steps.
TEST(AssignabilityTest, SharedPartsAreComparedOnce) {
  TypeRegistry registry;
  // Registers the innermost struct from last, then wraps it 40 times, each level holding the
  // previous identifier as both members a and b, and returns the outermost identifier.
  const auto chain = [&](std::vector<MinimalStructMember> last) {
    auto id = *registry.add(minimal_struct(IS_APPENDABLE, std::move(last)));
    for (int level = 0; level < 40; ++level)
      id = *registry.add(minimal_struct(IS_APPENDABLE, {member(0, "a", id), member(1, "b", id)}));
    return id;
  };
  const auto writer = chain({member(0, "x", int32())});
  // The reader's last link has one more member, which appendable structs allow. In the second call
  // the renamed member at the bottom must still be reached through all 40 levels, and its reason
  // is reported.
  EXPECT_TRUE(is_assignable(writer, chain({member(0, "x", int32()), member(1, "y", int32())}), registry, {})
                  .assignable());
  EXPECT_EQ(is_assignable(writer, chain({member(0, "z", int32())}), registry, {}).reason,
            "appendable: member name-hash differs");
}

// Objects filed under hashes that are not their own can refer to each other in circles;
// a check through them ends.
TEST(AssignabilityTest, ChecksThroughCyclesEnd) {
  // Objects are served from this map through a MinimalTypes lookup instead of a registry, so any
  // hash can be attached to any object, including objects that refer back to themselves. An
  // unknown hash yields nullptr.
  std::map<EquivalenceHash, MinimalTypeObject> objects;
  const MinimalTypes types = [&](const EquivalenceHash& hash) -> const MinimalTypeObject* {
    const auto it = objects.find(hash);
    return it == objects.end() ? nullptr : &it->second;
  };
  const auto a = test::minimal_id(test::made_up_hash(1));
  const auto b = test::minimal_id(test::made_up_hash(2));
  const auto c = test::minimal_id(test::made_up_hash(3));
  // A tree node a (children: a sequence of a) and its twin b; c is a node of other names.
  objects[test::made_up_hash(1)] =
      *minimal_struct(IS_FINAL, {member(0, "kids", test::sequence_of(a))}).minimal();
  objects[test::made_up_hash(2)] =
      *minimal_struct(IS_FINAL, {member(0, "kids", test::sequence_of(b))}).minimal();
  objects[test::made_up_hash(3)] =
      *minimal_struct(IS_FINAL, {member(0, "next", test::sequence_of(a))}).minimal();
  // a and b have the same shape and each refers to itself, so the check has to accept them without
  // recursing forever. c differs only in its member name.
  EXPECT_TRUE(is_assignable(a, b, types, {}).assignable());
  EXPECT_EQ(is_assignable(a, c, types, {}).reason, "final struct member name-hash differs");
  // A structure that is its own base.
  objects[test::made_up_hash(4)] =
      *minimal_struct(IS_FINAL, {}, test::minimal_id(test::made_up_hash(4))).minimal();
  objects[test::made_up_hash(5)] = *minimal_struct(IS_FINAL, {}).minimal();
  // A struct naming itself as its base ends with the depth-limit reason instead of looping.
  EXPECT_EQ(is_assignable(test::minimal_id(test::made_up_hash(4)), test::minimal_id(test::made_up_hash(5)),
                          types, {})
                .reason,
            "type nesting too deep");
}

}  // namespace
}  // namespace kelvane::xtypes
