/*
 * Serializes every type-object record in XCDR2 with one describe template per record. Each
 * template is instantiated for the Encoder, which reads fields, and for the Decoder, which writes
 * them, and A::reading selects the few steps that differ. Final records are written field by
 * field, appendable ones sit inside delimited sections, and member lists go through
 * appendable_list from the shared parts. The two type-object unions write a type-kind octet taken
 * from kKinds and then the matching alternative. TypeObject wraps either form in a delimited
 * section led by its equivalence kind, and the public encode and decode methods all go through
 * encode_record and decode_record.
 */
#include "xtypes/type_object.hpp"

#include <array>
#include <utility>

#include "xtypes/type_object_parts.hpp"

namespace kelvane::xtypes {

namespace {

using parts::appendable_list;
using parts::describe;
using parts::describe_builtin_member;
using parts::describe_builtin_type;
using parts::describe_custom;

// The type kind of each alternative, in the order of both type-object variants.
constexpr std::array<std::uint8_t, 10> kKinds = {TK_ALIAS,  TK_ANNOTATION, TK_STRUCTURE, TK_UNION,
                                                 TK_BITSET, TK_SEQUENCE,   TK_ARRAY,     TK_MAP,
                                                 TK_ENUM,   TK_BITMASK};
// The asserts check only the count, not the order, so the variants' alternative order must be kept
// in line with kKinds by hand. kind() and decode_alternative both index kKinds by variant
// position. Example: index 2, MinimalStructType, is written as TK_STRUCTURE.
static_assert(std::variant_size_v<MinimalTypeObject::Value> == kKinds.size());
static_assert(std::variant_size_v<CompleteTypeObject::Value> == kKinds.size());

// ---- Minimal forms ----------------------------------------------------------------

template <typename A>
void describe(A& a, MinimalAliasType& t) {
  // The empty delimited section holds the header's place, which the complete form fills with the
  // type detail. The body's own section follows in both forms.
  a.u16(t.alias_flags);
  a.delimited([] {});
  a.delimited([&] {
    a.u16(t.body.related_flags);
    a.type_id(t.body.related_type);
  });
}

template <typename A>
void describe(A& a, MinimalAnnotationType& t) {
  // The header section is empty in the minimal form, while the complete form puts the annotation
  // name there. Each parameter here is identified by its name hash rather than its name.
  a.u16(t.annotation_flag);
  a.delimited([] {});
  appendable_list(a, t.member_seq, [&](MinimalAnnotationParameter& p) {
    a.u16(p.common.member_flags);
    a.type_id(p.common.member_type_id);
    a.octets(p.name_hash);
    describe(a, p.default_value);
  });
}

template <typename A>
void describe(A& a, CommonStructMember& m) {
  // The common member is final, so its three fields follow one another with no section around
  // them.
  a.u32(m.member_id);
  a.u16(m.member_flags);
  a.type_id(m.member_type_id);
}

template <typename A>
void describe(A& a, MinimalStructType& t) {
  a.u16(t.struct_flags);
  // In the minimal form the header section holds only the base type; the complete form adds the
  // detail after it.
  a.delimited([&] { a.type_id(t.base_type); });
  appendable_list(a, t.member_seq, [&](MinimalStructMember& m) {
    describe(a, m.common);
    describe(a, m.detail);
  });
}

template <typename A>
void describe(A& a, CommonUnionMember& m) {
  a.u32(m.member_id);
  a.u16(m.member_flags);
  a.type_id(m.type_id);
  // Labels form a plain sequence, not a delimited one, because the common member is final.
  a.sequence(m.label_seq, [&](std::int32_t& label) { a.i32(label); });
}

template <typename A>
void describe(A& a, CommonDiscriminatorMember& d) {
  a.u16(d.member_flags);
  a.type_id(d.type_id);
}

template <typename A>
void describe(A& a, MinimalUnionType& t) {
  a.u16(t.union_flags);
  a.delimited([] {});
  // The discriminator gets its own section. In the complete form the same section also carries the
  // discriminator's builtin and custom annotations.
  a.delimited([&] { describe(a, t.discriminator); });
  appendable_list(a, t.member_seq, [&](MinimalUnionMember& m) {
    describe(a, m.common);
    describe(a, m.detail);
  });
}

template <typename A>
void describe(A& a, CommonBitfield& f) {
  a.u16(f.position);
  a.u16(f.flags);
  a.octet(f.bitcount);
  a.octet(f.holder_type);
}

template <typename A>
void describe(A& a, MinimalBitsetType& t) {
  // The bitset type is itself appendable, so the whole record, flags included, sits inside one
  // delimited section. This differs from structures and unions, which are final.
  a.delimited([&] {
    a.u16(t.bitset_flags);
    a.delimited([] {});
    appendable_list(a, t.field_seq, [&](MinimalBitfield& f) {
      describe(a, f.common);
      describe(a, f.detail);
    });
  });
}

template <typename A>
void describe(A& a, MinimalSequenceType& t) {
  a.u16(t.collection_flag);
  // The header section holds the bound, and the element gets its own section around its common
  // part.
  a.delimited([&] { a.u32(t.bound); });
  a.delimited([&] { describe(a, t.element); });
}

template <typename A>
void describe_bounds(A& a, std::vector<std::uint32_t>& bounds) {
  // One u32 per array dimension, as a plain sequence.
  a.sequence(bounds, [&](std::uint32_t& bound) { a.u32(bound); });
}

template <typename A>
void describe(A& a, MinimalArrayType& t) {
  a.u16(t.collection_flag);
  a.delimited([&] { describe_bounds(a, t.bound_seq); });
  a.delimited([&] { describe(a, t.element); });
}

template <typename A>
void describe(A& a, MinimalMapType& t) {
  a.u16(t.collection_flag);
  a.delimited([&] { a.u32(t.bound); });
  // Key and element each get a section, with the key written first.
  a.delimited([&] { describe(a, t.key); });
  a.delimited([&] { describe(a, t.element); });
}

template <typename A>
void describe(A& a, CommonEnumeratedLiteral& l) {
  // The common literal is appendable, so value and flags are enclosed in their own section.
  a.delimited([&] {
    a.i32(l.value);
    a.u16(l.flags);
  });
}

template <typename A>
void describe(A& a, MinimalEnumeratedType& t) {
  a.u16(t.enum_flags);
  // The enumeration header section carries only the bit bound.
  a.delimited([&] { a.u16(t.bit_bound); });
  appendable_list(a, t.literal_seq, [&](MinimalEnumeratedLiteral& l) {
    describe(a, l.common);
    describe(a, l.detail);
  });
}

template <typename A>
void describe(A& a, CommonBitflag& f) {
  // The common bitflag is final: position and flags are written with no section.
  a.u16(f.position);
  a.u16(f.flags);
}

template <typename A>
void describe(A& a, MinimalBitmaskType& t) {
  // Like the bitset, the whole bitmask record is one delimited section, with the header nested
  // inside it.
  a.delimited([&] {
    a.u16(t.bitmask_flags);
    a.delimited([&] { a.u16(t.bit_bound); });
    appendable_list(a, t.flag_seq, [&](MinimalBitflag& f) {
      describe(a, f.common);
      describe(a, f.detail);
    });
  });
}

// ---- Complete forms ---------------------------------------------------------------

template <typename A>
void describe(A& a, CompleteAliasType& t) {
  a.u16(t.alias_flags);
  // The detail fills the header section. The body section adds the member-level builtin and custom
  // annotations after the related type.
  a.delimited([&] { describe(a, t.detail); });
  a.delimited([&] {
    a.u16(t.body.related_flags);
    a.type_id(t.body.related_type);
    describe_builtin_member(a, t.ann_builtin);
    describe_custom(a, t.ann_custom);
  });
}

template <typename A>
void describe(A& a, CompleteAnnotationType& t) {
  a.u16(t.annotation_flag);
  // The header section holds the annotation's name, and each parameter carries its name as a
  // string instead of a hash.
  a.delimited([&] { a.string(t.annotation_name); });
  appendable_list(a, t.member_seq, [&](CompleteAnnotationParameter& p) {
    a.u16(p.common.member_flags);
    a.type_id(p.common.member_type_id);
    a.string(p.name);
    describe(a, p.default_value);
  });
}

template <typename A>
void describe(A& a, CompleteStructType& t) {
  a.u16(t.struct_flags);
  a.delimited([&] {
    a.type_id(t.base_type);
    describe(a, t.detail);
  });
  appendable_list(a, t.member_seq, [&](CompleteStructMember& m) {
    describe(a, m.common);
    describe(a, m.detail);
  });
}

template <typename A>
void describe(A& a, CompleteUnionType& t) {
  a.u16(t.union_flags);
  // The union header holds only the detail. The discriminator section then carries type-level
  // builtin annotations, not member-level ones.
  a.delimited([&] { describe(a, t.detail); });
  a.delimited([&] {
    describe(a, t.discriminator.common);
    describe_builtin_type(a, t.discriminator.ann_builtin);
    describe_custom(a, t.discriminator.ann_custom);
  });
  appendable_list(a, t.member_seq, [&](CompleteUnionMember& m) {
    describe(a, m.common);
    describe(a, m.detail);
  });
}

template <typename A>
void describe(A& a, CompleteBitsetType& t) {
  a.delimited([&] {
    a.u16(t.bitset_flags);
    // The detail is the only content of the bitset's inner header section.
    a.delimited([&] { describe(a, t.detail); });
    appendable_list(a, t.field_seq, [&](CompleteBitfield& f) {
      describe(a, f.common);
      describe(a, f.detail);
    });
  });
}

template <typename A>
void describe_optional_detail(A& a, std::optional<CompleteTypeDetail>& detail) {
  // Sequence and map headers carry the detail as optional, while arrays always carry it.
  a.optional(detail, [&](CompleteTypeDetail& d) { describe(a, d); });
}

template <typename A>
void describe(A& a, CompleteSequenceType& t) {
  a.u16(t.collection_flag);
  a.delimited([&] {
    a.u32(t.bound);
    describe_optional_detail(a, t.detail);
  });
  // The element follows the header section directly rather than inside an extra section written
  // here.
  describe(a, t.element);
}

template <typename A>
void describe(A& a, CompleteArrayType& t) {
  a.u16(t.collection_flag);
  a.delimited([&] {
    describe_bounds(a, t.bound_seq);
    describe(a, t.detail);
  });
  // Bounds and detail share the header section, and the element follows it.
  describe(a, t.element);
}

template <typename A>
void describe(A& a, CompleteMapType& t) {
  a.u16(t.collection_flag);
  a.delimited([&] {
    a.u32(t.bound);
    describe_optional_detail(a, t.detail);
  });
  // The key is written before the element, each with its annotations.
  describe(a, t.key);
  describe(a, t.element);
}

template <typename A>
void describe(A& a, CompleteEnumeratedType& t) {
  a.u16(t.enum_flags);
  a.delimited([&] {
    // The header section holds the bit bound first, then the type detail.
    a.u16(t.bit_bound);
    describe(a, t.detail);
  });
  appendable_list(a, t.literal_seq, [&](CompleteEnumeratedLiteral& l) {
    describe(a, l.common);
    describe(a, l.detail);
  });
}

template <typename A>
void describe(A& a, CompleteBitmaskType& t) {
  a.delimited([&] {
    a.u16(t.bitmask_flags);
    // The inner header section holds the bit bound and then the detail, all inside the bitmask's
    // outer section.
    a.delimited([&] {
      a.u16(t.bit_bound);
      describe(a, t.detail);
    });
    appendable_list(a, t.flag_seq, [&](CompleteBitflag& f) {
      describe(a, f.common);
      describe(a, f.detail);
    });
  });
}

// ---- The two unions ---------------------------------------------------------------

// Reads the alternative whose type kind is `kind`; an unknown kind fails with it.
template <typename Value, std::size_t I = 0>
void decode_alternative(xcdr2::Decoder& d, Value& value, std::uint8_t kind) {
  if constexpr (I < kKinds.size()) {
    if (kKinds[I] == kind) return describe(d, value.template emplace<I>());
    decode_alternative<Value, I + 1>(d, value, kind);
  } else {
    d.fail(cdr::DecodeError::InvalidValue{kind});
  }
}

template <typename A, typename Object>
void describe_object(A& a, Object& object) {
  // When reading, kind starts as the default alternative's kind and is overwritten by the octet
  // read. When writing, it is the current alternative's kind.
  std::uint8_t kind = kKinds[object.value.index()];
  a.octet(kind);
  if constexpr (A::reading) {
    // Dispatches only if the octet was read, so a short buffer reports end of data rather than an
    // unknown kind.
    if (a.ok()) decode_alternative(a, object.value, kind);
  } else {
    std::visit([&](auto& alternative) { describe(a, alternative); }, object.value);
  }
}

template <typename A>
void describe(A& a, MinimalTypeObject& object) {
  describe_object(a, object);
}

template <typename A>
void describe(A& a, CompleteTypeObject& object) {
  describe_object(a, object);
}

template <typename A>
void describe(A& a, TypeObject& object) {
  // The whole object is one delimited section. When reading, the default object's equivalence kind
  // only seeds the variable before the octet replaces it.
  a.delimited([&] {
    std::uint8_t kind = object.equivalence_kind();
    a.octet(kind);
    if constexpr (A::reading) {
      if (!a.ok()) return;
      if (kind == EK_MINIMAL) return describe(a, object.value.template emplace<MinimalTypeObject>());
      if (kind == EK_COMPLETE) return describe(a, object.value.template emplace<CompleteTypeObject>());
      // Any equivalence kind other than minimal or complete fails, carrying the kind read.
      a.fail(cdr::DecodeError::InvalidValue{kind});
    } else {
      std::visit([&](auto& form) { describe(a, form); }, object.value);
    }
  });
}

template <typename Record>
std::expected<void, cdr::EncodeError> encode_record(const Record& record, cdr::BufferWriter& writer) {
  xcdr2::Encoder encoder(writer);
  // describe takes mutable references so the Decoder can fill them.
  describe(encoder, const_cast<Record&>(record));  // the encoder only reads
  return encoder.result();
}

template <typename Record>
std::expected<Record, cdr::DecodeError> decode_record(cdr::BufferReader& reader) {
  xcdr2::Decoder decoder(reader);
  Record record;
  describe(decoder, record);
  // Returns the first error the decoder met, before the caller's reader is assigned.
  if (!decoder.ok()) return std::unexpected(*decoder.error());
  // Hands the end position back so the caller continues right after the record.
  reader = decoder.reader();
  return record;
}

}  // namespace

// Maps the held alternative's index to its type kind through kKinds.
std::uint8_t MinimalTypeObject::kind() const { return kKinds[value.index()]; }

std::expected<void, cdr::EncodeError> MinimalTypeObject::encode_into(cdr::BufferWriter& writer) const {
  return encode_record(*this, writer);
}

std::expected<MinimalTypeObject, cdr::DecodeError> MinimalTypeObject::decode_from(cdr::BufferReader& reader) {
  return decode_record<MinimalTypeObject>(reader);
}

std::uint8_t CompleteTypeObject::kind() const { return kKinds[value.index()]; }

std::expected<void, cdr::EncodeError> CompleteTypeObject::encode_into(cdr::BufferWriter& writer) const {
  return encode_record(*this, writer);
}

std::expected<CompleteTypeObject, cdr::DecodeError> CompleteTypeObject::decode_from(
    cdr::BufferReader& reader) {
  return decode_record<CompleteTypeObject>(reader);
}

std::expected<void, cdr::EncodeError> TypeObject::encode_into(cdr::BufferWriter& writer) const {
  return encode_record(*this, writer);
}

std::expected<TypeObject, cdr::DecodeError> TypeObject::decode_from(cdr::BufferReader& reader) {
  return decode_record<TypeObject>(reader);
}

// Uses a fresh little-endian writer, so alignment counts from its start.
std::expected<std::vector<std::uint8_t>, cdr::EncodeError> TypeObject::to_bytes_le() const {
  cdr::BufferWriter writer(true);
  if (auto r = encode_into(writer); !r) return std::unexpected(r.error());
  return writer.take();
}

}  // namespace kelvane::xtypes
