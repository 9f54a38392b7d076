// Counts heap allocations made while decoding and encoding.
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "fixtures/allocation_counter.hpp"
#include "rtps/datagram.hpp"
#include "rtps/message_builder.hpp"

namespace kelvane::rtps {
namespace {

// Encodes one DATA with 1024 bytes of 0x61 under a default header. value() assumes the encoding
// succeeds.
std::vector<std::uint8_t> one_kib_data_datagram() {
  const DataSubmessage data{0,
                            make_entity_id(0, 0, 0x12, EntityKind::UserReaderNoKey),
                            make_entity_id(0, 0, 0x13, EntityKind::UserWriterNoKey),
                            42,
                            std::nullopt,
                            SharedBytes::copy_of(std::vector<std::uint8_t>(1024, 0x61)),
                            true,
                            false,
                            false};
  const DataSubmessage datas[] = {data};
  return encode_data_datagram(MessageHeader{}, datas).value();
}

// Decoding from a plain byte vector may allocate exactly once, for the shared copy the payload is
// sliced from. The optional exists before counting starts, and emplace builds the result inside
// the counted lambda, so only the decode's own allocations are counted. Decoding input that is
// already SharedBytes allocates nothing.
TEST(Allocations, DecodingADataDatagramAllocatesOnlyTheSharedCopy) {
  const auto bytes = one_kib_data_datagram();
  std::optional<std::expected<DecodedDatagram, WireFormatError>> decoded;
  EXPECT_EQ(testing::allocations_of([&] { decoded.emplace(decode_datagram(bytes)); }), 1U);
  ASSERT_TRUE(*decoded);
  EXPECT_EQ(std::get<DataSubmessage>((*decoded)->submessages[0]).serialized_payload.size(), 1024U);

  // Already shared: nothing at all.
  const SharedBytes shared = SharedBytes::copy_of(bytes);
  std::optional<std::expected<DecodedDatagram, WireFormatError>> again;
  EXPECT_EQ(testing::allocations_of([&] { again.emplace(decode_datagram(shared)); }), 0U);
  ASSERT_TRUE(*again);
}

// A non-empty output vector needs a buffer, so the single allocation allowed is that buffer.
// Building the 1024-byte payload happens outside the counted lambda.
TEST(Allocations, EncodingADataDatagramAllocatesOnce) {
  const DataSubmessage datas[] = {
      DataSubmessage{0, ENTITYID_UNKNOWN, ENTITYID_SPDP_BUILTIN_PARTICIPANT_ANNOUNCER, 1, std::nullopt,
                     SharedBytes::copy_of(std::vector<std::uint8_t>(1024, 1)), true, false, false}};
  std::optional<std::expected<std::vector<std::uint8_t>, WireFormatError>> bytes;
  EXPECT_EQ(testing::allocations_of([&] { bytes.emplace(encode_data_datagram(MessageHeader{}, datas)); }),
            1U);
  ASSERT_TRUE(*bytes);
}

}  // namespace
}  // namespace kelvane::rtps
