/*
 * Merges the snapshots of several registries, groups their series into named families for
 * rendering, and collects help texts by name. snapshot_all concatenates counters, gauges,
 * histograms and help in registry order. group_families visits counters, then gauges, then
 * histograms, so the first kind to use a name owns its family, and then sorts each family by
 * labels. The map's keys and the groups' pointers refer into the snapshot passed in, which must
 * outlive the map.
 */
#include "observability/metric_families.hpp"

#include <algorithm>

namespace kelvane::observability {

namespace {

template <typename Value>
void add_series(std::map<std::string_view, MetricGroup>& families,
                const std::vector<std::pair<MetricKey, Value>>& list) {
  for (const auto& series : list) {
    // try_emplace builds a group of this kind only when the name is new; otherwise it returns the
    // existing group, which may hold another kind.
    auto it = families.try_emplace(series.first.name, std::in_place_type<Series<Value>>).first;
    // A name already claimed by another kind drops this series.
    if (auto* group = std::get_if<Series<Value>>(&it->second)) group->push_back(&series);
  }
}

template <typename Container>
void append(Container& to, const Container& from) {
  to.insert(to.end(), from.begin(), from.end());
}

}  // namespace

std::map<std::string_view, MetricGroup> group_families(const RegistrySnapshot& snapshot) {
  std::map<std::string_view, MetricGroup> families;
  add_series(families, snapshot.counters);
  add_series(families, snapshot.gauges);
  add_series(families, snapshot.histograms);
  for (auto& [name, group] : families) {
    std::visit(
        [](auto& series) {
          // A stable sort keeps series with equal labels, such as the same series from two
          // registries, in snapshot order, which is registry order.
          std::stable_sort(series.begin(), series.end(), [](const auto* a, const auto* b) {
            return a->first.labels.pairs() < b->first.labels.pairs();
          });
        },
        group);
  }
  return families;
}

std::map<std::string_view, std::string_view> help_by_name(const RegistrySnapshot& snapshot) {
  std::map<std::string_view, std::string_view> help;
  // insert_or_assign lets a later entry for the same name overwrite an earlier one.
  for (const auto& [name, text] : snapshot.help) help.insert_or_assign(name, text);
  return help;
}

RegistrySnapshot snapshot_all(std::span<const std::shared_ptr<Registry>> registries) {
  RegistrySnapshot all;
  for (const auto& registry : registries) {
    // Each registry's snapshot is copied into all, so pointers from group_families must refer to
    // the returned snapshot, not to one.
    RegistrySnapshot one = registry->snapshot();
    append(all.counters, one.counters);
    append(all.gauges, one.gauges);
    append(all.histograms, one.histograms);
    append(all.help, one.help);
  }
  return all;
}

}  // namespace kelvane::observability
