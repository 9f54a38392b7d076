/*
 * Deterministic discovery fixtures. prefix builds GUID prefixes from a seed, participant builds a
 * participant record over such a prefix, and decode throws instead of returning nothing.
 */
#pragma once

#include <cstdint>
#include <span>
#include <stdexcept>
#include <vector>

#include "builtin_data/participant_data.hpp"
#include "rtps/datagram.hpp"

namespace kelvane::discovery::testing {

inline rtps::GuidPrefix prefix(std::uint8_t seed) {
  rtps::GuidPrefix p;
  // The bytes run seed, seed+1, and so on, wrapping past 255, so seeds 1 and 2 give different
  // prefixes.
  for (std::size_t i = 0; i < p.bytes.size(); ++i) p.bytes[i] = static_cast<std::uint8_t>(seed + i);
  return p;
}

// A participant record as a peer would announce it.
inline builtin_data::ParticipantBuiltinTopicData participant(std::uint8_t seed) {
  builtin_data::ParticipantBuiltinTopicData p;
  p.vendor_id = rtps::VENDORID_KELVANE;
  p.guid = rtps::Guid{prefix(seed), rtps::ENTITYID_PARTICIPANT};
  p.domain_id = 0;
  p.builtin_endpoint_set = 0x00000C3F;
  p.lease_duration = {10, 0};
  return p;
}

inline rtps::DecodedDatagram decode(std::span<const std::uint8_t> bytes) {
  auto decoded = rtps::decode_datagram(bytes);
  // Throwing makes a malformed test datagram fail the test with a clear message.
  if (!decoded) throw std::runtime_error("test datagram does not decode");
  return std::move(*decoded);
}

}  // namespace kelvane::discovery::testing
