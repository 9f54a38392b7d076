/*
 * Table test of DdsError::describe. Each kind renders as its name followed by its message in a
 * braced field whose name depends on the kind: what, reason, message, label, feature or policy.
 * Timeout, AlreadyDeleted, NoData and NotEnabled, given here with empty messages, render as the
 * bare name.
 */
#include "dcps/dds_error.hpp"

#include <gtest/gtest.h>

namespace kelvane::dcps {
namespace {

using Kind = DdsError::Kind;

struct DescribeCase {
  DdsError error;
  std::string_view expected;
};

TEST(DdsError, DescribeGivesTheStructuralForm) {
  const DescribeCase cases[] = {
      {{Kind::BadParameter, "domain_id too large for SPDP port mapping"},
       R"(BadParameter { what: "domain_id too large for SPDP port mapping" })"},
      {{Kind::PreconditionNotMet, "spawn kvln-tick thread"},
       R"(PreconditionNotMet { reason: "spawn kvln-tick thread" })"},
      {{Kind::WireError, "say \"hi\"\\\n\t\r\x01"}, R"(WireError { message: "say \"hi\"\\\n\t\r\u0001" })"},
      {{Kind::InconsistentPolicy, "x"}, R"(InconsistentPolicy { what: "x" })"},
      {{Kind::TransportError, "spdp mc-tx bind"}, R"(TransportError { label: "spdp mc-tx bind" })"},
      {{Kind::OutOfResources, "x"}, R"(OutOfResources { what: "x" })"},
      {{Kind::Timeout, ""}, "Timeout"},
      {{Kind::Unsupported, "x"}, R"(Unsupported { feature: "x" })"},
      {{Kind::NotAllowedBySecurity, "x"}, R"(NotAllowedBySecurity { what: "x" })"},
      {{Kind::IllegalOperation, "x"}, R"(IllegalOperation { what: "x" })"},
      {{Kind::ImmutablePolicy, "x"}, R"(ImmutablePolicy { policy: "x" })"},
      {{Kind::AlreadyDeleted, ""}, "AlreadyDeleted"},
      {{Kind::NoData, ""}, "NoData"},
      {{Kind::Other, "é"}, R"(Other { reason: "é" })"},
      {{Kind::NotEnabled, ""}, "NotEnabled"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.describe(), c.expected);
}

}  // namespace
}  // namespace kelvane::dcps
