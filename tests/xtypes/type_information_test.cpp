#include "xtypes/type_information.hpp"

#include <gtest/gtest.h>

#include "xtypes/declared_type.hpp"
#include "xtypes/test_hex.hpp"
#include "xtypes/type_builders.hpp"

namespace kelvane::xtypes {
namespace {

using test::hex;

// What a Cyclone DDS endpoint of `@final struct Text { string value; }` announces
// (parameter 0x0075): the minimal and complete identifiers with their sizes, no dependencies.
constexpr const char* kCycloneTextInformation =
    "60000000 01100040 28000000 24000000 14000000 F1 B6363FAED8156AC6500BEF366E9F 00 28000000 00000000"
    "04000000 00000000 02100040 28000000 24000000 14000000 F2 5117F07B299289F278FB957DADFA 00 3C000000"
    "00000000 04000000 00000000";

TEST(TypeInformationTest, CyclonesInformationDecodesAndEncodesAgainUnchanged) {
  const auto bytes = hex(kCycloneTextInformation);
  auto info = TypeInformation::from_bytes(bytes);
  ASSERT_TRUE(info.has_value()) << cdr::to_string(info.error());
  EXPECT_EQ(info->minimal.typeid_with_size.type_id.discriminator(), EK_MINIMAL);
  EXPECT_EQ(info->minimal.typeid_with_size.typeobject_serialized_size, 40u);
  EXPECT_EQ(info->complete.typeid_with_size.type_id.discriminator(), EK_COMPLETE);
  EXPECT_EQ(info->complete.typeid_with_size.typeobject_serialized_size, 60u);
  EXPECT_TRUE(info->minimal.dependent_typeids.empty());
  EXPECT_EQ(info->to_bytes_le(), bytes);
}

TEST(TypeInformationTest, MembersAreFoundByIdAndUnknownOnesSkippedUnlessRequired) {
  // The complete member first, an unknown optional member between, then the minimal one.
  const auto reordered =
      hex("68000000 02100040 28000000 24000000 14000000 F2 5117F07B299289F278FB957DADFA 00 3C000000 00000000"
          "04000000 00000000 03300020 AABBCCDD 01100040 28000000 24000000 14000000 F1 "
          "B6363FAED8156AC6500BEF366E9F"
          "00 28000000 00000000 04000000 00000000");
  auto info = TypeInformation::from_bytes(reordered);
  ASSERT_TRUE(info.has_value()) << cdr::to_string(info.error());
  EXPECT_EQ(*info, *TypeInformation::from_bytes(hex(kCycloneTextInformation)));

  auto must_understand = reordered;
  must_understand[55] = 0xA0;  // the unknown member's must-understand bit
  EXPECT_FALSE(TypeInformation::from_bytes(must_understand).has_value());
}

TEST(TypeInformationTest, WhatIsNotTypeInformationFailsToDecode) {
  const std::vector<std::string> cases = {
      "",
      // only the minimal member
      "34000000 01100040 28000000 24000000 14000000 F1 B6363FAED8156AC6500BEF366E9F 00 28000000 00000000"
      "04000000 00000000",
      // a member's length beyond the structure
      "08000000 01100040 FF000000",
      // another vendor's idea of the parameter: a bare identifier
      "F1 B6363FAED8156AC6500BEF366E9F 00",
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c);
    EXPECT_FALSE(TypeInformation::from_bytes(hex(c)).has_value());
  }
}

TEST(TypeInformationTest, DeclaredTypesAnnounceTheirDependencies) {
  TypeRegistry registry;
  const auto point = test::minimal_struct(IS_FINAL, {test::member(0, "x", test::int32())});
  const auto point_id = *hashed_identifier(point);
  const auto line =
      test::minimal_struct(IS_FINAL, {test::member(0, "a", point_id), test::member(1, "b", point_id)});
  // Complete forms are stand-ins here: only their identifiers and sizes matter.
  DeclaredType declared{line, TypeObject{CompleteTypeObject{CompleteStructType{}}}, {point}};
  auto info = register_declared_type(registry, declared);
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->minimal.typeid_with_size.type_id, *hashed_identifier(line));
  EXPECT_EQ(info->minimal.typeid_with_size.typeobject_serialized_size, line.to_bytes_le()->size());
  EXPECT_EQ(info->minimal.dependent_typeid_count, 1);
  ASSERT_EQ(info->minimal.dependent_typeids.size(), 1u);
  EXPECT_EQ(info->minimal.dependent_typeids[0].type_id, point_id);
  EXPECT_EQ(info->complete.dependent_typeid_count, 0);
  EXPECT_FALSE(is_keyed(registry, info->minimal.typeid_with_size.type_id));
  auto decoded = TypeInformation::from_bytes(*info->to_bytes_le());
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(*decoded, *info);
}

}  // namespace
}  // namespace kelvane::xtypes
