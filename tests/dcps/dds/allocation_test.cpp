// Counts heap allocations on the hot paths of user traffic: write_user_sample of a small
// sample, at once and deferred, and a received DATA from decoding to the UserSample in the
// reader's channel.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "dcps/runtime.hpp"
#include "fixtures/allocation_counter.hpp"
#include "rtps/message_builder.hpp"

namespace kelvane::dcps {
namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t kDomain = 19;
constexpr std::size_t kSampleSize = 64;
constexpr int kWarmUpWrites = 8;
constexpr int kDeferredWrites = 64;
// Times the tick may send the deferred writes' open datagram while they are written.
constexpr std::size_t kTickInterruptions = 2;
constexpr int kReceived = 16;

using testing::allocations_of;

std::shared_ptr<DcpsRuntime> start(std::uint8_t tag) {
  rtps::GuidPrefix prefix;
  prefix.bytes = {0x4B, 0x41, 0x4C, 0x4C, 0x4F, 0x43, 0, 0, 0, 0, 0, tag};
  auto runtime = DcpsRuntime::start(kDomain, prefix, {});
  EXPECT_TRUE(runtime.has_value());
  return runtime ? *runtime : nullptr;
}

template <typename Config>
Config endpoint() {
  Config config;
  config.topic_name = "allocations";
  config.type_name = "Bytes";
  return config;
}

bool pop_alive(Mpsc<UserSample>::Receiver& receiver, std::size_t size) {
  auto popped = receiver.pop_for(5s);
  if (!popped.value) return false;
  const auto* alive = std::get_if<AliveSample>(&*popped.value);
  return alive != nullptr && alive->data.size() == size;
}

// A DATA as the writer sends it: readerId named, XCDR2 little-endian payload.
SharedBytes data_datagram(const rtps::GuidPrefix& from, const rtps::EntityId& writer,
                          const rtps::EntityId& reader, rtps::SequenceNumber sn) {
  std::vector<std::uint8_t> payload(4 + kSampleSize, 0x5A);
  payload[0] = 0x00;
  payload[1] = 0x07;
  payload[2] = payload[3] = 0x00;
  const rtps::DataSubmessage datas[] = {rtps::DataSubmessage{
      0, reader, writer, sn, std::nullopt, SharedBytes::copy_of(payload), true, false, false}};
  const rtps::MessageHeader header{rtps::PROTOCOLVERSION_2_5, rtps::VENDORID_KELVANE, from};
  return SharedBytes::copy_of(rtps::encode_data_datagram(header, datas).value());
}

TEST(Allocations, UserWriteAndReceiveHotPaths) {
  auto a = start(1);
  auto b = start(2);
  ASSERT_TRUE(a && b);
  const auto writer = a->register_user_writer(endpoint<UserWriterConfig>());
  auto reader = b->register_user_reader(endpoint<UserReaderConfig>());
  ASSERT_TRUE(writer && reader);
  ASSERT_TRUE(a->wait_for_matches(*writer, 1, 10s));
  ASSERT_TRUE(b->wait_for_matches(reader->first, 1, 10s));
  auto& receiver = reader->second;
  const std::vector<std::uint8_t> sample(kSampleSize, 0x5A);
  // The first writes grow the history, the channel and the allocator's pools.
  for (int i = 0; i < kWarmUpWrites; ++i) {
    ASSERT_TRUE(a->write_user_sample(*writer, sample));
    ASSERT_TRUE(pop_alive(receiver, kSampleSize));
  }
  ASSERT_TRUE(a->wait_for_acknowledgements(*writer, 10000ms));

  // Write, one reader: the history's copy of the sample and its map node; the copy
  // relabelled CDR_LE for the reader (two runtimes negotiate XCDR1, the first
  // representation both list); the datagram's buffer; the packer's list of datagrams and
  // the list handed back. The HEARTBEAT is written into the DATA's datagram in place.
  std::optional<std::expected<void, DdsError>> written;
  EXPECT_EQ(allocations_of([&] { written.emplace(a->write_user_sample(*writer, sample)); }), 6U);
  ASSERT_TRUE(*written);
  ASSERT_TRUE(pop_alive(receiver, kSampleSize));
  ASSERT_TRUE(a->wait_for_acknowledgements(*writer, 10000ms));

  // Deferred writes, one reader: per sample the history's copy, its map node and the copy
  // relabelled CDR_LE; the datagram's buffer once for all of them (they fit one datagram),
  // and the flush's list of datagrams.
  std::size_t deferred_failures = 0;
  const auto deferred = allocations_of([&] {
    for (int i = 0; i < kDeferredWrites; ++i) {
      if (!a->write_user_sample(*writer, sample, Send::Deferred)) ++deferred_failures;
    }
    if (!a->flush_user_writer(*writer)) ++deferred_failures;
  });
  EXPECT_EQ(deferred_failures, 0U);
  // The tick thread may send the open datagram between two writes; the next write then
  // opens another buffer. That happens at most a couple of times in this short loop, while
  // one more allocation per sample would add kDeferredWrites.
  EXPECT_GE(deferred, 3U * kDeferredWrites + 2U);
  EXPECT_LE(deferred, 3U * kDeferredWrites + 2U + kTickInterruptions);
  for (int i = 0; i < kDeferredWrites; ++i) ASSERT_TRUE(pop_alive(receiver, kSampleSize));
  ASSERT_TRUE(a->wait_for_acknowledgements(*writer, 10000ms));

  // Receive (the transport's copy of the datagram is made before): the reader's list of
  // delivered samples, and now and then a new block of the channel's queue.
  std::vector<std::size_t> counts;
  for (int i = 0; i < kReceived; ++i) {
    const auto datagram =
        data_datagram(a->guid_prefix(), *writer, reader->first, kWarmUpWrites + kDeferredWrites + 2 + i);
    const std::size_t count = allocations_of([&] { b->handle_user_datagram(datagram, 1s); });
    // The first receive on this thread grows its delivery buffers, kept from then on.
    if (i > 0) counts.push_back(count);
    ASSERT_TRUE(pop_alive(receiver, kSampleSize)) << "DATA " << i;
  }
  EXPECT_EQ(*std::ranges::min_element(counts), 1U);
  EXPECT_LE(*std::ranges::max_element(counts), 2U);
  EXPECT_LE(std::ranges::count(counts, 2U), kReceived / 4);
}

}  // namespace
}  // namespace kelvane::dcps
