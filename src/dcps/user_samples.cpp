/*
 * Converts between user payloads and the wire: it frames outgoing payloads with an encapsulation
 * header and padding, turns delivered samples into alive or lifecycle samples for the application,
 * and counts incompatibilities per policy id.
 */
#include "dcps/user_samples.hpp"

#include <algorithm>
#include <array>
#include <limits>

namespace kelvane::dcps {

namespace {

constexpr std::size_t kKeyHashSize = 16;
constexpr std::uint8_t kPaddingBits = 0x03;

// CDR, PL_CDR, CDR2, D_CDR2 and PL_CDR2, both byte orders.
constexpr std::array<std::uint16_t, 10> kDeliveredRepresentations{0x0000, 0x0001, 0x0002, 0x0003, 0x0006,
                                                                  0x0007, 0x0008, 0x0009, 0x000A, 0x000B};

}  // namespace

std::size_t frame_user_payload(std::span<const std::uint8_t> payload, std::span<std::uint8_t> out) {
  const std::size_t total = framed_size(payload.size());
  // E.g. a 5-byte payload frames to 12 bytes with padding 3; an 8-byte one frames to 12 with
  // padding 0.
  const auto padding = static_cast<std::uint8_t>(total - kEncapsulationHeaderSize - payload.size());
  // Bytes 0–1 are the representation id, read back big-endian by delivered_to_user_sample; bytes
  // 2–3 are the options.
  out[0] = 0x00;
  out[1] = 0x07;
  out[2] = 0x00;
  out[3] = padding & kPaddingBits;
  std::copy(payload.begin(), payload.end(), out.begin() + kEncapsulationHeaderSize);
  std::fill(out.begin() + static_cast<std::ptrdiff_t>(kEncapsulationHeaderSize + payload.size()),
            out.begin() + static_cast<std::ptrdiff_t>(total), std::uint8_t{0});
  return total;
}

std::optional<UserSample> delivered_to_user_sample(
    const reliability::DeliveredSample& sample, const std::map<rtps::Guid, std::int32_t>& writer_strengths) {
  // Bounded by both the announced length and the buffer, whichever is shorter.
  const auto bytes = sample.payload.span().first(std::min(sample.length, sample.payload.size()));
  if (sample.kind != reliability::ChangeKind::Alive) {
    LifecycleSample lifecycle;
    lifecycle.kind = static_cast<std::uint8_t>(sample.kind);
    if (sample.key_hash) {
      lifecycle.key_hash = *sample.key_hash;
    } else {
      // Without a key hash, up to the first 16 payload bytes stand in for it; a shorter payload
      // leaves the rest of key_hash untouched.
      std::copy_n(bytes.begin(), std::min(bytes.size(), kKeyHashSize), lifecycle.key_hash.begin());
    }
    return lifecycle;
  }
  if (bytes.size() < kEncapsulationHeaderSize) return std::nullopt;
  const auto representation = static_cast<std::uint16_t>(bytes[0] << 8 | bytes[1]);
  if (std::ranges::find(kDeliveredRepresentations, representation) == kDeliveredRepresentations.end()) {
    return std::nullopt;
  }
  AliveSample alive;
  alive.data = sample.payload.slice(kEncapsulationHeaderSize, bytes.size() - kEncapsulationHeaderSize);
  alive.writer = sample.writer_guid;
  const auto strength = writer_strengths.find(sample.writer_guid);
  // Writers with no known strength count as 0.
  alive.strength = strength == writer_strengths.end() ? 0 : strength->second;
  return alive;
}

void bump_policy_count(std::vector<std::pair<std::uint32_t, std::uint32_t>>& policy_counts,
                       std::uint32_t policy_id) {
  for (auto& [id, count] : policy_counts) {
    if (id != policy_id) continue;
    // Saturates at the 32-bit maximum instead of wrapping to 0.
    if (count != std::numeric_limits<std::uint32_t>::max()) ++count;
    return;
  }
  policy_counts.emplace_back(policy_id, 1);
}

}  // namespace kelvane::dcps
