/*
 * Decides whether a discovered writer and reader can be matched. The QoS checks run in a fixed
 * order and report the first incompatible policy. Partition lists are compared name by name, with
 * fnmatch patterns allowed on one side. Agreement on data representation is left to the
 * data_representation negotiation.
 */
#include "discovery/matching.hpp"

#include <fnmatch.h>

#include <algorithm>
#include <string_view>
#include <tuple>

#include "builtin_data/data_representation.hpp"

namespace kelvane::discovery {

namespace {

using builtin_data::Duration;

// Lexicographic on (seconds, fraction), which makes DURATION_INFINITE the largest.
bool longer(const Duration& a, const Duration& b) {
  return std::tie(a.seconds, a.fraction) > std::tie(b.seconds, b.fraction);
}

bool is_pattern(std::string_view name) { return name.find_first_of("*?[") != std::string_view::npos; }

// A name with an embedded NUL is compared by bytes only, so the C pattern matcher never
// sees a shortened name.
bool name_matches(const std::string& a, const std::string& b) {
  if (a == b) return true;
  if (a.find('\0') != std::string::npos || b.find('\0') != std::string::npos) return false;
  const bool a_pattern = is_pattern(a);
  const bool b_pattern = is_pattern(b);
  // Two patterns match only when equal: neither is a name the other could be matched to.
  if (a_pattern == b_pattern) return false;
  // With flags 0, `*` also matches `/` and a leading dot. For example, "sensor*" matches
  // "sensor/a".
  return a_pattern ? ::fnmatch(a.c_str(), b.c_str(), 0) == 0 : ::fnmatch(b.c_str(), a.c_str(), 0) == 0;
}

}  // namespace

std::optional<std::int16_t> negotiated_representation(const std::vector<std::int16_t>& offered,
                                                      const std::vector<std::int16_t>& requested,
                                                      bool first_match) {
  return builtin_data::data_representation::negotiate(offered, requested, first_match);
}

bool partitions_match(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  // An empty list is treated as the list holding only the empty name. So {} matches {""}, and also
  // {"*"}, because fnmatch("*", "") succeeds. The static is built once.
  static const std::vector<std::string> kDefaultPartition{std::string{}};
  const auto& left = a.empty() ? kDefaultPartition : a;
  const auto& right = b.empty() ? kDefaultPartition : b;
  return std::any_of(left.begin(), left.end(), [&](const std::string& x) {
    return std::any_of(right.begin(), right.end(), [&](const std::string& y) { return name_matches(x, y); });
  });
}

std::optional<std::uint32_t> incompatible_policy(const builtin_data::PublicationBuiltinTopicData& offered,
                                                 const builtin_data::SubscriptionBuiltinTopicData& requested,
                                                 bool first_match_representation) {
  // Each check compares the writer's offer against the reader's request. Under the enum and
  // duration orderings, a writer must offer at least as strong a kind and no longer a period.
  // Example: a writer deadline of 2 s against a reader deadline of 1 s gives
  // DEADLINE_QOS_POLICY_ID, even if later policies also differ.
  if (offered.durability < requested.durability) return DURABILITY_QOS_POLICY_ID;
  if (longer(offered.deadline, requested.deadline)) return DEADLINE_QOS_POLICY_ID;
  if (offered.liveliness.kind < requested.liveliness.kind ||
      longer(offered.liveliness.lease_duration, requested.liveliness.lease_duration)) {
    return LIVELINESS_QOS_POLICY_ID;
  }
  // Ownership must be equal, not merely ordered.
  if (offered.ownership != requested.ownership) return OWNERSHIP_QOS_POLICY_ID;
  if (!partitions_match(offered.partition, requested.partition)) return PARTITION_QOS_POLICY_ID;
  // Only a best-effort writer paired with a reliable reader fails; a reliable writer with a
  // best-effort reader matches.
  if (offered.reliability.kind == builtin_data::ReliabilityKind::BestEffort &&
      requested.reliability.kind == builtin_data::ReliabilityKind::Reliable) {
    return RELIABILITY_QOS_POLICY_ID;
  }
  if (!negotiated_representation(offered.data_representation, requested.data_representation,
                                 first_match_representation)) {
    return DATA_REPRESENTATION_QOS_POLICY_ID;
  }
  return std::nullopt;
}

}  // namespace kelvane::discovery
