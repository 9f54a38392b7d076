/*
 * Implements the out-of-line parts of the Encoder and Decoder: 8-byte integers as two 4-byte
 * words, length-prefixed octet lists, DHEADER back-patching and EMHEADER parsing for mutable
 * members. The Encoder's begin_length writes a zero placeholder that end_length overwrites once
 * the body is written, so the two must bracket the body. Decoder reads check ok() first, so after
 * fail the first error is the one kept.
 */
#include "xtypes/xcdr2.hpp"

namespace kelvane::xtypes::xcdr2 {

void Encoder::u64(std::uint64_t& v) {
  const auto low = static_cast<std::uint32_t>(v);
  const auto high = static_cast<std::uint32_t>(v >> 32);
  // Word order follows the stream's byte order. Little-endian writes the low word first, so
  // 0x0000000100000002 goes out as 2 then 1; big-endian writes 1 then 2.
  writer_.write_u32(writer_.little_endian() ? low : high);
  writer_.write_u32(writer_.little_endian() ? high : low);
}

void Encoder::octet_sequence(std::vector<std::uint8_t>& v) {
  // The count is a u32 on the wire, so a longer vector is refused before anything is written.
  if (v.size() > UINT32_MAX) return fail("sequence length exceeds u32::MAX");
  writer_.write_u32(static_cast<std::uint32_t>(v.size()));
  writer_.write_bytes(v);
}

void Encoder::string(std::string& v) {
  if (auto r = writer_.write_string(v); !r) fail(r.error().value.text);
}

void Encoder::type_id(TypeIdentifier& v) {
  if (auto r = v.encode_into(writer_); !r) fail(r.error().value.text);
}

void Encoder::type_id_with_size(TypeIdentifierWithSize& v) {
  if (auto r = v.encode_into(writer_); !r) fail(r.error().value.text);
}

std::size_t Encoder::begin_length() {
  // This is the DHEADER placeholder. The returned position is just past it, where the counted
  // bytes begin.
  writer_.write_u32(0);
  return writer_.position();
}

void Encoder::end_length(std::size_t start) {
  const std::size_t length = writer_.position() - start;
  if (length > UINT32_MAX) return fail("sequence length exceeds u32::MAX");
  // The placeholder sits 4 bytes before start. For example, begin_length at offset 4 fills bytes
  // 4..7 and returns 8; a body ending at 20 gives length 12, which is patched into offset 4.
  writer_.patch_u32(start - 4, static_cast<std::uint32_t>(length));
}

void Decoder::u64(std::uint64_t& v) {
  std::uint32_t first = 0;
  std::uint32_t second = 0;
  u32(first);
  u32(second);
  const bool le = reader_.little_endian();
  // This reverses the Encoder's word order: in little-endian the first word read is the low half.
  v = (static_cast<std::uint64_t>(le ? second : first) << 32) | (le ? first : second);
}

void Decoder::octet_sequence(std::vector<std::uint8_t>& v) {
  std::uint32_t length = 0;
  u32(length);
  if (!ok()) return;
  auto bytes = reader_.read_bytes(length);
  if (!bytes) return fail(bytes.error());
  v.assign(bytes->begin(), bytes->end());
}

std::optional<std::span<const std::uint8_t>> Decoder::delimited_span() {
  std::uint32_t length = 0;
  u32(length);
  if (!ok()) return std::nullopt;
  auto bytes = reader_.read_bytes(length);
  if (!bytes) {
    fail(bytes.error());
    return std::nullopt;
  }
  return *bytes;
}

std::optional<std::size_t> Decoder::element_count() {
  std::uint32_t count = 0;
  u32(count);
  if (!ok()) return std::nullopt;
  // Every element takes at least one byte, so a count larger than the bytes left can never be met.
  // Refusing it here keeps a bad count from driving a long loop.
  if (count > reader_.remaining()) {
    fail(cdr::DecodeError::UnexpectedEof{count, reader_.position()});
    return std::nullopt;
  }
  return count;
}

std::optional<Decoder::MemberHeader> Decoder::next_member(cdr::BufferReader& members) {
  auto header = members.read_u32();
  if (!header) {
    fail(header.error());
    return std::nullopt;
  }
  MemberHeader member;
  member.id = *header & EMHEADER_MEMBER_ID_MASK;
  member.must_understand = (*header & EMHEADER_MUST_UNDERSTAND) != 0;
  // Bits 28..30 hold the length code; bit 31 is must-understand and bits 0..27 are the id.
  const std::uint32_t code = (*header >> 28) & 0x7;
  std::uint64_t length = 0;
  // Codes 0 to 3 mean a fixed body of 1, 2, 4 or 8 bytes.
  if (code < 4) {
    length = std::uint64_t{1} << code;
  } else {
    // Codes 5 to 7 read the member's own leading word without consuming it.
    cdr::BufferReader peek = members;
    // Code 4 consumes its NEXTINT, which lies outside the body. Codes 5 to 7 read from the copy,
    // so the leading word stays inside the body.
    auto next = code == 4 ? members.read_u32() : peek.read_u32();
    if (!next) {
      fail(next.error());
      return std::nullopt;
    }
    static constexpr std::uint64_t kScale[] = {1, 1, 4, 8};
    // For codes 5 to 7 the body is the 4-byte word plus that word times 1, 4 or 8. For example,
    // code 6 with a leading count of 3 gives 4 + 4*3 = 16 bytes.
    length = code == 4 ? *next : 4 + kScale[code - 4] * *next;
  }
  // A length beyond what remains in the member list fails here rather than spilling past the
  // DHEADER's span.
  auto body = members.read_bytes(static_cast<std::size_t>(length));
  if (!body) {
    fail(body.error());
    return std::nullopt;
  }
  member.body = *body;
  return member;
}

}  // namespace kelvane::xtypes::xcdr2
