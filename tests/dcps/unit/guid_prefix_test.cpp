#include "dcps/guid_prefix.hpp"

#include <gtest/gtest.h>

#include <array>

namespace kelvane::dcps {
namespace {

TEST(GuidPrefix, VendorHostProcessAndRandomBytesInThatOrder) {
  const auto prefix = guid_prefix_from("", 0x12345678u, 0xA1B2C3D4u);
  // The empty host name hashes to the FNV-1a offset basis 0x811c9dc5.
  const std::array<std::uint8_t, 12> expected{0x01, 0xF0, 0x81, 0x1C, 0x9D, 0xC5,
                                              0x56, 0x78, 0xA1, 0xB2, 0xC3, 0xD4};
  EXPECT_EQ(prefix.bytes, expected);
}

TEST(GuidPrefix, HostsProcessesAndRestartsGetDifferentPrefixes) {
  const auto base = guid_prefix_from("bridge-a", 100, 7);
  EXPECT_NE(base, guid_prefix_from("bridge-b", 100, 7));
  EXPECT_NE(base, guid_prefix_from("bridge-a", 101, 7));
  EXPECT_NE(base, guid_prefix_from("bridge-a", 100, 8));
  // Two starts of the same process image on the same host (same pid after a restart in
  // a fresh container) still differ by their random part.
  EXPECT_NE(unique_guid_prefix(), unique_guid_prefix());
}

}  // namespace
}  // namespace kelvane::dcps
