/*
 * Tests framing of outgoing user payloads and conversion of delivered reliable samples into user
 * samples. framed wraps frame_user_payload. delivered builds a DeliveredSample from raw bytes as
 * if written by kWriter with sequence number 1. delivered_to_user_sample then yields an
 * AliveSample or a LifecycleSample, or nothing when the representation header is rejected.
 */
#include "dcps/user_samples.hpp"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "rtps/data_submessages.hpp"

namespace kelvane::dcps {
namespace {

const rtps::Guid kWriter{rtps::GuidPrefix{{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}},
                         rtps::make_entity_id(0, 0, 1, rtps::EntityKind::UserWriterNoKey)};

std::vector<std::uint8_t> framed(const std::vector<std::uint8_t>& payload) {
  std::vector<std::uint8_t> out(framed_size(payload.size()));
  // frame_user_payload returns the count of bytes written, which trims the buffer sized by
  // framed_size.
  out.resize(frame_user_payload(payload, out));
  return out;
}

reliability::DeliveredSample delivered(std::vector<std::uint8_t> bytes,
                                       reliability::ChangeKind kind = reliability::ChangeKind::Alive) {
  reliability::DeliveredSample sample;
  sample.payload = SharedBytes::copy_of(bytes);
  sample.length = bytes.size();
  sample.writer_guid = kWriter;
  sample.sequence_number = 1;
  sample.kind = kind;
  return sample;
}

TEST(UserSamples, FramingPadsToFourAndAnnouncesThePadding) {
  EXPECT_EQ(framed({}), (std::vector<std::uint8_t>{0x00, 0x07, 0x00, 0x00}));
  // The header is 00 07 followed by two bytes, the last holding the padding count. One payload
  // byte needs 3 padding bytes to reach 8, and three bytes need 1.
  EXPECT_EQ(framed({9}), (std::vector<std::uint8_t>{0x00, 0x07, 0x00, 0x03, 9, 0, 0, 0}));
  EXPECT_EQ(framed({9, 8, 7}), (std::vector<std::uint8_t>{0x00, 0x07, 0x00, 0x01, 9, 8, 7, 0}));
  EXPECT_EQ(framed({9, 8, 7, 6}), (std::vector<std::uint8_t>{0x00, 0x07, 0x00, 0x00, 9, 8, 7, 6}));
}

TEST(UserSamples, FramedPayloadRoundTripsThroughPaddingRemoval) {
  for (std::size_t size : {0u, 1u, 2u, 3u, 4u, 1531u, 1532u, 1533u, 5000u}) {
    std::vector<std::uint8_t> payload(size);
    std::iota(payload.begin(), payload.end(), std::uint8_t{1});
    const auto frame = framed(payload);
    EXPECT_EQ(frame.size() % 4, 0u);
    // without_payload_padding drops the padding the header announces, so the round trip must
    // return exactly the original bytes for every remainder modulo 4.
    const auto stripped = rtps::without_payload_padding(SharedBytes::copy_of(frame));
    auto sample = delivered({stripped.span().begin(), stripped.span().end()});
    const auto user = delivered_to_user_sample(sample, {});
    ASSERT_TRUE(user.has_value());
    const auto& alive = std::get<AliveSample>(*user);
    EXPECT_TRUE(std::ranges::equal(alive.data.span(), payload)) << size;
  }
}

TEST(UserSamples, RepresentationsDeliveredAndDropped) {
  struct Case {
    std::uint8_t first, second;
    bool delivered;
  };
  // The first two bytes are the representation id: 00 00–00 03 and 00 06–00 0B are accepted, while
  // 00 04, 00 05, 00 0C and any nonzero first byte are dropped. Accepted data starts after the
  // 4-byte header, hence 42.
  const Case cases[] = {{0x00, 0x00, true},  {0x00, 0x01, true},  {0x00, 0x02, true},  {0x00, 0x03, true},
                        {0x00, 0x06, true},  {0x00, 0x07, true},  {0x00, 0x08, true},  {0x00, 0x09, true},
                        {0x00, 0x0A, true},  {0x00, 0x0B, true},  {0x00, 0x04, false}, {0x00, 0x05, false},
                        {0x00, 0x0C, false}, {0x01, 0x01, false}, {0xFF, 0xFF, false}};
  for (const auto& c : cases) {
    const auto user = delivered_to_user_sample(delivered({c.first, c.second, 0, 0, 42}), {});
    EXPECT_EQ(user.has_value(), c.delivered) << int(c.second);
    if (user) {
      EXPECT_EQ(std::get<AliveSample>(*user).data.span()[0], 42);
    }
  }
  // Three bytes are shorter than the 4-byte header, so the sample is dropped.
  EXPECT_FALSE(delivered_to_user_sample(delivered({0x00, 0x01, 0x00}), {}).has_value());
}

TEST(UserSamples, AliveSampleCarriesWriterAndStrength) {
  // The second argument maps writer GUIDs to strengths, and a writer missing from it gets strength
  // 0. A header-only payload gives empty data.
  const auto user = delivered_to_user_sample(delivered({0x00, 0x01, 0x00, 0x00}), {{kWriter, 7}});
  ASSERT_TRUE(user.has_value());
  const auto& alive = std::get<AliveSample>(*user);
  EXPECT_TRUE(alive.data.empty());
  EXPECT_EQ(alive.writer, kWriter);
  EXPECT_EQ(alive.strength, 7);
  EXPECT_EQ(std::get<AliveSample>(*delivered_to_user_sample(delivered({0, 1, 0, 0}), {})).strength, 0);
}

TEST(UserSamples, DisposalsBecomeLifecycleSamplesWithTheirKeyHash) {
  auto with_hash = delivered({}, reliability::ChangeKind::NotAliveDisposed);
  with_hash.key_hash = reliability::KeyHash{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  const auto a = std::get<LifecycleSample>(*delivered_to_user_sample(with_hash, {}));
  // NotAliveDisposed maps to kind 2 and NotAliveDisposedUnregistered to kind 4. Without a
  // key_hash, the payload bytes fill the key hash, zero-padded to 16.
  EXPECT_EQ(a.kind, 2);
  EXPECT_EQ(a.key_hash, *with_hash.key_hash);

  const auto b = std::get<LifecycleSample>(*delivered_to_user_sample(
      delivered({0, 1, 0, 0, 5}, reliability::ChangeKind::NotAliveDisposedUnregistered), {}));
  EXPECT_EQ(b.kind, 4);
  EXPECT_EQ(b.key_hash, (std::array<std::uint8_t, 16>{0, 1, 0, 0, 5}));
}

TEST(UserSamples, PolicyCountsGrowInOrderOfFirstOccurrence) {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> counts;
  bump_policy_count(counts, 2);
  bump_policy_count(counts, 11);
  bump_policy_count(counts, 2);
  // Each pair is (id, count), kept in the order in which the ids were first bumped.
  EXPECT_EQ(counts, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{2, 2}, {11, 1}}));
}

}  // namespace
}  // namespace kelvane::dcps
