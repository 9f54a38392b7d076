#pragma once

// The OTLP/HTTP JSON documents: traces, metrics and logs, compact (no whitespace), every
// text escaped and made valid UTF-8 so that a collector never rejects a whole request
// for one bad string.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "observability/event.hpp"
#include "observability/registry.hpp"
#include "observability/span.hpp"

namespace kelvane::observability {

// What every document says about its sender.
struct OtlpResource {
  std::vector<std::pair<std::string, std::string>> attributes;  // service.name first
  std::string scope_version;
};

// An event as buffered: the event and when the exporter took it.
struct BufferedEvent {
  Event event;
  std::uint64_t observed_unix_nano = 0;
};

// Lowercase hexadecimal, two digits per byte.
[[nodiscard]] std::string bytes_to_hex(std::span<const std::uint8_t> bytes);

// Appends text escaped for a JSON string; invalid UTF-8 becomes U+FFFD. No quotes.
void push_str_escaped(std::string& out, std::string_view text);

[[nodiscard]] std::string render_traces_document(const OtlpResource& resource, std::span<const Span> spans);

// Every family of the snapshot, in name order: counters as cumulative monotonic sums,
// gauges as gauges, histograms (nanoseconds) as cumulative histograms. `start` is when the
// series started counting, `now` the time of the snapshot.
[[nodiscard]] std::string render_metrics_document(const OtlpResource& resource,
                                                  const RegistrySnapshot& snapshot,
                                                  std::uint64_t start_unix_nano, std::uint64_t now_unix_nano);

[[nodiscard]] std::string render_logs_document(const OtlpResource& resource,
                                               std::span<const BufferedEvent> events);

// The explicit bounds (nanoseconds) of the registry's histograms: one per bucket, the
// counts then carry one more entry, the overflow above the last bound.
[[nodiscard]] std::span<const std::uint64_t> histogram_bounds_nanos();

}  // namespace kelvane::observability
