#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "builtin_data/endpoint_data.hpp"

namespace kelvane::discovery {

// DDS QoS policy ids reported for an incompatible pair.
inline constexpr std::uint32_t DURABILITY_QOS_POLICY_ID = 2;
inline constexpr std::uint32_t DEADLINE_QOS_POLICY_ID = 4;
inline constexpr std::uint32_t OWNERSHIP_QOS_POLICY_ID = 6;
inline constexpr std::uint32_t LIVELINESS_QOS_POLICY_ID = 8;
inline constexpr std::uint32_t PARTITION_QOS_POLICY_ID = 10;
inline constexpr std::uint32_t RELIABILITY_QOS_POLICY_ID = 11;
inline constexpr std::uint32_t DATA_REPRESENTATION_QOS_POLICY_ID = 23;
inline constexpr std::uint32_t TYPE_CONSISTENCY_ENFORCEMENT_QOS_POLICY_ID = 24;

// The representation the writer uses towards this reader, nullopt when they do not agree.
// An empty list stands for XCDR alone. Without `first_match` the writer offers only its
// first representation (the DDS rule); with it, the first of its list the reader accepts.
[[nodiscard]] std::optional<std::int16_t> negotiated_representation(
    const std::vector<std::int16_t>& offered, const std::vector<std::int16_t>& requested, bool first_match);

// Partition lists match when a name of one matches a name of the other: equal bytes, or
// one of them a pattern (`*`, `?`, `[...]`, as fnmatch) matching the other's plain name.
// An empty list is the default partition, the single empty name.
[[nodiscard]] bool partitions_match(const std::vector<std::string>& a, const std::vector<std::string>& b);

// The request-versus-offer checks, offered = the writer's record, requested = the
// reader's. Returns the policy id of the first incompatibility, in this order:
// durability, deadline, liveliness, ownership, partition, reliability, data
// representation; nullopt when compatible. Infinite durations are the largest. Types are
// checked apart, against the type information both announce (TypeLookupStack::check).
[[nodiscard]] std::optional<std::uint32_t> incompatible_policy(
    const builtin_data::PublicationBuiltinTopicData& offered,
    const builtin_data::SubscriptionBuiltinTopicData& requested, bool first_match_representation = false);

}  // namespace kelvane::discovery
