/*
 * Serializes and parses the type-lookup requests and replies. Each message is written by one
 * lambda over an xcdr2 Encoder and read by a mirror lambda over a Decoder. Both sides share small
 * describe helpers that take fields by reference, so the same code either reads or fills them.
 * with_encapsulation puts a little-endian XCDR2 header and trailing padding around the encoded
 * body. without_encapsulation checks that header through body_of, chooses the byte order, and
 * hands a default-constructed message to the decoder. Each call body is a delimited section
 * holding the operation hash and then the call's mutable members, and the first error in the
 * encoder or decoder becomes the result.
 */
#include "xtypes/type_lookup_messages.hpp"

#include "cdr/byte_order.hpp"
#include "xtypes/xcdr2.hpp"

namespace kelvane::xtypes {

namespace {

using xcdr2::Decoder;
using xcdr2::Encoder;
using xcdr2::LengthCode;

// Text put into the encoder's failure when a request or reply holds a continuation point longer
// than MAX_CONTINUATION_POINT.
constexpr std::string_view kContinuationPointTooLong = "continuation point exceeds 32 bytes";
// Payload of the InvalidValue error for a call hash that is neither getTypes nor
// getTypeDependencies.
constexpr std::uint8_t kUnknownCall = 0;

// The sequence number travels as a signed high word and then an unsigned low word. Rebuilding it
// after both calls stores the decoded value, and it leaves an encoded one unchanged. Example:
// 0x0000000100000002 splits into high 1 and low 2, and (1 << 32) | 2 gives the same number back.
template <typename A>
void describe(A& a, SampleIdentity& s) {
  a.octets(s.writer_guid);
  auto high = static_cast<std::int32_t>(s.sequence_number >> 32);
  auto low = static_cast<std::uint32_t>(s.sequence_number);
  a.i32(high);
  a.u32(low);
  s.sequence_number = (static_cast<std::int64_t>(high) << 32) | low;
}

template <typename A>
void describe_type_ids(A& a, std::vector<TypeIdentifier>& ids) {
  a.delimited_sequence(ids, [&](TypeIdentifier& id) { a.type_id(id); });
}

// The type object is written by its own encoder into the same writer, so the outer encoder's
// position moves with it. A failure there becomes a failure of the outer encoder carrying the same
// text. The early return keeps an encoder that has already failed from writing more.
void describe(Encoder& e, TypeObject& object) {
  if (!e.ok()) return;
  if (auto r = object.encode_into(e.writer()); !r) e.fail(r.error().value.text);
}

// decode_from hands its end position back to the reader it is given, so the outer decoder
// continues after the object. On error the failure is copied into the decoder and the object keeps
// its old value.
void describe(Decoder& d, TypeObject& object) {
  if (!d.ok()) return;
  auto decoded = TypeObject::decode_from(d.reader());
  if (!decoded) return d.fail(decoded.error());
  object = std::move(*decoded);
}

// The identifier comes first, then the object. With an Encoder or Decoder, the object goes through
// the matching non-template overload above.
template <typename A>
void describe(A& a, TypeIdentifierTypeObjectPair& pair) {
  a.type_id(pair.type_identifier);
  describe(a, pair.type_object);
}

template <typename A>
void describe(A& a, TypeIdentifierPair& pair) {
  a.type_id(pair.type_identifier1);
  a.type_id(pair.type_identifier2);
}

// Refuses a point longer than MAX_CONTINUATION_POINT before anything is written. This means an
// encoded message never carries a point that decode_continuation_point would reject.
void encode_continuation_point(Encoder& e, std::vector<std::uint8_t>& point) {
  if (point.size() > MAX_CONTINUATION_POINT) return e.fail(kContinuationPointTooLong);
  e.octet_sequence(point);
}

// Goes through the public decode_continuation_point, so requests and replies apply the same
// 32-byte limit.
void read_continuation_point(Decoder& d, std::vector<std::uint8_t>& point) {
  auto decoded = xtypes::decode_continuation_point(d.reader());
  if (!decoded) return d.fail(decoded.error());
  point = std::move(*decoded);
}

// The message body after a payload's 4-byte encapsulation header, in its byte order.
std::expected<cdr::BufferReader, cdr::DecodeError> body_of(std::span<const std::uint8_t> payload) {
  // Fewer than 4 bytes cannot hold the encapsulation header, so this fails as an unexpected end of
  // data.
  if (payload.size() < 4) return std::unexpected(cdr::DecodeError::UnexpectedEof{4, 0});
  // The identifier is read big-endian, so payload[1] is its low byte. Bytes 00 07 give
  // ENCAPSULATION_CDR2_LE, and the body is then read little-endian. The options bytes at 2 and 3
  // are not examined.
  const std::uint16_t identifier = cdr::load_u16(payload.data(), false);
  if (identifier != ENCAPSULATION_CDR2_LE && identifier != ENCAPSULATION_CDR2_BE)
    return std::unexpected(cdr::DecodeError::InvalidValue{payload[1]});
  return cdr::BufferReader(payload.subspan(4), identifier == ENCAPSULATION_CDR2_LE);
}

// Encodes `body` after an encapsulation header whose options count the final padding.
template <typename Body>
std::expected<std::vector<std::uint8_t>, cdr::EncodeError> with_encapsulation(Body&& body) {
  // Encodes little-endian to match the ENCAPSULATION_CDR2_LE identifier written below. The body is
  // encoded first so that its length, and from it the padding, is known before the header is
  // built.
  cdr::BufferWriter writer(true);
  Encoder encoder(writer);
  body(encoder);
  if (auto r = encoder.result(); !r) return std::unexpected(r.error());
  auto message = writer.take();
  // Padding brings the payload to a multiple of 4. A 10-byte message gets 2 zero bytes and a
  // 12-byte one gets none, and the header's last byte records that count.
  const std::size_t padding = (4 - message.size() % 4) % 4;
  std::vector<std::uint8_t> payload{0x00, ENCAPSULATION_CDR2_LE, 0x00, static_cast<std::uint8_t>(padding)};
  payload.insert(payload.end(), message.begin(), message.end());
  payload.insert(payload.end(), padding, 0);
  return payload;
}

// The message is default-constructed and filled by body. If an error is left in the decoder, that
// error is returned instead of the partly filled message. Bytes beyond what body reads, such as
// padding, are not checked.
template <typename Message, typename Body>
std::expected<Message, cdr::DecodeError> without_encapsulation(std::span<const std::uint8_t> payload,
                                                               Body&& body) {
  auto reader = body_of(payload);
  if (!reader) return std::unexpected(reader.error());
  Decoder decoder(*reader);
  Message message;
  body(decoder, message);
  if (!decoder.ok()) return std::unexpected(*decoder.error());
  return message;
}

}  // namespace

// Reads the u32 length and rejects anything above MAX_CONTINUATION_POINT before reading the bytes,
// then copies them out. A point of exactly 32 bytes passes, and a length past the end of the
// buffer fails in read_bytes.
std::expected<std::vector<std::uint8_t>, cdr::DecodeError> decode_continuation_point(
    cdr::BufferReader& reader) {
  auto length = reader.read_u32();
  if (!length) return std::unexpected(length.error());
  if (*length > MAX_CONTINUATION_POINT) return std::unexpected(cdr::DecodeError::InvalidValue{0});
  auto bytes = reader.read_bytes(*length);
  if (!bytes) return std::unexpected(bytes.error());
  return std::vector<std::uint8_t>(bytes->begin(), bytes->end());
}

std::expected<std::vector<std::uint8_t>, cdr::EncodeError> encode_request(const TypeLookupRequest& request) {
  // The describe helpers take non-const references because the decoder writes through the same
  // code.
  auto& r = const_cast<TypeLookupRequest&>(request);  // the encoder only reads
  return with_encapsulation([&](Encoder& e) {
    describe(e, r.request_id);
    e.string(r.instance_name);
    // The call lives in its own delimited section. It holds the operation hash, then a second
    // delimited section with the call's members, each tagged with its member id and the
    // LeadingWord length code.
    e.delimited([&] {
      if (auto* get_types = std::get_if<GetTypesRequest>(&r.call)) {
        std::int32_t call = TYPE_LOOKUP_GET_TYPES_HASH_ID;
        e.i32(call);
        e.delimited([&] {
          e.member(TYPE_LOOKUP_TYPE_IDS_ID, LengthCode::LeadingWord,
                   [&] { describe_type_ids(e, get_types->type_ids); });
        });
        return;
      }
      // The variant has only these two alternatives, so anything that is not getTypes is
      // getTypeDependencies. The continuation point member is written even when the point is
      // empty.
      auto& deps = std::get<GetTypeDependenciesRequest>(r.call);
      std::int32_t call = TYPE_LOOKUP_GET_DEPENDENCIES_HASH_ID;
      e.i32(call);
      e.delimited([&] {
        e.member(TYPE_LOOKUP_TYPE_IDS_ID, LengthCode::LeadingWord,
                 [&] { describe_type_ids(e, deps.type_ids); });
        e.member(TYPE_LOOKUP_CONTINUATION_POINT_ID, LengthCode::LeadingWord,
                 [&] { encode_continuation_point(e, deps.continuation_point); });
      });
    });
  });
}

std::expected<TypeLookupRequest, cdr::DecodeError> decode_request(std::span<const std::uint8_t> payload) {
  return without_encapsulation<TypeLookupRequest>(payload, [](Decoder& d, TypeLookupRequest& r) {
    describe(d, r.request_id);
    d.string(r.instance_name);
    d.delimited([&] {
      std::int32_t call = 0;
      d.i32(call);
      // Without a readable hash there is nothing to dispatch on, so the error already in the
      // decoder is what gets returned.
      if (!d.ok()) return;
      if (call == TYPE_LOOKUP_GET_TYPES_HASH_ID) {
        auto& get_types = r.call.emplace<GetTypesRequest>();
        // Returning false reports an id as not taken and leaves it to mutable_members. A payload
        // without the type-ids member leaves type_ids empty after the emplace.
        return d.mutable_members([&](std::uint32_t id, Decoder& member) {
          if (id != TYPE_LOOKUP_TYPE_IDS_ID) return false;
          describe_type_ids(member, get_types.type_ids);
          return true;
        });
      }
      // An unknown hash fails here instead of being decoded as either call.
      if (call != TYPE_LOOKUP_GET_DEPENDENCIES_HASH_ID)
        return d.fail(cdr::DecodeError::InvalidValue{kUnknownCall});
      auto& deps = r.call.emplace<GetTypeDependenciesRequest>();
      d.mutable_members([&](std::uint32_t id, Decoder& member) {
        if (id == TYPE_LOOKUP_TYPE_IDS_ID) {
          describe_type_ids(member, deps.type_ids);
          return true;
        }
        if (id != TYPE_LOOKUP_CONTINUATION_POINT_ID) return false;
        read_continuation_point(member, deps.continuation_point);
        return true;
      });
    });
  });
}

std::expected<std::vector<std::uint8_t>, cdr::EncodeError> encode_reply(const TypeLookupReply& reply) {
  auto& r = const_cast<TypeLookupReply&>(reply);  // the encoder only reads
  return with_encapsulation([&](Encoder& e) {
    describe(e, r.related_request_id);
    // remote_exception is written as given, and the result follows it whatever its value.
    e.u32(r.remote_exception);
    e.delimited([&] {
      if (auto* types = std::get_if<GetTypesReply>(&r.result)) {
        std::int32_t call = TYPE_LOOKUP_GET_TYPES_HASH_ID;
        e.i32(call);
        // A non-zero return code ends the result right after the code. No members section is
        // written, so decode_reply leaves both lists empty.
        return e.delimited([&] {
          e.i32(types->return_code);
          if (types->return_code != 0) return;
          e.delimited([&] {
            e.member(TYPE_LOOKUP_TYPES_ID, LengthCode::LeadingWord, [&] {
              e.delimited_sequence(types->types,
                                   [&](TypeIdentifierTypeObjectPair& pair) { describe(e, pair); });
            });
            e.member(TYPE_LOOKUP_COMPLETE_TO_MINIMAL_ID, LengthCode::LeadingWord, [&] {
              e.delimited_sequence(types->complete_to_minimal,
                                   [&](TypeIdentifierPair& pair) { describe(e, pair); });
            });
          });
        });
      }
      // Same reasoning as in encode_request: the other alternative is the only one left. The
      // continuation point is written even when empty.
      auto& deps = std::get<GetTypeDependenciesReply>(r.result);
      std::int32_t call = TYPE_LOOKUP_GET_DEPENDENCIES_HASH_ID;
      e.i32(call);
      e.delimited([&] {
        e.i32(deps.return_code);
        if (deps.return_code != 0) return;
        e.delimited([&] {
          e.member(TYPE_LOOKUP_DEPENDENT_TYPEIDS_ID, LengthCode::LeadingWord, [&] {
            e.delimited_sequence(deps.dependent_typeids,
                                 [&](TypeIdentifierWithSize& t) { e.type_id_with_size(t); });
          });
          e.member(TYPE_LOOKUP_CONTINUATION_POINT_ID, LengthCode::LeadingWord,
                   [&] { encode_continuation_point(e, deps.continuation_point); });
        });
      });
    });
  });
}

std::expected<TypeLookupReply, cdr::DecodeError> decode_reply(std::span<const std::uint8_t> payload) {
  return without_encapsulation<TypeLookupReply>(payload, [](Decoder& d, TypeLookupReply& r) {
    describe(d, r.related_request_id);
    d.u32(r.remote_exception);
    d.delimited([&] {
      std::int32_t call = 0;
      d.i32(call);
      if (!d.ok()) return;
      if (call == TYPE_LOOKUP_GET_TYPES_HASH_ID) {
        auto& types = r.result.emplace<GetTypesReply>();
        return d.delimited([&] {
          d.i32(types.return_code);
          // Stops on a read error or a non-OK code, which mirrors the encoder writing nothing
          // after a non-zero code.
          if (!d.ok() || types.return_code != 0) return;
          d.mutable_members([&](std::uint32_t id, Decoder& member) {
            if (id == TYPE_LOOKUP_TYPES_ID) {
              member.delimited_sequence(types.types,
                                        [&](TypeIdentifierTypeObjectPair& p) { describe(member, p); });
              return true;
            }
            if (id != TYPE_LOOKUP_COMPLETE_TO_MINIMAL_ID) return false;
            member.delimited_sequence(types.complete_to_minimal,
                                      [&](TypeIdentifierPair& p) { describe(member, p); });
            return true;
          });
        });
      }
      if (call != TYPE_LOOKUP_GET_DEPENDENCIES_HASH_ID)
        return d.fail(cdr::DecodeError::InvalidValue{kUnknownCall});
      // Emplacing replaces the default result with an empty dependencies reply before any of its
      // fields are read.
      auto& deps = r.result.emplace<GetTypeDependenciesReply>();
      d.delimited([&] {
        d.i32(deps.return_code);
        if (!d.ok() || deps.return_code != 0) return;
        d.mutable_members([&](std::uint32_t id, Decoder& member) {
          if (id == TYPE_LOOKUP_DEPENDENT_TYPEIDS_ID) {
            member.delimited_sequence(deps.dependent_typeids,
                                      [&](TypeIdentifierWithSize& t) { member.type_id_with_size(t); });
            return true;
          }
          if (id != TYPE_LOOKUP_CONTINUATION_POINT_ID) return false;
          read_continuation_point(member, deps.continuation_point);
          return true;
        });
      });
    });
  });
}

}  // namespace kelvane::xtypes
