/*
 * Encodes and decodes TypeInformation as a mutable XCDR2 structure with two members, one per
 * equivalence kind. Each member holds an appendable TypeIdentifierWithDependencies. describe is
 * one template that both the xcdr2 Encoder and Decoder drive, so encoding and decoding walk the
 * same fields in the same order: the identifier with size, the dependency count, then the
 * delimited sequence of dependencies.
 */
#include "xtypes/type_information.hpp"

#include "xtypes/xcdr2.hpp"

namespace kelvane::xtypes {

namespace {

// Shared by encoder and decoder, so a change to the field order affects both directions at once.
template <typename A>
void describe(A& a, TypeIdentifierWithDependencies& t) {
  a.delimited([&] {
    a.type_id_with_size(t.typeid_with_size);
    a.i32(t.dependent_typeid_count);
    a.delimited_sequence(t.dependent_typeids, [&](TypeIdentifierWithSize& d) { a.type_id_with_size(d); });
  });
}

}  // namespace

std::expected<std::vector<std::uint8_t>, cdr::EncodeError> TypeInformation::to_bytes_le() const {
  // true selects little-endian output, the form to_bytes_le returns.
  cdr::BufferWriter writer(true);
  xcdr2::Encoder encoder(writer);
  // describe takes a mutable reference because decoding writes through it; here it only reads.
  auto& self = const_cast<TypeInformation&>(*this);  // the encoder only reads
  encoder.delimited([&] {
    encoder.member(TYPE_INFORMATION_MINIMAL_ID, xcdr2::LengthCode::NextInt,
                   [&] { describe(encoder, self.minimal); });
    encoder.member(TYPE_INFORMATION_COMPLETE_ID, xcdr2::LengthCode::NextInt,
                   [&] { describe(encoder, self.complete); });
  });
  // Encoding errors are collected in the encoder and checked once, after both members are written.
  if (auto r = encoder.result(); !r) return std::unexpected(r.error());
  return writer.take();
}

std::expected<TypeInformation, cdr::DecodeError> TypeInformation::decode_from(cdr::BufferReader& reader) {
  xcdr2::Decoder decoder(reader);
  TypeInformation info;
  bool has_minimal = false;
  bool has_complete = false;
  decoder.mutable_members([&](std::uint32_t id, xcdr2::Decoder& member) {
    if (id == TYPE_INFORMATION_MINIMAL_ID) {
      describe(member, info.minimal);
      has_minimal = true;
      return true;
    }
    if (id == TYPE_INFORMATION_COMPLETE_ID) {
      describe(member, info.complete);
      has_complete = true;
      return true;
    }
    // Any member id other than the two known ones is reported as not handled by returning false.
    return false;
  });
  if (!decoder.ok()) return std::unexpected(*decoder.error());
  // Both members are required. A missing one is reported as an UnexpectedEof of 4 bytes at the
  // decoder's position.
  if (!has_minimal || !has_complete)
    return std::unexpected(cdr::DecodeError::UnexpectedEof{4, decoder.reader().position()});
  // The caller's reader takes the decoder's position only on success.
  reader = decoder.reader();
  return info;
}

std::expected<TypeInformation, cdr::DecodeError> TypeInformation::from_bytes(
    std::span<const std::uint8_t> bytes, bool little_endian) {
  cdr::BufferReader reader(bytes, little_endian);
  return decode_from(reader);
}

}  // namespace kelvane::xtypes
