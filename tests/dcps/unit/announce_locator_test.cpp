/*
 * Checks how announce_locator chooses the address to advertise for a bound UDPv4 socket. A
 * specific bound address is kept whatever interface is configured. A wildcard socket takes the
 * configured interface. A wildcard with no interface still yields a non-wildcard address, with
 * kind and port unchanged.
 */
#include "dcps/announce_locator.hpp"

#include <gtest/gtest.h>

namespace kelvane::dcps {
namespace {

TEST(AnnounceLocator, SpecificAddressIsAnnouncedUnchanged) {
  const auto bound = rtps::Locator::udpv4({10, 1, 2, 3}, 7411);
  EXPECT_EQ(announce_locator(bound, {0, 0, 0, 0}), bound);
  EXPECT_EQ(announce_locator(bound, {192, 168, 1, 1}), bound);
}

TEST(AnnounceLocator, ConfiguredInterfaceIsAnnouncedForAWildcardSocket) {
  EXPECT_EQ(announce_locator(rtps::Locator::udpv4({0, 0, 0, 0}, 7412), {127, 0, 0, 1}),
            rtps::Locator::udpv4({127, 0, 0, 1}, 7412));
}

TEST(AnnounceLocator, WildcardSocketWithoutInterfaceAnnouncesAUsableAddress) {
  const auto announced = announce_locator(rtps::Locator::udpv4({0, 0, 0, 0}, 7413), {0, 0, 0, 0});
  EXPECT_EQ(announced.kind, rtps::LOCATOR_KIND_UDPv4);
  EXPECT_EQ(announced.port, 7413u);
  EXPECT_NE(announced.ipv4(), (std::array<std::uint8_t, 4>{0, 0, 0, 0}));
}

}  // namespace
}  // namespace kelvane::dcps
