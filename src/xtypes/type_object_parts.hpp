/*
 * Each describe function lists the fields of one part in wire order, and the same code serves both
 * directions: an Encoder writes from the fields and a Decoder fills them, told apart by A::reading
 * and by what the calls on a do. Annotations nest inside delimited blocks, optionals and
 * sequences, and details and collection elements reach them through describe_custom and
 * describe_builtin_member. with_alternative and narrow fit variant fields and wider integer fields
 * into that single description.
 */
#pragma once

// Wire descriptions of the pieces type objects share (annotations, details, members),
// run by the minimal and the complete type-object codecs with an xcdr2 Encoder or
// Decoder.

#include <string_view>

#include "xtypes/type_object.hpp"
#include "xtypes/xcdr2.hpp"

namespace kelvane::xtypes::parts {

inline constexpr std::string_view kValueKindMismatch = "annotation value does not match its kind";

// The alternative T of a variant: created when decoding; when encoding it must be the
// one held (otherwise encoding fails with `mismatch`).
template <typename T, typename A, typename Variant, typename Body>
void with_alternative(A& a, Variant& v, std::string_view mismatch, Body&& body) {
  // When reading, emplace replaces whatever the variant held, so body always fills a freshly
  // constructed T.
  if constexpr (A::reading) {
    body(v.template emplace<T>());
  } else if (auto* held = std::get_if<T>(&v)) {
    body(*held);
  } else {
    // A wrong alternative writes nothing; the mismatch is reported through a.fail instead.
    a.fail(mismatch);
  }
}

// An integer of the width `Wire` kept in a wider field.
template <typename Wire, typename A, typename Field, typename Op>
void narrow(A& a, Field& field, Op op) {
  // Encoding truncates the field to Wire; decoding stores what op read back: for a uint8_t wire, a
  // read of 0xFF leaves 255 in a uint64_t field.
  auto wire = static_cast<Wire>(field);
  (a.*op)(wire);
  field = static_cast<Field>(wire);
}

template <typename A>
void describe(A& a, AnnotationParameterValue& v) {
  using Value = AnnotationParameterValue;
  // The kind comes first because it picks the alternative.
  a.octet(v.kind);
  // Stopping here after a failed read keeps an alternative from being emplaced for a kind that was
  // never read.
  if (!a.ok()) return;
  // Every value narrower than 64 bits is kept in the uint64_t alternative and sent at its own
  // width, e.g. an int16 as two bytes through u16.
  const auto scalar = [&](auto op, auto wire) {
    with_alternative<std::uint64_t>(a, v.value, kValueKindMismatch,
                                    [&](std::uint64_t& bits) { narrow<decltype(wire)>(a, bits, op); });
  };
  switch (v.kind) {
    case 0x01:  // boolean
    case 0x02:  // byte
    case 0x0C:  // int8
    case 0x0D:  // uint8
    case 0x10:  // char8
      return scalar(&A::octet, std::uint8_t{});
    case 0x03:  // int16
    case 0x06:  // uint16
    case 0x11:  // char16
      return scalar(&A::u16, std::uint16_t{});
    case 0x04:  // int32
    case 0x07:  // uint32
    case 0x09:  // float32
    case TK_ENUM:
      return scalar(&A::u32, std::uint32_t{});
    case 0x05:  // int64
    case 0x08:  // uint64
    case 0x0A:  // float64
      // The 64-bit kinds use the uint64_t field directly, with no narrowing.
      return with_alternative<std::uint64_t>(a, v.value, kValueKindMismatch,
                                             [&](std::uint64_t& x) { a.u64(x); });
    case 0x0B:  // float128
      // A float128 goes as its words in order, each as a u32.
      return with_alternative<Value::Float128>(a, v.value, kValueKindMismatch, [&](Value::Float128& f) {
        for (auto& word : f.words) a.u32(word);
      });
    case TK_STRING8:
      return with_alternative<std::string>(a, v.value, kValueKindMismatch,
                                           [&](std::string& s) { a.string(s); });
    case TK_STRING16:
      return with_alternative<Value::WideString>(a, v.value, kValueKindMismatch,
                                                 [&](Value::WideString& w) { a.octet_sequence(w.bytes); });
    default:  // an extended value: a mutable type without known members
      // The extended alternative holds no data here; its wire form is a delimited block with an
      // empty body.
      return with_alternative<Value::Extended>(a, v.value, kValueKindMismatch,
                                               [&](Value::Extended&) { a.delimited([] {}); });
  }
}

template <typename A>
void describe(A& a, AppliedAnnotationParameter& p) {
  a.delimited([&] {
    a.octets(p.paramname_hash);
    describe(a, p.value);
  });
}

template <typename A>
void describe(A& a, AppliedAnnotation& ann) {
  a.delimited([&] {
    a.type_id(ann.annotation_typeid);
    // When present, the parameters form a delimited sequence, and each parameter adds its own
    // delimited block through the describe above.
    a.optional(ann.param_seq, [&](std::vector<AppliedAnnotationParameter>& params) {
      a.delimited_sequence(params, [&](AppliedAnnotationParameter& p) { describe(a, p); });
    });
  });
}

template <typename A>
void describe_custom(A& a, std::optional<AppliedAnnotationSeq>& custom) {
  a.optional(custom, [&](AppliedAnnotationSeq& seq) {
    a.delimited_sequence(seq, [&](AppliedAnnotation& ann) { describe(a, ann); });
  });
}

template <typename A>
void describe(A& a, AppliedBuiltinMemberAnnotations& b) {
  // The wire order is unit, min, max, hash_id, each optional, and a peer must use the same order.
  a.delimited([&] {
    a.optional(b.unit, [&](std::string& s) { a.string(s); });
    a.optional(b.min, [&](AnnotationParameterValue& v) { describe(a, v); });
    a.optional(b.max, [&](AnnotationParameterValue& v) { describe(a, v); });
    a.optional(b.hash_id, [&](std::string& s) { a.string(s); });
  });
}

template <typename A>
void describe_builtin_member(A& a, std::optional<AppliedBuiltinMemberAnnotations>& builtin) {
  a.optional(builtin, [&](AppliedBuiltinMemberAnnotations& b) { describe(a, b); });
}

template <typename A>
void describe_builtin_type(A& a, std::optional<AppliedBuiltinTypeAnnotations>& builtin) {
  a.optional(builtin, [&](AppliedBuiltinTypeAnnotations& b) {
    a.delimited([&] {
      a.optional(b.verbatim, [&](AppliedVerbatimAnnotation& v) {
        a.string(v.placement);
        a.string(v.language);
        a.string(v.text);
      });
    });
  });
}

template <typename A>
void describe(A& a, CompleteTypeDetail& d) {
  // A type detail ends with its name, while a member detail below starts with it.
  describe_builtin_type(a, d.ann_builtin);
  describe_custom(a, d.ann_custom);
  a.string(d.type_name);
}

template <typename A>
void describe(A& a, CompleteMemberDetail& d) {
  a.string(d.name);
  describe_builtin_member(a, d.ann_builtin);
  describe_custom(a, d.ann_custom);
}

template <typename A>
void describe(A& a, MinimalMemberDetail& d) {
  // A minimal member carries only its name hash and no annotations.
  a.octets(d.name_hash);
}

template <typename A>
void describe(A& a, CommonCollectionElement& e) {
  a.u16(e.element_flags);
  a.type_id(e.type);
}

template <typename A>
void describe(A& a, CompleteCollectionElement& e) {
  // Unlike the type and member details, which are written bare, a complete collection element sits
  // in a delimited block; it takes the detail's annotations but no name.
  a.delimited([&] {
    describe(a, e.common);
    describe_builtin_member(a, e.detail.ann_builtin);
    describe_custom(a, e.detail.ann_custom);
  });
}

// A list of appendable records: DHEADER, count, each record in a DHEADER of its own.
template <typename A, typename T, typename Body>
void appendable_list(A& a, std::vector<T>& list, Body&& body) {
  a.delimited_sequence(list, [&](T& element) { a.delimited([&] { body(element); }); });
}

}  // namespace kelvane::xtypes::parts
