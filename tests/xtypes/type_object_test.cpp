/*
 * Checks TypeObject encoding and decoding in both the minimal and the complete form. Each test
 * decodes with TypeObject::decode_from on a cdr::BufferReader and encodes with encode_into on a
 * cdr::BufferWriter, one byte order per call, or with to_bytes_le for little-endian output. It
 * covers captured objects that must re-encode unchanged and hash to known values, and twenty built
 * objects, one per kind in each form, that must round trip. It also checks that precise errors are
 * returned for malformed bytes, that trailing bytes appended to a record are skipped, and that an
 * annotation value whose payload does not fit its kind is refused at encoding.
 */
#include "xtypes/type_object.hpp"

#include <gtest/gtest.h>

#include <string>

#include "xtypes/test_hex.hpp"
#include "xtypes/type_builders.hpp"
#include "xtypes/type_hash.hpp"

namespace kelvane::xtypes {
namespace {

using test::hex;

// `@final struct Text { string value; };` as Cyclone DDS's idlc serializes it, with the
// hashes it files the two forms under.
constexpr const char* kTextMinimal =
    "24000000 F1 51 0100 01000000 00 000000 14000000 01000000 0C000000 00000000 0100 70 00 2063C160";
constexpr const char* kTextMinimalHash = "B6363FAED8156AC6500BEF366E9F";
constexpr const char* kTextComplete =
    "38000000 F2 51 0100 0D000000 00 00 00 00 05000000 54657874 00 000000 1C000000 01000000 14000000 00000000"
    "0100 70 00 06000000 76616C7565 00 00 00";
constexpr const char* kTextCompleteHash = "5117F07B299289F278FB957DADFA";

// Reads little-endian unless told otherwise. The whole span is offered to the decoder, so a
// truncated span must make it fail.
std::expected<TypeObject, cdr::DecodeError> decode(std::span<const std::uint8_t> bytes, bool le = true) {
  cdr::BufferReader reader(bytes, le);
  return TypeObject::decode_from(reader);
}

// A failed encode is recorded as a test failure through EXPECT_TRUE, but whatever the writer holds
// is still returned, so the caller goes on.
std::vector<std::uint8_t> encode(const TypeObject& object, bool le) {
  cdr::BufferWriter writer(le);
  EXPECT_TRUE(object.encode_into(writer).has_value());
  return writer.take();
}

// Copies the decoded hex bytes in order into the start of the hash's byte array. The 28-digit
// strings above give 14 bytes each.
EquivalenceHash hash_from_hex(const char* text) {
  EquivalenceHash hash;
  const auto bytes = hex(text);
  std::copy(bytes.begin(), bytes.end(), hash.bytes.begin());
  return hash;
}

// Each pair couples a serialized object with the hash it is expected to be filed under.
// Re-encoding must give the same bytes, and equivalence_hash must reproduce the hash.
TEST(TypeObjectTest, CyclonesObjectsDecodeEncodeAgainAndHashAsCyclones) {
  for (const auto& [text, hash] :
       {std::pair{kTextMinimal, kTextMinimalHash}, {kTextComplete, kTextCompleteHash}}) {
    SCOPED_TRACE(text);
    const auto bytes = hex(text);
    auto object = decode(bytes);
    ASSERT_TRUE(object.has_value()) << cdr::to_string(object.error());
    EXPECT_EQ(object->to_bytes_le(), bytes);
    EXPECT_EQ(equivalence_hash(*object), hash_from_hex(hash));
  }
  const auto complete = decode(hex(kTextComplete));
  // complete() gives access to the complete form, and its value variant holds the structure.
  const auto& text = std::get<CompleteStructType>(complete->complete()->value);
  EXPECT_EQ(text.struct_flags, IS_FINAL);
  EXPECT_EQ(text.detail.type_name, "Text");
  ASSERT_EQ(text.member_seq.size(), 1u);
  EXPECT_EQ(text.member_seq[0].detail.name, "value");
  // The member's type is the unbounded string identifier, String8Small with bound 0.
  EXPECT_EQ(text.member_seq[0].common.member_type_id, TypeIdentifier{String8Small{0}});
  // The minimal form keeps the name's hash.
  const auto minimal = decode(hex(kTextMinimal));
  // Minimal members keep only name_hash of the name, so the comparison is made against
  // name_hash("value") and not against the text.
  EXPECT_EQ(std::get<MinimalStructType>(minimal->minimal()->value).member_seq[0].detail.name_hash,
            name_hash("value"));
}

TEST(TypeObjectTest, AppendableRecordsCarryADelimiterHeader) {
  // DHEADER 15, minimal, alias, flags; the (empty) header's DHEADER 0; the body's DHEADER 3:
  // related flags and the int32 identifier.
  EXPECT_EQ(test::minimal_alias(test::int32()).to_bytes_le(),
            hex("0F000000 F1 30 0000 00000000 03000000 0000 04"));
}

// Pairs a raw kind byte with a payload. The kind is not checked here, so mismatched pairs can be
// built, as the last test does.
AnnotationParameterValue value_of(std::uint8_t kind, decltype(AnnotationParameterValue::value) v) {
  return AnnotationParameterValue{kind, std::move(v)};
}

// Annotations with a value of every wire class.
AppliedAnnotationSeq annotations() {
  // One annotation carries all eight parameters under the same name hash "p". The second
  // annotation has no parameter sequence at all, so the optional is exercised both present and
  // absent.
  AppliedAnnotation annotation{test::minimal_id(test::made_up_hash(7)),
                               std::vector<AppliedAnnotationParameter>{}};
  for (const auto& v :
       {value_of(0x01, std::uint64_t{1}), value_of(0x03, std::uint64_t{0xFFFE}),
        value_of(0x07, std::uint64_t{70000}), value_of(0x05, std::uint64_t{0x0102030405060708}),
        value_of(0x0B, AnnotationParameterValue::Float128{{1, 2, 3, 4}}),
        value_of(TK_STRING8, std::string("text")),
        value_of(TK_STRING16, AnnotationParameterValue::WideString{{0x41, 0x00}}),
        value_of(0x7F, AnnotationParameterValue::Extended{})}) {
    // param_seq is an optional that was set to an empty vector above, so dereferencing it here is
    // valid.
    annotation.param_seq->push_back({name_hash("p"), v});
  }
  return {annotation, AppliedAnnotation{test::int32(), std::nullopt}};
}

// Fills every part of a complete type detail, a verbatim annotation, the custom annotations and
// the name, so the encoder writes each optional part.
CompleteTypeDetail detail(const char* name) {
  return {AppliedBuiltinTypeAnnotations{AppliedVerbatimAnnotation{"BEGIN_FILE", "c", "/* x */"}},
          annotations(), name};
}

CompleteMemberDetail member_detail(const char* name) {
  // Sets a unit string and two values of kind 0x04 and leaves the fourth builtin field absent.
  AppliedBuiltinMemberAnnotations builtin{"m", value_of(0x04, std::uint64_t{1}),
                                          value_of(0x04, std::uint64_t{9}), std::nullopt};
  return {name, builtin, std::nullopt};
}

// The builtin member annotations are left default-constructed, while the custom annotations are
// all filled.
CompleteElementDetail element_detail() { return {AppliedBuiltinMemberAnnotations{}, annotations()}; }

// Builds ten minimal objects and ten complete objects, one per kind: alias, annotation, structure,
// union, bitset, sequence, array, map, enumeration and bitmask. Edge values are mixed in along the
// way.
std::vector<TypeObject> objects_of_every_kind() {
  // A sequence of int32 bounded by 9, reused wherever a nested non-primitive identifier is wanted.
  const TypeIdentifier seq = test::sequence_of(test::int32(), 9);
  const NameHash hash = name_hash("x");
  std::vector<TypeObject> out;
  const auto minimal = [&](MinimalTypeObject::Value v) {
    out.push_back(TypeObject{MinimalTypeObject{std::move(v)}});
  };
  const auto complete = [&](CompleteTypeObject::Value v) {
    out.push_back(TypeObject{CompleteTypeObject{std::move(v)}});
  };
  minimal(MinimalAliasType{0, {1, seq}});
  minimal(MinimalAnnotationType{0, {{{1, test::int32()}, hash, value_of(0x04, std::uint64_t{5})}}});
  minimal(MinimalStructType{
      IS_MUTABLE,
      test::minimal_id(test::made_up_hash(1)),
      {test::member(1, "a", test::int32(), IS_KEY), test::member(2, "b", seq, IS_OPTIONAL)}});
  // The case label -3 checks that signed labels keep their sign through both byte orders.
  minimal(MinimalUnionType{IS_FINAL, {0, test::int32()}, {{{1, 0, seq, {1, 2, -3}}, {hash}}}});
  minimal(MinimalBitsetType{0, {{{0, 0, 3, 0x07}, {hash}}, {{3, 0, 5, 0x07}, {hash}}}});
  minimal(MinimalSequenceType{0, 10, {1, test::int32()}});
  minimal(MinimalArrayType{0, {2, 3}, {0, seq}});
  minimal(MinimalMapType{0, 0, {0, TypeIdentifier{String8Small{4}}}, {0, test::int32()}});
  // The literal -1 checks that negative enumeration values keep their sign.
  minimal(MinimalEnumeratedType{IS_APPENDABLE, 16, {{{0, 0}, {hash}}, {{-1, 0x40}, {hash}}}});
  minimal(MinimalBitmaskType{0, 8, {{{0, 0}, {hash}}, {{7, 0}, {hash}}}});
  complete(CompleteAliasType{0, detail("Alias"), {1, seq}, AppliedBuiltinMemberAnnotations{}, annotations()});
  complete(CompleteAnnotationType{
      0, "Note", {{{1, TypeIdentifier{String8Small{0}}}, "text", value_of(TK_STRING8, std::string("d"))}}});
  // TkNone as the base type means the structure has no base.
  complete(CompleteStructType{
      IS_APPENDABLE,
      TypeIdentifier{TkNone{}},
      detail("S"),
      {{{0, 0, test::int32()}, member_detail("a")}, {{1, 0, seq}, {"b", std::nullopt, annotations()}}}});
  // The union is built field by field, and its discriminator gets both builtin and custom
  // annotations.
  CompleteUnionType u;
  u.detail = detail("U");
  u.discriminator.common.type_id = test::int32();
  u.discriminator.ann_builtin = AppliedBuiltinTypeAnnotations{};
  u.discriminator.ann_custom = annotations();
  u.member_seq.push_back({{1, 0, seq, {4}}, member_detail("u")});
  complete(std::move(u));
  complete(CompleteBitsetType{0, detail("B"), {{{0, 0, 1, 0x02}, member_detail("f")}}});
  complete(CompleteSequenceType{0, 4, std::nullopt, {{0, test::int32()}, element_detail()}});
  complete(CompleteArrayType{0, {7}, detail("A"), {{0, test::int32()}, {}}});
  complete(CompleteMapType{0, 3, detail("M"), {{0, test::int32()}, {}}, {{0, seq}, element_detail()}});
  complete(CompleteEnumeratedType{0, 32, detail("E"), {{{0, 0}, member_detail("ZERO")}}});
  // Position 63 is the highest bit allowed by a bit bound of 64.
  complete(CompleteBitmaskType{0, 64, detail("F"), {{{63, 0}, member_detail("TOP")}}});
  return out;
}

// Each object is encoded and decoded in both byte orders and must compare equal afterwards.
TEST(TypeObjectTest, EveryKindOfBothFormsRoundTripsInBothByteOrders) {
  const auto objects = objects_of_every_kind();
  for (std::size_t i = 0; i < objects.size(); ++i) {
    SCOPED_TRACE(i);
    for (const bool le : {true, false}) {
      const auto bytes = encode(objects[i], le);
      auto decoded = decode(bytes, le);
      ASSERT_TRUE(decoded.has_value()) << cdr::to_string(decoded.error());
      EXPECT_EQ(*decoded, objects[i]);
      // Nothing partial: every shorter prefix fails.
      for (std::size_t cut = 0; cut < bytes.size(); ++cut)
        ASSERT_FALSE(decode(std::span(bytes).first(cut), le).has_value()) << cut;
    }
  }
}

TEST(TypeObjectTest, MalformedObjectsFail) {
  auto bad_flag = hex(kTextComplete);
  bad_flag[13] = 2;  // the presence flag of the type's builtin annotations
  auto many_members = hex(kTextMinimal);
  // The comma operator writes three bytes of the little-endian member count in one statement.
  many_members[20] = 0xA0, many_members[21] = 0x86, many_members[22] = 0x01;  // 100000 members in 16 bytes
  struct Case {
    std::string name;
    std::vector<std::uint8_t> bytes;
    cdr::DecodeError error;
  };
  const std::vector<Case> cases = {
      {"kind byte of no type kind", hex("02000000 F1 99"), cdr::DecodeError::InvalidValue{0x99}},
      {"the type kind before the standard's numbering", hex("02000000 F1 42"),
       cdr::DecodeError::InvalidValue{0x42}},
      {"equivalence kind neither minimal nor complete", hex("01000000 F3"),
       cdr::DecodeError::InvalidValue{0xF3}},
      {"delimiter beyond the data", hex("FF000000 F1 51"), cdr::DecodeError::UnexpectedEof{255, 4}},
      {"presence flag of 2", bad_flag, cdr::DecodeError::InvalidValue{2}},
      {"member count beyond the data", many_members, cdr::DecodeError::UnexpectedEof{100000, 4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = decode(c.bytes);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.error);
  }
}

// Four extra bytes inside the structure header's delimited length must be skipped using that
// length, so the result equals the plain minimal Text.
TEST(TypeObjectTest, BytesALaterVersionAppendsToARecordAreSkipped) {
  // The minimal Text with four more bytes in its structure header.
  const auto extended =
      hex("28000000 F1 51 0100 05000000 00 AABBCCDD 000000 14000000 01000000 0C000000 00000000 0100 70 00 "
          "2063C160");
  auto object = decode(extended);
  ASSERT_TRUE(object.has_value()) << cdr::to_string(object.error());
  EXPECT_EQ(*object, *decode(hex(kTextMinimal)));
}

// TK_STRING8 paired with an integer payload is refused when encoding, so such a value never
// reaches the wire.
TEST(TypeObjectTest, AValueNotOfItsKindIsNotEncoded) {
  AnnotationParameterValue wrong{TK_STRING8, std::uint64_t{1}};
  CompleteStructType s{
      IS_FINAL,
      TypeIdentifier{TkNone{}},
      {},
      {{{0, 0, test::int32()},
        {"a", AppliedBuiltinMemberAnnotations{std::nullopt, wrong, std::nullopt, std::nullopt},
         std::nullopt}}}};
  auto bytes = TypeObject{CompleteTypeObject{s}}.to_bytes_le();
  ASSERT_FALSE(bytes.has_value());
  EXPECT_EQ(bytes.error().value.text, "annotation value does not match its kind");
}

}  // namespace
}  // namespace kelvane::xtypes
