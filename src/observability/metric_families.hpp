#pragma once

#include <map>
#include <memory>
#include <span>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "observability/registry.hpp"

namespace kelvane::observability {

template <typename Value>
using Series = std::vector<const std::pair<MetricKey, Value>*>;

// One family of a snapshot: the series of the kind that claimed the name first (counter,
// then gauge, then histogram), sorted by their labels.
using MetricGroup = std::variant<Series<std::uint64_t>, Series<std::int64_t>, Series<Histogram>>;

// The snapshot's families by name (bytewise order). The groups point into the snapshot.
[[nodiscard]] std::map<std::string_view, MetricGroup> group_families(const RegistrySnapshot& snapshot);

// The help texts by name; for a name given twice the last one wins.
[[nodiscard]] std::map<std::string_view, std::string_view> help_by_name(const RegistrySnapshot& snapshot);

// One snapshot of several registries, in the given order.
[[nodiscard]] RegistrySnapshot snapshot_all(std::span<const std::shared_ptr<Registry>> registries);

}  // namespace kelvane::observability
