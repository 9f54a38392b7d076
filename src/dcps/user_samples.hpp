#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "dcps/runtime.hpp"
#include "reliability/writer_proxy.hpp"

namespace kelvane::dcps {

// Payloads up to this size are framed in a buffer on the stack.
inline constexpr std::size_t kSmallPayload = 1532;
inline constexpr std::size_t kEncapsulationHeaderSize = 4;

// Frames a user payload as XCDR2 little-endian: the encapsulation header, the bytes, and
// zeros up to a multiple of 4 whose count the options' two low bits announce. `out` must
// hold framed_size(payload.size()) bytes; returns the framed length.
[[nodiscard]] constexpr std::size_t framed_size(std::size_t payload_size) {
  return kEncapsulationHeaderSize + (payload_size + 3) / 4 * 4;
}
std::size_t frame_user_payload(std::span<const std::uint8_t> payload, std::span<std::uint8_t> out);

// The application's view of a delivered sample: disposals and unregistrations become
// lifecycle samples; alive samples lose the encapsulation header (the reader has already
// dropped the padding it announces). Payloads of unknown representations give nothing.
[[nodiscard]] std::optional<UserSample> delivered_to_user_sample(
    const reliability::DeliveredSample& sample, const std::map<rtps::Guid, std::int32_t>& writer_strengths);

// Counts one more incompatibility of this policy: its entry grows or is appended.
void bump_policy_count(std::vector<std::pair<std::uint32_t, std::uint32_t>>& policy_counts,
                       std::uint32_t policy_id);

}  // namespace kelvane::dcps
