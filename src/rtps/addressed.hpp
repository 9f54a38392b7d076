#pragma once

#include <algorithm>
#include <utility>
#include <variant>

#include "rtps/datagram.hpp"

namespace kelvane::rtps {

// Where a submessage comes from once the datagram's INFO_SRC submessages are applied.
struct SubmessageSource {
  GuidPrefix guid_prefix;
  VendorId vendor_id;
};

// Calls visit(source, submessage) for every submessage of the datagram that is meant for
// the participant `self`, in order. INFO_SRC sets the source of the submessages after it;
// after an INFO_DST naming another participant nothing is for us until an INFO_DST names
// us or no one (the unknown prefix). The INFO submessages themselves are not visited.
template <typename Visit>
void for_each_addressed(const DecodedDatagram& datagram, const GuidPrefix& self, Visit&& visit) {
  SubmessageSource source{datagram.guid_prefix, datagram.vendor_id};
  bool for_us = true;
  for (const ParsedSubmessage& submessage : datagram.submessages) {
    if (const auto* src = std::get_if<InfoSource>(&submessage)) {
      source = SubmessageSource{src->guid_prefix, src->vendor_id};
    } else if (const auto* dst = std::get_if<InfoDestination>(&submessage)) {
      for_us = dst->guid_prefix == self || dst->guid_prefix == GuidPrefix{};
    } else if (for_us) {
      visit(std::as_const(source), submessage);
    }
  }
}

}  // namespace kelvane::rtps
