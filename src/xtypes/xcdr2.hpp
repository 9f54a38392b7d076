#pragma once

// Extended CDR version 2 as type objects, type information and type-lookup messages use
// it: delimiter headers (DHEADER) before appendable and mutable types and before lists of
// non-primitive elements, member headers (EMHEADER) in mutable types, a one-byte flag
// before optional members, and no alignment beyond 4 bytes.
//
// One description of a record serves both directions: `describe(Archive&, Record&)` is
// written once against the operations below and run with an Encoder or a Decoder. The
// Encoder only reads what it is given.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "cdr/buffer.hpp"
#include "xtypes/type_identifier.hpp"

namespace kelvane::xtypes::xcdr2 {

// Largest number of list entries reserved before the entries have been read.
inline constexpr std::size_t MAX_PRESIZED_ELEMENTS = 4096;

// EMHEADER length codes: 4 = a NEXTINT with the length follows; 5 = the member's own
// leading length word (its DHEADER or element count) tells the length.
enum class LengthCode : std::uint8_t { NextInt = 4, LeadingWord = 5 };

// Most significant bit of an EMHEADER: a reader that does not know the member must fail.
inline constexpr std::uint32_t EMHEADER_MUST_UNDERSTAND = 0x8000'0000U;
inline constexpr std::uint32_t EMHEADER_MEMBER_ID_MASK = 0x0FFF'FFFFU;

class Encoder {
 public:
  static constexpr bool reading = false;

  explicit Encoder(cdr::BufferWriter& writer) : writer_(writer) {}

  void octet(std::uint8_t& v) { writer_.write_u8(v); }
  void u16(std::uint16_t& v) { writer_.write_u16(v); }
  void u32(std::uint32_t& v) { writer_.write_u32(v); }
  void i32(std::int32_t& v) { writer_.write_i32(v); }
  // 8-byte values are aligned to 4 in this encoding.
  void u64(std::uint64_t& v);
  template <std::size_t N>
  void octets(std::array<std::uint8_t, N>& v) {
    writer_.write_bytes(v);
  }
  // u32 length, then the bytes (a sequence<octet>).
  void octet_sequence(std::vector<std::uint8_t>& v);
  void string(std::string& v);
  void type_id(TypeIdentifier& v);
  void type_id_with_size(TypeIdentifierWithSize& v);

  // A DHEADER holding the length of what `body` writes.
  template <typename Body>
  void delimited(Body&& body) {
    const std::size_t start = begin_length();
    body();
    end_length(start);
  }
  template <typename T, typename Body>
  void optional(std::optional<T>& v, Body&& body) {
    writer_.write_bool(v.has_value());
    if (v) body(*v);
  }
  template <typename T, typename Element>
  void sequence(std::vector<T>& v, Element&& element) {
    if (v.size() > UINT32_MAX) return fail("sequence length exceeds u32::MAX");
    writer_.write_u32(static_cast<std::uint32_t>(v.size()));
    for (T& e : v) element(e);
  }
  // A list of non-primitive elements: DHEADER, count, elements.
  template <typename T, typename Element>
  void delimited_sequence(std::vector<T>& v, Element&& element) {
    delimited([&] { sequence(v, element); });
  }
  // One member of a mutable type. With LeadingWord, `body` must start with its own
  // length word (a DHEADER or an element count).
  template <typename Body>
  void member(std::uint32_t id, LengthCode code, Body&& body) {
    writer_.write_u32((static_cast<std::uint32_t>(code) << 28) | (id & EMHEADER_MEMBER_ID_MASK));
    if (code == LengthCode::LeadingWord) return body();
    const std::size_t start = begin_length();
    body();
    end_length(start);
  }

  void fail(std::string_view text) {
    if (!error_) error_ = cdr::EncodeError::ValueTooLarge{text};
  }
  [[nodiscard]] bool ok() const { return !error_.has_value(); }
  [[nodiscard]] cdr::BufferWriter& writer() { return writer_; }
  [[nodiscard]] std::expected<void, cdr::EncodeError> result() const {
    if (error_) return std::unexpected(*error_);
    return {};
  }

 private:
  std::size_t begin_length();
  void end_length(std::size_t start);

  cdr::BufferWriter& writer_;
  std::optional<cdr::EncodeError> error_;
};

class Decoder {
 public:
  static constexpr bool reading = true;

  explicit Decoder(cdr::BufferReader reader) : reader_(reader) {}

  void octet(std::uint8_t& v) { take(reader_.read_u8(), v); }
  void u16(std::uint16_t& v) { take(reader_.read_u16(), v); }
  void u32(std::uint32_t& v) { take(reader_.read_u32(), v); }
  void i32(std::int32_t& v) { take(reader_.read_i32(), v); }
  void u64(std::uint64_t& v);
  template <std::size_t N>
  void octets(std::array<std::uint8_t, N>& v) {
    if (!ok()) return;
    auto bytes = reader_.read_bytes(N);
    if (!bytes) return fail(bytes.error());
    std::copy(bytes->begin(), bytes->end(), v.begin());
  }
  void octet_sequence(std::vector<std::uint8_t>& v);
  void string(std::string& v) { take(reader_.read_string(), v); }
  void type_id(TypeIdentifier& v) {
    if (ok()) take(TypeIdentifier::decode_with_depth(reader_, 0), v);
  }
  void type_id_with_size(TypeIdentifierWithSize& v) {
    if (ok()) take(TypeIdentifierWithSize::decode(reader_), v);
  }

  // Runs `body` over the bytes the DHEADER delimits; bytes it leaves are a later
  // version's additions and are skipped.
  template <typename Body>
  void delimited(Body&& body) {
    auto span = delimited_span();
    if (!span) return;
    within(*span, body);
  }
  template <typename T, typename Body>
  void optional(std::optional<T>& v, Body&& body) {
    std::uint8_t present = 0;
    octet(present);
    if (!ok()) return;
    if (present > 1) return fail(cdr::DecodeError::InvalidValue{present});
    if (present == 0) return v.reset();
    body(v.emplace());
  }
  template <typename T, typename Element>
  void sequence(std::vector<T>& v, Element&& element) {
    const auto count = element_count();
    if (!count) return;
    v.clear();
    v.reserve(std::min({*count, reader_.remaining(), MAX_PRESIZED_ELEMENTS}));
    for (std::size_t i = 0; i < *count && ok(); ++i) element(v.emplace_back());
  }
  template <typename T, typename Element>
  void delimited_sequence(std::vector<T>& v, Element&& element) {
    delimited([&] { sequence(v, element); });
  }
  // The members of a mutable type: `on_member(id, body_decoder)` decodes a member it
  // knows from the body decoder and returns true; unknown members are skipped unless
  // they must be understood.
  template <typename OnMember>
  void mutable_members(OnMember&& on_member) {
    auto span = delimited_span();
    if (!span) return;
    cdr::BufferReader members(*span, reader_.little_endian());
    while (ok() && members.remaining() > 0) {
      auto header = next_member(members);
      if (!header) return;
      Decoder body(cdr::BufferReader(header->body, reader_.little_endian()));
      const bool known = on_member(header->id, body);
      if (!body.ok()) return fail(*body.error_);
      if (!known && header->must_understand) return fail(cdr::DecodeError::InvalidValue{0});
    }
  }

  // Runs `body` with this decoder reading `bytes` instead; afterwards it reads on where it was.
  template <typename Body>
  void within(std::span<const std::uint8_t> bytes, Body&& body) {
    cdr::BufferReader outer = std::exchange(reader_, cdr::BufferReader(bytes, reader_.little_endian()));
    body();
    reader_ = outer;
  }

  void fail(cdr::DecodeError error) {
    if (!error_) error_ = std::move(error);
  }
  [[nodiscard]] bool ok() const { return !error_.has_value(); }
  [[nodiscard]] const std::optional<cdr::DecodeError>& error() const { return error_; }
  [[nodiscard]] cdr::BufferReader& reader() { return reader_; }

 private:
  struct MemberHeader {
    std::uint32_t id = 0;
    bool must_understand = false;
    std::span<const std::uint8_t> body;
  };

  template <typename T, typename V>
  void take(std::expected<T, cdr::DecodeError> read, V& out) {
    if (!ok()) return;
    if (!read) return fail(read.error());
    out = std::move(*read);
  }
  // Reads a DHEADER and takes the bytes it counts.
  std::optional<std::span<const std::uint8_t>> delimited_span();
  // A list count no larger than the bytes left (every list entry takes at least one).
  std::optional<std::size_t> element_count();
  std::optional<MemberHeader> next_member(cdr::BufferReader& members);

  cdr::BufferReader reader_;
  std::optional<cdr::DecodeError> error_;
};

}  // namespace kelvane::xtypes::xcdr2
