/*
 * Declares the type-object records in two parallel families, minimal and complete. The families
 * share common parts such as CommonStructMember and differ in the detail each member and type
 * carries. Member, literal, flag and field records are templates over that detail, instantiated
 * once per family. MinimalTypeObject and CompleteTypeObject each hold one type as a variant whose
 * alternative order matches the kKinds table used in serialization, and TypeObject holds either
 * form. Every record has defaulted equality, so whole objects compare member by member.
 */
#pragma once

// Type objects: the description of one data type, minimal (what assignability needs:
// kinds, flags, member ids, name hashes, member types) or complete (names and
// annotations too). Records and member names follow the XTypes TypeObject IDL; each
// record's comment says whether it is final or appendable there, which decides whether
// a DHEADER precedes it on the wire.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "cdr/buffer.hpp"
#include "xtypes/type_identifier.hpp"

namespace kelvane::xtypes {

// Type kinds of type objects.
inline constexpr std::uint8_t TK_STRING8 = 0x20;
// TK_STRING8 and TK_STRING16 are not among the ten kinds a type object can hold.
inline constexpr std::uint8_t TK_STRING16 = 0x21;
// From here on, each kind names one alternative of MinimalTypeObject and CompleteTypeObject, and
// it is the octet written ahead of that alternative.
inline constexpr std::uint8_t TK_ALIAS = 0x30;
inline constexpr std::uint8_t TK_ENUM = 0x40;
inline constexpr std::uint8_t TK_BITMASK = 0x41;
inline constexpr std::uint8_t TK_ANNOTATION = 0x50;
inline constexpr std::uint8_t TK_STRUCTURE = 0x51;
inline constexpr std::uint8_t TK_UNION = 0x52;
inline constexpr std::uint8_t TK_BITSET = 0x53;
inline constexpr std::uint8_t TK_SEQUENCE = 0x60;
inline constexpr std::uint8_t TK_ARRAY = 0x61;
inline constexpr std::uint8_t TK_MAP = 0x62;

// Type flags.
inline constexpr std::uint16_t IS_FINAL = 1U << 0;
// The extensibility flags occupy the low bits of a type's flags word, such as struct_flags.
inline constexpr std::uint16_t IS_APPENDABLE = 1U << 1;
inline constexpr std::uint16_t IS_MUTABLE = 1U << 2;
// Member flags.
inline constexpr std::uint16_t IS_OPTIONAL = 1U << 3;
// Member flags combine bitwise: IS_OPTIONAL | IS_KEY is 0x0028, bits 3 and 5.
inline constexpr std::uint16_t IS_KEY = 1U << 5;

using NameHash = std::array<std::uint8_t, 4>;

// The value of an annotation parameter, told apart by its type kind. Integers,
// characters, booleans and floats up to 8 bytes are kept as their bits; a kind outside
// the known ones is an (empty) extended value.
struct AnnotationParameterValue {
  // The 16 bytes as four 32-bit words in wire order.
  struct Float128 {
    // Held as words rather than as a floating-point type, so equality compares exact bits.
    std::array<std::uint32_t, 4> words{};
    friend bool operator==(const Float128&, const Float128&) = default;
  };
  // A wide string: its UTF-16 code units as they were on the wire.
  struct WideString {
    // Kept as raw bytes, not decoded into characters, so the text is stored and compared exactly
    // as received.
    std::vector<std::uint8_t> bytes;
    friend bool operator==(const WideString&, const WideString&) = default;
  };
  // Carries no data, so any two Extended values compare equal.
  struct Extended {
    friend bool operator==(const Extended&, const Extended&) = default;
  };

  // The kind says which alternative of value is meaningful, and both take part in equality. A
  // default value has this kind with all bits zero.
  std::uint8_t kind = 0x01;  // TK_BOOLEAN
  std::variant<std::uint64_t, Float128, std::string, WideString, Extended> value = std::uint64_t{0};

  friend bool operator==(const AnnotationParameterValue&, const AnnotationParameterValue&) = default;
};

struct AppliedAnnotationParameter {  // appendable
  // Names the parameter by the hash of its name, the same way minimal members are named.
  NameHash paramname_hash{};
  AnnotationParameterValue value;
  friend bool operator==(const AppliedAnnotationParameter&, const AppliedAnnotationParameter&) = default;
};

struct AppliedAnnotation {  // appendable
  TypeIdentifier annotation_typeid;
  // Absent and empty are distinct values here and compare unequal.
  std::optional<std::vector<AppliedAnnotationParameter>> param_seq;
  friend bool operator==(const AppliedAnnotation&, const AppliedAnnotation&) = default;
};
using AppliedAnnotationSeq = std::vector<AppliedAnnotation>;

struct AppliedVerbatimAnnotation {  // final
  // A final record: the three strings follow one another with no section around them.
  std::string placement;
  std::string language;
  std::string text;
  friend bool operator==(const AppliedVerbatimAnnotation&, const AppliedVerbatimAnnotation&) = default;
};

struct AppliedBuiltinMemberAnnotations {  // appendable
  // Each builtin member annotation is optional on its own, so any subset can be present.
  std::optional<std::string> unit;
  std::optional<AnnotationParameterValue> min;
  std::optional<AnnotationParameterValue> max;
  std::optional<std::string> hash_id;
  friend bool operator==(const AppliedBuiltinMemberAnnotations&,
                         const AppliedBuiltinMemberAnnotations&) = default;
};

struct AppliedBuiltinTypeAnnotations {  // appendable
  // Verbatim is the only builtin annotation a type carries here.
  std::optional<AppliedVerbatimAnnotation> verbatim;
  friend bool operator==(const AppliedBuiltinTypeAnnotations&,
                         const AppliedBuiltinTypeAnnotations&) = default;
};

struct CompleteTypeDetail {  // final
  // Both annotation sets come before the type name in this record.
  std::optional<AppliedBuiltinTypeAnnotations> ann_builtin;
  std::optional<AppliedAnnotationSeq> ann_custom;
  std::string type_name;
  friend bool operator==(const CompleteTypeDetail&, const CompleteTypeDetail&) = default;
};

struct CompleteMemberDetail {  // final
  // In contrast with the type detail, the name comes first and the annotations follow.
  std::string name;
  std::optional<AppliedBuiltinMemberAnnotations> ann_builtin;
  std::optional<AppliedAnnotationSeq> ann_custom;
  friend bool operator==(const CompleteMemberDetail&, const CompleteMemberDetail&) = default;
};

struct MinimalMemberDetail {  // final
  // Four bytes that stand in for the member name in the minimal form.
  NameHash name_hash{};
  friend bool operator==(const MinimalMemberDetail&, const MinimalMemberDetail&) = default;
};

// Annotations of a collection's element (final).
struct CompleteElementDetail {
  // The same optional annotations as a member detail, but without a name.
  std::optional<AppliedBuiltinMemberAnnotations> ann_builtin;
  std::optional<AppliedAnnotationSeq> ann_custom;
  friend bool operator==(const CompleteElementDetail&, const CompleteElementDetail&) = default;
};

// ---- Structures -------------------------------------------------------------------

struct CommonStructMember {  // final
  // member_flags holds IS_* member bits such as IS_OPTIONAL and IS_KEY.
  std::uint32_t member_id = 0;
  std::uint16_t member_flags = 0;
  TypeIdentifier member_type_id;
  friend bool operator==(const CommonStructMember&, const CommonStructMember&) = default;
};

// A member of a structure (appendable); Detail is the minimal or the complete one.
template <typename Detail>
struct StructMember {
  // The serializer writes the common part first, then the form-specific detail.
  CommonStructMember common;
  Detail detail;
  friend bool operator==(const StructMember&, const StructMember&) = default;
};
using MinimalStructMember = StructMember<MinimalMemberDetail>;
using CompleteStructMember = StructMember<CompleteMemberDetail>;

// Structure types (final) with their header (appendable): the base type, and in the
// complete form the type detail.
struct MinimalStructType {
  // The minimal form has no type detail, and base_type travels alone in the header section.
  std::uint16_t struct_flags = 0;
  TypeIdentifier base_type;
  std::vector<MinimalStructMember> member_seq;
  friend bool operator==(const MinimalStructType&, const MinimalStructType&) = default;
};
struct CompleteStructType {
  // The complete form puts detail beside base_type in the same header section.
  std::uint16_t struct_flags = 0;
  TypeIdentifier base_type;
  CompleteTypeDetail detail;
  std::vector<CompleteStructMember> member_seq;
  friend bool operator==(const CompleteStructType&, const CompleteStructType&) = default;
};

// ---- Unions -----------------------------------------------------------------------

struct CommonUnionMember {  // final
  // label_seq holds the 32-bit label values that select this member, written as a plain sequence.
  std::uint32_t member_id = 0;
  std::uint16_t member_flags = 0;
  TypeIdentifier type_id;
  std::vector<std::int32_t> label_seq;
  friend bool operator==(const CommonUnionMember&, const CommonUnionMember&) = default;
};

template <typename Detail>
struct UnionMember {  // appendable
  // Common part first, then detail, as with structure members.
  CommonUnionMember common;
  Detail detail;
  friend bool operator==(const UnionMember&, const UnionMember&) = default;
};
using MinimalUnionMember = UnionMember<MinimalMemberDetail>;
using CompleteUnionMember = UnionMember<CompleteMemberDetail>;

struct CommonDiscriminatorMember {  // final
  // The discriminator's flags and type, without any annotations.
  std::uint16_t member_flags = 0;
  TypeIdentifier type_id;
  friend bool operator==(const CommonDiscriminatorMember&, const CommonDiscriminatorMember&) = default;
};

struct CompleteDiscriminatorMember {  // appendable
  // ann_builtin is the type-level kind (verbatim only), unlike union members, which take
  // member-level annotations.
  CommonDiscriminatorMember common;
  std::optional<AppliedBuiltinTypeAnnotations> ann_builtin;
  std::optional<AppliedAnnotationSeq> ann_custom;
  friend bool operator==(const CompleteDiscriminatorMember&, const CompleteDiscriminatorMember&) = default;
};

// Union types (final); the minimal discriminator member (appendable) is its common part.
struct MinimalUnionType {
  std::uint16_t union_flags = 0;
  // The minimal discriminator is only the common part, but it is still given its own section when
  // serialized.
  CommonDiscriminatorMember discriminator;
  std::vector<MinimalUnionMember> member_seq;
  friend bool operator==(const MinimalUnionType&, const MinimalUnionType&) = default;
};
struct CompleteUnionType {
  std::uint16_t union_flags = 0;
  CompleteTypeDetail detail;
  // Carries the type-level builtin and custom annotations besides the common part.
  CompleteDiscriminatorMember discriminator;
  std::vector<CompleteUnionMember> member_seq;
  friend bool operator==(const CompleteUnionType&, const CompleteUnionType&) = default;
};

// ---- Annotations ------------------------------------------------------------------

struct CommonAnnotationParameter {  // final
  // Flags and type of one annotation parameter, shared by both forms.
  std::uint16_t member_flags = 0;
  TypeIdentifier member_type_id;
  friend bool operator==(const CommonAnnotationParameter&, const CommonAnnotationParameter&) = default;
};

struct MinimalAnnotationParameter {  // appendable
  CommonAnnotationParameter common;
  // The minimal form names the parameter by hash; the default value follows in both forms.
  NameHash name_hash{};
  AnnotationParameterValue default_value;
  friend bool operator==(const MinimalAnnotationParameter&, const MinimalAnnotationParameter&) = default;
};
struct CompleteAnnotationParameter {  // appendable
  CommonAnnotationParameter common;
  // The full name replaces the hash of the minimal form.
  std::string name;
  AnnotationParameterValue default_value;
  friend bool operator==(const CompleteAnnotationParameter&, const CompleteAnnotationParameter&) = default;
};

struct MinimalAnnotationType {  // final
  // An annotation type has no base type, only flags and parameters.
  std::uint16_t annotation_flag = 0;
  std::vector<MinimalAnnotationParameter> member_seq;
  friend bool operator==(const MinimalAnnotationType&, const MinimalAnnotationType&) = default;
};
struct CompleteAnnotationType {  // final
  std::uint16_t annotation_flag = 0;
  // Written in the header section ahead of the parameters.
  std::string annotation_name;
  std::vector<CompleteAnnotationParameter> member_seq;
  friend bool operator==(const CompleteAnnotationType&, const CompleteAnnotationType&) = default;
};

// ---- Aliases ----------------------------------------------------------------------

struct CommonAliasBody {  // final
  std::uint16_t related_flags = 0;
  // related_type is the identifier of the type the alias stands for.
  TypeIdentifier related_type;
  friend bool operator==(const CommonAliasBody&, const CommonAliasBody&) = default;
};

struct MinimalAliasType {  // final; the body (appendable) is its common part
  std::uint16_t alias_flags = 0;
  CommonAliasBody body;
  friend bool operator==(const MinimalAliasType&, const MinimalAliasType&) = default;
};
struct CompleteAliasType {  // final
  std::uint16_t alias_flags = 0;
  CompleteTypeDetail detail;
  CommonAliasBody body;
  // These are member annotations on the alias body, written in the body section after
  // related_type, not in the header.
  std::optional<AppliedBuiltinMemberAnnotations> ann_builtin;
  std::optional<AppliedAnnotationSeq> ann_custom;
  friend bool operator==(const CompleteAliasType&, const CompleteAliasType&) = default;
};

// ---- Collections ------------------------------------------------------------------

struct CommonCollectionElement {  // final
  // Flags and type of a collection's element or key, shared by both forms.
  std::uint16_t element_flags = 0;
  TypeIdentifier type;
  friend bool operator==(const CommonCollectionElement&, const CommonCollectionElement&) = default;
};

struct CompleteCollectionElement {  // appendable
  // Adds the element's annotations to the common part.
  CommonCollectionElement common;
  CompleteElementDetail detail;
  friend bool operator==(const CompleteCollectionElement&, const CompleteCollectionElement&) = default;
};

// Sequence header (appendable): the bound, and in the complete form an optional detail.
struct MinimalSequenceType {  // final
  std::uint16_t collection_flag = 0;
  // The bound is written in the header section, separate from the element.
  std::uint32_t bound = 0;
  CommonCollectionElement element;
  friend bool operator==(const MinimalSequenceType&, const MinimalSequenceType&) = default;
};
struct CompleteSequenceType {  // final
  std::uint16_t collection_flag = 0;
  std::uint32_t bound = 0;
  // Optional here, unlike CompleteArrayType, whose detail is always present.
  std::optional<CompleteTypeDetail> detail;
  CompleteCollectionElement element;
  friend bool operator==(const CompleteSequenceType&, const CompleteSequenceType&) = default;
};

struct MinimalArrayType {  // final
  std::uint16_t collection_flag = 0;
  // One bound per dimension, in order.
  std::vector<std::uint32_t> bound_seq;
  CommonCollectionElement element;
  friend bool operator==(const MinimalArrayType&, const MinimalArrayType&) = default;
};
struct CompleteArrayType {  // final
  std::uint16_t collection_flag = 0;
  std::vector<std::uint32_t> bound_seq;
  CompleteTypeDetail detail;
  CompleteCollectionElement element;
  friend bool operator==(const CompleteArrayType&, const CompleteArrayType&) = default;
};

struct MinimalMapType {  // final
  std::uint16_t collection_flag = 0;
  std::uint32_t bound = 0;
  // The key is written before the element.
  CommonCollectionElement key;
  CommonCollectionElement element;
  friend bool operator==(const MinimalMapType&, const MinimalMapType&) = default;
};
struct CompleteMapType {  // final
  std::uint16_t collection_flag = 0;
  std::uint32_t bound = 0;
  // Optional, like the sequence's detail, and written in the header section after the bound.
  std::optional<CompleteTypeDetail> detail;
  CompleteCollectionElement key;
  CompleteCollectionElement element;
  friend bool operator==(const CompleteMapType&, const CompleteMapType&) = default;
};

// ---- Enumerations, bit masks, bit sets --------------------------------------------

struct CommonEnumeratedLiteral {  // appendable
  // Unlike most common parts this one is appendable, so value and flags get their own section.
  std::int32_t value = 0;
  std::uint16_t flags = 0;
  friend bool operator==(const CommonEnumeratedLiteral&, const CommonEnumeratedLiteral&) = default;
};

template <typename Detail>
struct EnumeratedLiteral {  // appendable
  // Common part first, then the name hash or the full detail.
  CommonEnumeratedLiteral common;
  Detail detail;
  friend bool operator==(const EnumeratedLiteral&, const EnumeratedLiteral&) = default;
};
using MinimalEnumeratedLiteral = EnumeratedLiteral<MinimalMemberDetail>;
using CompleteEnumeratedLiteral = EnumeratedLiteral<CompleteMemberDetail>;

struct MinimalEnumeratedType {  // final; the header (appendable) holds the bit bound
  std::uint16_t enum_flags = 0;
  // bit_bound sits beside the flags here, though it travels in the header section.
  std::uint16_t bit_bound = 0;
  std::vector<MinimalEnumeratedLiteral> literal_seq;
  friend bool operator==(const MinimalEnumeratedType&, const MinimalEnumeratedType&) = default;
};
struct CompleteEnumeratedType {  // final
  std::uint16_t enum_flags = 0;
  std::uint16_t bit_bound = 0;
  CompleteTypeDetail detail;
  std::vector<CompleteEnumeratedLiteral> literal_seq;
  friend bool operator==(const CompleteEnumeratedType&, const CompleteEnumeratedType&) = default;
};

struct CommonBitflag {  // final
  // position is the bit this flag occupies within the bitmask.
  std::uint16_t position = 0;
  std::uint16_t flags = 0;
  friend bool operator==(const CommonBitflag&, const CommonBitflag&) = default;
};

template <typename Detail>
struct Bitflag {  // appendable
  CommonBitflag common;
  Detail detail;
  friend bool operator==(const Bitflag&, const Bitflag&) = default;
};
using MinimalBitflag = Bitflag<MinimalMemberDetail>;
using CompleteBitflag = Bitflag<CompleteMemberDetail>;

// The whole bitmask record is appendable, so it is serialized inside one section.
struct MinimalBitmaskType {  // appendable
  std::uint16_t bitmask_flags = 0;
  // bit_bound travels in the nested header section.
  std::uint16_t bit_bound = 0;
  std::vector<MinimalBitflag> flag_seq;
  friend bool operator==(const MinimalBitmaskType&, const MinimalBitmaskType&) = default;
};
struct CompleteBitmaskType {  // appendable
  std::uint16_t bitmask_flags = 0;
  std::uint16_t bit_bound = 0;
  CompleteTypeDetail detail;
  std::vector<CompleteBitflag> flag_seq;
  friend bool operator==(const CompleteBitmaskType&, const CompleteBitmaskType&) = default;
};

struct CommonBitfield {  // final
  std::uint16_t position = 0;
  std::uint16_t flags = 0;
  // bitcount and holder_type are single octets, while position and flags are 16-bit.
  std::uint8_t bitcount = 0;
  std::uint8_t holder_type = 0;
  friend bool operator==(const CommonBitfield&, const CommonBitfield&) = default;
};

template <typename Detail>
struct Bitfield {  // appendable
  CommonBitfield common;
  Detail detail;
  friend bool operator==(const Bitfield&, const Bitfield&) = default;
};
using MinimalBitfield = Bitfield<MinimalMemberDetail>;
using CompleteBitfield = Bitfield<CompleteMemberDetail>;

struct MinimalBitsetType {  // appendable
  std::uint16_t bitset_flags = 0;
  // Minimal bitsets have only flags and fields; the header section stays empty.
  std::vector<MinimalBitfield> field_seq;
  friend bool operator==(const MinimalBitsetType&, const MinimalBitsetType&) = default;
};
struct CompleteBitsetType {  // appendable
  std::uint16_t bitset_flags = 0;
  CompleteTypeDetail detail;
  std::vector<CompleteBitfield> field_seq;
  friend bool operator==(const CompleteBitsetType&, const CompleteBitsetType&) = default;
};

// ---- Type objects -----------------------------------------------------------------

// One type in its minimal form, told apart on the wire by its type kind.
struct MinimalTypeObject {
  using Value = std::variant<MinimalAliasType, MinimalAnnotationType, MinimalStructType, MinimalUnionType,
                             MinimalBitsetType, MinimalSequenceType, MinimalArrayType, MinimalMapType,
                             MinimalEnumeratedType, MinimalBitmaskType>;
  // The alternative order must match kKinds in type_object.cpp, because kind() and decoding index
  // it by position. A default object holds an empty MinimalAliasType.
  Value value;

  // Returns the octet that precedes value when it is encoded.
  [[nodiscard]] std::uint8_t kind() const;
  // Appends the kind octet and the alternative at the writer's position. There is no
  // equivalence-kind octet or outer section, since TypeObject adds those.
  [[nodiscard]] std::expected<void, cdr::EncodeError> encode_into(cdr::BufferWriter& writer) const;
  // A kind outside the ten known ones fails with InvalidValue carrying it.
  [[nodiscard]] static std::expected<MinimalTypeObject, cdr::DecodeError> decode_from(
      cdr::BufferReader& reader);

  // Equal only when both hold the same alternative with equal contents.
  friend bool operator==(const MinimalTypeObject&, const MinimalTypeObject&) = default;
};

struct CompleteTypeObject {
  using Value = std::variant<CompleteAliasType, CompleteAnnotationType, CompleteStructType, CompleteUnionType,
                             CompleteBitsetType, CompleteSequenceType, CompleteArrayType, CompleteMapType,
                             CompleteEnumeratedType, CompleteBitmaskType>;
  // Same alternative order as the minimal variant, so one kKinds table serves both.
  Value value;

  [[nodiscard]] std::uint8_t kind() const;
  // Writes the kind octet and then the complete alternative.
  [[nodiscard]] std::expected<void, cdr::EncodeError> encode_into(cdr::BufferWriter& writer) const;
  // An unknown kind fails with InvalidValue carrying it, as in the minimal form.
  [[nodiscard]] static std::expected<CompleteTypeObject, cdr::DecodeError> decode_from(
      cdr::BufferReader& reader);

  friend bool operator==(const CompleteTypeObject&, const CompleteTypeObject&) = default;
};

// A type object of either form (appendable): DHEADER, equivalence kind, the object.
struct TypeObject {
  // A default TypeObject holds the minimal form.
  std::variant<MinimalTypeObject, CompleteTypeObject> value;

  [[nodiscard]] std::uint8_t equivalence_kind() const {
    // The index decides the kind: 0 is minimal and anything else is complete.
    return value.index() == 0 ? EK_MINIMAL : EK_COMPLETE;
  }
  // Each accessor returns a pointer into value, or null when value holds the other form. The
  // pointer stays valid only while value keeps that alternative.
  [[nodiscard]] const MinimalTypeObject* minimal() const { return std::get_if<MinimalTypeObject>(&value); }
  [[nodiscard]] const CompleteTypeObject* complete() const { return std::get_if<CompleteTypeObject>(&value); }

  // Writes the delimited section with the equivalence kind and the held form.
  [[nodiscard]] std::expected<void, cdr::EncodeError> encode_into(cdr::BufferWriter& writer) const;
  // An equivalence kind other than minimal and complete fails with InvalidValue.
  [[nodiscard]] static std::expected<TypeObject, cdr::DecodeError> decode_from(cdr::BufferReader& reader);
  // The serialized form the equivalence hash is taken of: little-endian from offset 0.
  [[nodiscard]] std::expected<std::vector<std::uint8_t>, cdr::EncodeError> to_bytes_le() const;

  // Compares the form and then its contents.
  friend bool operator==(const TypeObject&, const TypeObject&) = default;
};

}  // namespace kelvane::xtypes
