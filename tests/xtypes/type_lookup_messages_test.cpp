/*
 * Checks the type lookup codecs, which turn request and reply bytes into TypeLookupRequest and
 * TypeLookupReply values and back. Captured messages must re-encode byte for byte, built messages
 * must survive a round trip, and malformed input must fail with one exact cdr::DecodeError. The
 * call in a request and the result in a reply are variants, read here with std::get.
 * decode_continuation_point works directly on a cdr::BufferReader, whose boolean argument selects
 * little-endian order.
 */
#include "xtypes/type_lookup_messages.hpp"

#include <gtest/gtest.h>

#include "xtypes/test_hex.hpp"
#include "xtypes/type_builders.hpp"

namespace kelvane::xtypes {
namespace {

using test::hex;

// A getTypes request and its reply as Cyclone DDS 0.10 sent them (payloads of DATA
// submessages): one minimal identifier asked for, one appendable structure sent back.
constexpr const char* kCycloneRequest =
    "00070001 8A5A1001B21C9D93A62AD4BD C3000300 00000000 01000000 31000000"
    "6464732E6275696C74696E2E544F532E3031313036333630663564333262326337363730353461333030303030316331 00 "
    "000000"
    "23000000 D3528201 1B000000 6560535C 13000000 01000000 F1 16E6316671235E4499ABCCC00936 00";
constexpr const char* kCycloneReply =
    "00070000 8A5A1001B21C9D93A62AD4BD C3010300 00000000 01000000 00000000 80000000 D3528201 78000000 "
    "00000000"
    "70000000 D14A8052 5B000000 01000000 F1 03861AE1A22E93605602C0F5FDE0 00 43000000 F1 51 0200 01000000 00 "
    "000000"
    "33000000 03000000 0B000000 00000000 0100 04 9DD4E461 00 0B000000 01000000 0100 04 41529076 00 0B000000 "
    "02000000"
    "0100 04 FBADE9E3 00 77658E5B 04000000 00000000";

// Comparing the re-encoded value with the input shows that the decoder drops nothing and that the
// encoder rebuilds every header and padding byte exactly as received.
TEST(TypeLookupMessagesTest, CyclonesRequestAndReplyDecodeAndEncodeAgainUnchanged) {
  const auto request_bytes = hex(kCycloneRequest);
  auto request = decode_request(request_bytes);
  ASSERT_TRUE(request.has_value()) << cdr::to_string(request.error());
  EXPECT_EQ(request->request_id.sequence_number, 1);
  EXPECT_EQ(request->instance_name, "dds.builtin.TOS.01106360f5d32b2c767054a3000001c1");
  const auto& get_types = std::get<GetTypesRequest>(request->call);
  ASSERT_EQ(get_types.type_ids.size(), 1u);
  EXPECT_EQ(get_types.type_ids[0].discriminator(), EK_MINIMAL);
  EXPECT_EQ(encode_request(*request), request_bytes);

  const auto reply_bytes = hex(kCycloneReply);
  auto reply = decode_reply(reply_bytes);
  ASSERT_TRUE(reply.has_value()) << cdr::to_string(reply.error());
  const auto& types = std::get<GetTypesReply>(reply->result);
  ASSERT_EQ(types.types.size(), 1u);
  EXPECT_EQ(types.types[0].type_object.minimal()->kind(), TK_STRUCTURE);
  EXPECT_TRUE(types.complete_to_minimal.empty());
  EXPECT_EQ(encode_reply(*reply), reply_bytes);
}

TEST(TypeLookupMessagesTest, DependencyRequestsAndRepliesRoundTrip) {
  // The second field, 0x100000002, needs more than 32 bits, so the round trip checks that its high
  // and low halves both survive. The request mixes a minimal and a complete identifier and carries
  // an 8-byte continuation point.
  TypeLookupRequest request{
      {{1, 2, 3}, 0x100000002},
      "dds.builtin.TOS.0",
      GetTypeDependenciesRequest{{test::minimal_id(test::made_up_hash(1)),
                                  TypeIdentifier{EquivalenceComplete{test::made_up_hash(2)}}},
                                 {1, 2, 3, 4, 5, 6, 7, 8}}};
  auto request_bytes = encode_request(request);
  ASSERT_TRUE(request_bytes.has_value());
  // The encoded request's length is a multiple of 4.
  EXPECT_EQ(request_bytes->size() % 4, 0u);
  EXPECT_EQ(decode_request(*request_bytes), request);

  // The two dependencies pair an identifier with a size: 40 for a hashed one and 0 for a plain
  // int32 identifier.
  TypeLookupReply reply{
      {{9}, 7},
      0,
      GetTypeDependenciesReply{0, {{test::minimal_id(test::made_up_hash(3)), 40}, {test::int32(), 0}}, {}}};
  auto reply_bytes = encode_reply(reply);
  ASSERT_TRUE(reply_bytes.has_value());
  EXPECT_EQ(decode_reply(*reply_bytes), reply);

  // A failed call carries its return code and nothing else.
  TypeLookupReply failed{{}, 0, GetTypesReply{1, {}, {}}};
  // A return code of 1 with empty lists must come back equal, so a failed reply does not require
  // any result content.
  EXPECT_EQ(decode_reply(*encode_reply(failed)), failed);
}

// Each case must fail with exactly the listed error, not just fail. A change in which check fires
// first therefore shows up here.
TEST(TypeLookupMessagesTest, MalformedMessagesFail) {
  auto classic_cdr = hex(kCycloneRequest);
  classic_cdr[1] = 0x01;
  auto unknown_call = hex(kCycloneRequest);
  unknown_call[88] = 0xFF;  // the call's discriminator
  auto must_understand = hex(kCycloneRequest);
  must_understand[99] = 0xDC;  // an unknown member id, to be understood
  must_understand[96] = 0x66;
  struct Case {
    std::string name;
    std::vector<std::uint8_t> bytes;
    cdr::DecodeError error;
  };
  const std::vector<Case> cases = {
      {"shorter than its encapsulation", hex("0007"), cdr::DecodeError::UnexpectedEof{4, 0}},
      {"classic CDR", classic_cdr, cdr::DecodeError::InvalidValue{0x01}},
      {"unknown call", unknown_call, cdr::DecodeError::InvalidValue{0}},
      {"unknown member that must be understood", must_understand, cdr::DecodeError::InvalidValue{0}},
  };
  // Every case goes through decode_request and is compared field for field with cdr::DecodeError's
  // equality.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = decode_request(c.bytes);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.error);
  }
  const auto request = hex(kCycloneRequest);
  // Tries every prefix, from empty up to two bytes short of the whole message. None of them may
  // decode.
  for (std::size_t cut = 0; cut + 1 < request.size(); ++cut)
    EXPECT_FALSE(decode_request(std::span(request).first(cut)).has_value()) << cut;
}

TEST(TypeLookupMessagesTest, ContinuationPointsHoldAtMost32Bytes) {
  // A 32 length prefix followed by 64 hex digits, which is 32 bytes, sits exactly at the limit and
  // decodes to 32 bytes.
  const auto point = hex("20000000" + std::string(64, 'A'));
  cdr::BufferReader reader(point, true);
  EXPECT_EQ(decode_continuation_point(reader).value().size(), 32u);
  // One byte more, a prefix of 33, is refused with InvalidValue{0}.
  const auto too_long = hex("21000000" + std::string(66, 'A'));
  cdr::BufferReader long_reader(too_long, true);
  EXPECT_EQ(decode_continuation_point(long_reader).error(),
            cdr::DecodeError(cdr::DecodeError::InvalidValue{0}));

  // The encoder keeps the same bound and refuses a 33-byte point with a text error instead of
  // writing it.
  TypeLookupRequest request{{}, "", GetTypeDependenciesRequest{{}, std::vector<std::uint8_t>(33)}};
  EXPECT_EQ(encode_request(request).error().value.text, "continuation point exceeds 32 bytes");
}

}  // namespace
}  // namespace kelvane::xtypes
