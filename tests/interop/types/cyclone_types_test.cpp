// The types of Shapes.idl as Cyclone DDS's idlc serialized them: each type object and
// type information decodes, encodes again to the very same bytes, hashes to the
// identifier idlc gave it, and the type information we build from the objects is idlc's.

#include <gtest/gtest.h>

#include <span>
#include <string>

#include "Shapes.h"
#include "type_mapping.hpp"
#include "xtypes/assignability.hpp"
#include "xtypes/type_hash.hpp"

namespace kelvane::interop {
namespace {

struct Described {
  const char* name;
  const dds_topic_descriptor_t* descriptor;
};

const Described kTypes[] = {
    {"Point", &kelvane_geo_Point_desc},     {"Shape", &kelvane_Shape_desc},
    {"Reading", &kelvane_Reading_desc},     {"Command", &kelvane_Command_desc},
    {"Envelope", &kelvane_Envelope_desc},   {"Base", &kelvane_Base_desc},
    {"Derived", &kelvane_Derived_desc},     {"Grow", &kelvane_pairs_Grow_desc},
    {"Rigid", &kelvane_pairs_Rigid_desc},   {"Wide", &kelvane_pairs_Wide_desc},
    {"Evolve", &kelvane_pairs_Evolve_desc}, {"Named", &kelvane_pairs_Named_desc},
    {"Choice", &kelvane_pairs_Choice_desc}, {"Pick", &kelvane_pairs_Pick_desc},
};

std::span<const std::uint8_t> information_of(const dds_topic_descriptor_t& d) {
  return {d.type_information.data, d.type_information.sz};
}

std::span<const std::uint8_t> mapping_of(const dds_topic_descriptor_t& d) {
  return {d.type_mapping.data, d.type_mapping.sz};
}

std::vector<std::uint8_t> bytes_of(std::span<const std::uint8_t> span) { return {span.begin(), span.end()}; }

TEST(CycloneTypesTest, TypeObjectsEncodeAsIdlcDidAndHashToTheirIdentifiers) {
  std::size_t objects = 0;
  for (const auto& type : kTypes) {
    SCOPED_TRACE(type.name);
    const auto mapped = decode_type_mapping(mapping_of(*type.descriptor));
    ASSERT_TRUE(mapped.has_value()) << mapped.error();
    for (const auto& entry : *mapped) {
      auto bytes = entry.object.to_bytes_le();
      ASSERT_TRUE(bytes.has_value());
      EXPECT_EQ(*bytes, entry.bytes);
      EXPECT_EQ(xtypes::hashed_identifier(entry.object), entry.id);
      ++objects;
    }
  }
  // Every type has a minimal and a complete object, several have dependencies.
  EXPECT_GT(objects, 2 * std::size(kTypes));
}

TEST(CycloneTypesTest, TypeInformationRoundTripsAndIsRebuiltFromTheObjects) {
  for (const auto& type : kTypes) {
    SCOPED_TRACE(type.name);
    const auto information = bytes_of(information_of(*type.descriptor));
    auto decoded = xtypes::TypeInformation::from_bytes(information);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(decoded->to_bytes_le(), information);

    auto declared = declared_type(information, mapping_of(*type.descriptor));
    ASSERT_TRUE(declared.has_value()) << declared.error();
    xtypes::TypeRegistry registry;
    auto built = xtypes::register_declared_type(registry, *declared);
    ASSERT_TRUE(built.has_value());
    EXPECT_EQ(*built, *decoded);
  }
}

TEST(CycloneTypesTest, ADerivedTypeIsNotItsBase) {
  xtypes::TypeRegistry registry;
  xtypes::TypeInformation infos[2];
  for (int i = 0; i < 2; ++i) {
    const auto* d = i == 0 ? &kelvane_Base_desc : &kelvane_Derived_desc;
    auto declared = declared_type(information_of(*d), mapping_of(*d));
    ASSERT_TRUE(declared.has_value());
    auto info = xtypes::register_declared_type(registry, *declared);
    ASSERT_TRUE(info.has_value());
    infos[i] = *info;
  }
  const auto& base = infos[0].minimal.typeid_with_size.type_id;
  const auto& derived = infos[1].minimal.typeid_with_size.type_id;
  // The derived type's members are the base's id and its own name: one more than the base.
  const auto result = xtypes::is_assignable(derived, base, registry, {});
  EXPECT_EQ(result.verdict, xtypes::Assignability::Verdict::NotAssignable);
  EXPECT_EQ(result.reason, "final struct member count mismatch");
  EXPECT_TRUE(xtypes::is_assignable(derived, derived, registry, {}).assignable());
}

}  // namespace
}  // namespace kelvane::interop
