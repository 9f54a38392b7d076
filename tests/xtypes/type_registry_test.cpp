/*
 * Checks TypeRegistry, which files type objects under the identifiers hashed from them. add
 * computes that identifier itself. add_as takes the identifier a peer announced and refuses the
 * object on a hash or kind mismatch or once the learnt count or byte limit is reached. The
 * registry also lists each type's direct and transitive dependencies. resolve_alias_chain follows
 * aliases through any MinimalTypes lookup function and reports cycles, missing hashes and overlong
 * chains.
 */
#include "xtypes/type_registry.hpp"

#include <gtest/gtest.h>

#include <map>

#include "xtypes/type_builders.hpp"

namespace kelvane::xtypes {
namespace {

TEST(TypeRegistryTest, FilesObjectsOnlyUnderTheirOwnHash) {
  TypeRegistry registry;
  const auto object = test::minimal_struct(IS_FINAL, {test::member(0, "x", test::int32())});
  const auto id = *hashed_identifier(object);
  // An identifier of the right kind but a different hash is refused.
  EXPECT_EQ(registry.add_as(test::minimal_id(test::made_up_hash(1)), object), RegisterOutcome::HashMismatch);
  EXPECT_EQ(registry.add_as(TypeIdentifier{EquivalenceComplete{hashed_id_of(id)->hash}}, object),
            RegisterOutcome::HashMismatch);  // the right hash, the wrong kind
  EXPECT_FALSE(registry.contains(id));
  // Adding the same object again through add yields the same identifier and leaves size at 1, so
  // duplicates are not stored twice.
  EXPECT_EQ(registry.add_as(id, object), RegisterOutcome::Added);
  EXPECT_EQ(registry.add(object), id);
  EXPECT_EQ(registry.size(), 1u);
  EXPECT_EQ(registry.serialized_size(id), object.to_bytes_le()->size());
  ASSERT_NE(registry.get_minimal(hashed_id_of(id)->hash), nullptr);
  EXPECT_EQ(*registry.find(id), object);
}

TEST(TypeRegistryTest, TakesFromPeersAtMostItsBoundsWhileOurOwnTypesAlwaysFit) {
  TypeRegistry registry;
  const auto learn = [&](const TypeObject& object) {
    return registry.add_as(*hashed_identifier(object), object);
  };
  // String8Large with bound i makes each alias distinct, so every one hashes differently and takes
  // its own place up to MAX_REGISTERED_TYPES.
  for (std::size_t i = 0; i < MAX_REGISTERED_TYPES; ++i)
    ASSERT_EQ(learn(test::minimal_alias(TypeIdentifier{String8Large{static_cast<std::uint32_t>(i)}})),
              RegisterOutcome::Added);
  EXPECT_EQ(learn(test::minimal_alias(test::int32())), RegisterOutcome::Full);
  // add has no learnt-count limit here. learnt() stays at the cap, because only add_as entries are
  // counted.
  EXPECT_TRUE(registry.add(test::minimal_alias(test::int32())).has_value());
  EXPECT_EQ(registry.learnt(), MAX_REGISTERED_TYPES);

  TypeRegistry bytes;
  CompleteStructType huge;
  // A name alone of MAX_REGISTERED_BYTES characters pushes the serialized object over the byte
  // limit. Nothing is kept, so size stays 0.
  huge.detail.type_name = std::string(MAX_REGISTERED_BYTES, 'x');
  const TypeObject object{CompleteTypeObject{huge}};
  EXPECT_EQ(bytes.add_as(*hashed_identifier(object), object), RegisterOutcome::Full);
  EXPECT_EQ(bytes.size(), 0u);
}

TEST(TypeRegistryTest, DependenciesKeepTheirKindAndOrder) {
  TypeRegistry registry;
  const auto inner = *registry.add(test::minimal_struct(IS_FINAL, {test::member(0, "x", test::int32())}));
  const auto alias = *registry.add(test::minimal_alias(inner));
  const TypeIdentifier complete_ref{EquivalenceComplete{test::made_up_hash(9)}};
  const auto outer = *registry.add(test::minimal_struct(
      IS_FINAL, {test::member(0, "a", test::sequence_of(alias)), test::member(1, "b", inner),
                 test::member(2, "c", complete_ref), test::member(3, "d", alias)}));
  // The sequence member contributes its element alias. Later mentions of alias are not repeated,
  // so the list keeps first-seen order without duplicates.
  EXPECT_EQ(registry.dependencies_of(outer), (std::vector<TypeIdentifier>{alias, inner, complete_ref}));
  // Depth first; a type not held ends its branch.
  EXPECT_EQ(registry.transitive_dependencies(outer, 10),
            (std::vector<TypeIdentifier>{alias, inner, complete_ref}));
  // A limit of 1 stops the walk after the first dependency found.
  EXPECT_EQ(registry.transitive_dependencies(outer, 1), (std::vector<TypeIdentifier>{alias}));
  // An identifier that is not held has no dependencies and gives an empty list, not an error.
  EXPECT_TRUE(registry.dependencies_of(test::minimal_id(test::made_up_hash(3))).empty());
}

TEST(TypeRegistryTest, AliasChainsResolveOrFailClearly) {
  std::map<EquivalenceHash, MinimalTypeObject> objects;
  // Files each object under a chosen made-up hash instead of its real one, so the tests control
  // which identifiers point where.
  const auto file = [&](std::uint8_t at, const TypeObject& object) {
    objects[test::made_up_hash(at)] = *object.minimal();
    return test::minimal_id(test::made_up_hash(at));
  };
  const MinimalTypes types = [&](const EquivalenceHash& hash) -> const MinimalTypeObject* {
    const auto it = objects.find(hash);
    return it == objects.end() ? nullptr : &it->second;
  };
  const auto structure = file(1, test::minimal_struct(IS_FINAL, {}));
  const auto to_struct = file(2, test::minimal_alias(structure));
  const auto chain = file(3, test::minimal_alias(to_struct));
  const auto self = file(4, test::minimal_alias(test::minimal_id(test::made_up_hash(4))));
  const auto dangling = file(5, test::minimal_alias(test::minimal_id(test::made_up_hash(6))));
  const auto to_primitive = file(7, test::minimal_alias(test::int32()));

  // Chain 3 leads to 2, and 2 leads to structure 1. An identifier that is not an alias, such as
  // int32, is returned unchanged.
  EXPECT_EQ(resolve_alias_chain(chain, types, 64), structure);
  EXPECT_EQ(resolve_alias_chain(to_primitive, types, 64), test::int32());
  EXPECT_EQ(resolve_alias_chain(test::int32(), types, 64), test::int32());
  using Kind = AliasResolutionError::Kind;
  EXPECT_EQ(resolve_alias_chain(self, types, 64).error().kind, Kind::Cycle);
  const auto missing = resolve_alias_chain(dangling, types, 64);
  EXPECT_EQ(missing.error().kind, Kind::MissingHash);
  EXPECT_EQ(missing.error().at, test::minimal_id(test::made_up_hash(6)));
  // A step limit of 2 is too short for the three-link chain, which must fail as TooManySteps
  // rather than return a partial result.
  EXPECT_EQ(resolve_alias_chain(chain, types, 2).error().kind, Kind::TooManySteps);
}

}  // namespace
}  // namespace kelvane::xtypes
