/*
 * Renders the three OTLP/HTTP JSON documents by appending to one string. Each render function
 * reserves an estimated size, writes the resource and scope wrapper with append_open, appends its
 * items separated by commas and ends with append_close. Spans become span objects, buffered events
 * become log records, and a registry snapshot is grouped into families whose series become sum,
 * gauge or histogram points. Every text goes through push_str_escaped, and integers go through
 * std::to_chars, quoted where OTLP types them as 64-bit integers.
 */
#include "observability/otlp_json.hpp"

#include <array>
#include <charconv>
#include <cstdint>
#include <type_traits>

#include "common/json_escape.hpp"
#include "common/utf8.hpp"
#include "observability/metric_families.hpp"

namespace kelvane::observability {

namespace {

// Histogram upper bounds in nanoseconds, one per registry bucket, as powers of ten from 1 ns to 10
// s; they are written as explicitBounds and returned by histogram_bounds_nanos.
constexpr std::array<std::uint64_t, Histogram::kBuckets> kBoundsNanos = {
    1, 10, 100, 1'000, 10'000, 100'000, 1'000'000, 10'000'000, 100'000'000, 1'000'000'000, 10'000'000'000};

template <typename Integer>
void append_integer(std::string& out, Integer value) {
  // 24 bytes hold any 64-bit integer (at most 20 digits and a sign), so to_chars cannot run out of
  // room and its error code is not checked.
  char buf[24];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, end);
}

// int64 fields go as quoted decimals, which the JSON mapping allows and which no reader
// rounds to a double.
template <typename Integer>
void append_quoted_integer(std::string& out, Integer value) {
  out += '"';
  append_integer(out, value);
  out += '"';
}

void append_string(std::string& out, std::string_view text) {
  out += '"';
  push_str_escaped(out, text);
  out += '"';
}

// Every attribute is sent as an OTLP string AnyValue, whatever its text looks like.
void append_key_value(std::string& out, std::string_view key, std::string_view value) {
  out += "{\"key\":";
  append_string(out, key);
  out += ",\"value\":{\"stringValue\":";
  append_string(out, value);
  out += "}}";
}

template <typename Pairs>
void append_attributes(std::string& out, const Pairs& pairs, bool comma_first = false) {
  // With comma_first set, the first pair is also preceded by a comma, for callers that already
  // wrote an element into the same array; append_log_record does this after its component
  // attribute.
  bool first = !comma_first;
  for (const auto& [key, value] : pairs) {
    if (!first) out += ',';
    first = false;
    append_key_value(out, key, value);
  }
}

// {"resourceX":[{"resource":…,"scopeX":[{"scope":…,"list":[ — closed by append_close.
void append_open(std::string& out, std::string_view resource_key, std::string_view scope_key,
                 std::string_view list_key, const OtlpResource& resource) {
  // The brackets opened here must match append_close exactly; the resource never reports dropped
  // attributes, and the scope name is fixed while only its version varies.
  out += "{\"";
  out += resource_key;
  out += "\":[{\"resource\":{\"attributes\":[";
  append_attributes(out, resource.attributes);
  out += "],\"droppedAttributesCount\":0},\"";
  out += scope_key;
  out += "\":[{\"scope\":{\"name\":\"kelvane\",\"version\":";
  append_string(out, resource.scope_version);
  out += "},\"";
  out += list_key;
  out += "\":[";
}

// Closes, innermost first, the item list, the scope entry, the scope array, the resource entry,
// the resource array and the document.
void append_close(std::string& out) { out += "]}]}]}"; }

struct PointTimes {
  std::uint64_t start;
  std::uint64_t now;
};

// Opens the data point object and writes the series' labels as attributes; the caller appends the
// value fields and the closing brace.
void append_point_head(std::string& out, const MetricKey& key) {
  out += "{\"attributes\":[";
  append_attributes(out, key.labels.pairs());
  out += ']';
}

void append_point_times(std::string& out, const PointTimes& times) {
  out += ",\"startTimeUnixNano\":";
  append_quoted_integer(out, times.start);
  out += ",\"timeUnixNano\":";
  append_quoted_integer(out, times.now);
}

// Serves counters (unsigned) and gauges (signed) alike: both become quoted asInt values, one point
// per series.
template <typename Value>
void append_number_points(std::string& out, const Series<Value>& series, const PointTimes& times) {
  bool first = true;
  for (const auto* s : series) {
    if (!first) out += ',';
    first = false;
    append_point_head(out, s->first);
    append_point_times(out, times);
    out += ",\"asInt\":";
    append_quoted_integer(out, s->second);
    out += '}';
  }
}

// n bounds and n + 1 counts, the last one what lies above the last bound, so that the
// counts add up to `count` as OTLP requires.
void append_histogram_points(std::string& out, const Series<Histogram>& series, const PointTimes& times) {
  bool first = true;
  for (const auto* s : series) {
    const Histogram& h = s->second;
    if (!first) out += ',';
    first = false;
    append_point_head(out, s->first);
    out += ",\"bucketCounts\":[";
    // Buckets are written one count per bucket, not cumulatively as in the Prometheus output;
    // bucketed sums them so that the overflow entry can be derived.
    std::uint64_t bucketed = 0;
    for (const std::uint64_t bucket : h.buckets) {
      append_quoted_integer(out, bucket);
      out += ',';
      bucketed += bucket;
    }
    // For example, buckets summing to 5 with a count of 7 give an overflow entry of 2; if the
    // buckets sum to more than count, 0 is written instead of a wrapped unsigned value.
    append_quoted_integer(out, h.count >= bucketed ? h.count - bucketed : 0);
    out += "],\"explicitBounds\":[";
    for (std::size_t i = 0; i < kBoundsNanos.size(); ++i) {
      if (i != 0) out += ',';
      append_integer(out, kBoundsNanos[i]);
    }
    out += "],\"count\":";
    append_quoted_integer(out, h.count);
    out += ",\"sum\":";
    // sum is a bare JSON number because OTLP types it as a double, while count is a quoted 64-bit
    // integer.
    append_integer(out, h.sum);
    // min and max are written only when there was at least one sample, so an empty histogram
    // carries neither.
    if (h.count != 0) {
      out += ",\"min\":";
      append_integer(out, h.min);
      out += ",\"max\":";
      append_integer(out, h.max);
    }
    append_point_times(out, times);
    out += '}';
  }
}

void append_metric(std::string& out, std::string_view name, std::string_view description,
                   const MetricGroup& group, const PointTimes& times) {
  out += "{\"name\":";
  append_string(out, name);
  out += ",\"description\":";
  append_string(out, description);
  // The variant alternative picks the OTLP metric type; aggregationTemporality 2 is cumulative,
  // matching series that count from the points' start time.
  if (const auto* counters = std::get_if<Series<std::uint64_t>>(&group)) {
    out += ",\"unit\":\"\",\"sum\":{\"aggregationTemporality\":2,\"isMonotonic\":true,\"dataPoints\":[";
    append_number_points(out, *counters, times);
  } else if (const auto* gauges = std::get_if<Series<std::int64_t>>(&group)) {
    out += ",\"unit\":\"\",\"gauge\":{\"dataPoints\":[";
    append_number_points(out, *gauges, times);
  } else {
    out += ",\"unit\":\"ns\",\"histogram\":{\"aggregationTemporality\":2,\"dataPoints\":[";
    append_histogram_points(out, std::get<Series<Histogram>>(group), times);
  }
  out += "]}}";
}

struct Severity {
  int number;
  std::string_view text;
};

// Maps the levels to the OTLP base severity numbers of INFO (9), WARN (13) and ERROR (17).
Severity severity_of(EventLevel level) {
  switch (level) {
    case EventLevel::Info:
      return {9, "INFO"};
    case EventLevel::Warn:
      return {13, "WARN"};
    case EventLevel::Error:
      return {17, "ERROR"};
  }
  // A value outside the three named levels is reported as INFO.
  return {9, "INFO"};
}

// Ids are written as lowercase hex, 32 digits for the trace and 16 for the span. parentSpanId is
// left out for a root span, kind and status are the enums' numeric values, and span events and
// links are always empty.
void append_span(std::string& out, const Span& span) {
  out += "{\"traceId\":\"";
  out += bytes_to_hex(span.trace_id);
  out += "\",\"spanId\":\"";
  out += bytes_to_hex(span.span_id);
  out += '"';
  if (span.parent_span_id) {
    out += ",\"parentSpanId\":\"";
    out += bytes_to_hex(*span.parent_span_id);
    out += '"';
  }
  out += ",\"name\":";
  append_string(out, span.name);
  out += ",\"kind\":";
  append_integer(out, static_cast<int>(span.kind));
  out += ",\"startTimeUnixNano\":";
  append_quoted_integer(out, span.start_unix_nano);
  out += ",\"endTimeUnixNano\":";
  append_quoted_integer(out, span.end_unix_nano);
  out += ",\"attributes\":[";
  append_attributes(out, span.attributes);
  out += "],\"droppedAttributesCount\":0,\"events\":[],\"droppedEventsCount\":0,\"status\":{\"code\":";
  append_integer(out, static_cast<int>(span.status));
  if (span.status_message) {
    out += ",\"message\":";
    append_string(out, *span.status_message);
  }
  // Every span exported was sampled, and its parent, if any, is this process's own.
  out += "},\"links\":[],\"droppedLinksCount\":0,\"flags\":257}";
}

// The event name serves as both the body and eventName; the component attribute comes first, then
// the event's own attributes.
void append_log_record(std::string& out, const BufferedEvent& buffered) {
  const Event& event = buffered.event;
  const Severity severity = severity_of(event.level);
  out += "{\"timeUnixNano\":";
  append_quoted_integer(out, event.time_unix_nano);
  out += ",\"observedTimeUnixNano\":";
  append_quoted_integer(out, buffered.observed_unix_nano);
  out += ",\"severityNumber\":";
  append_integer(out, severity.number);
  out += ",\"severityText\":\"";
  out += severity.text;
  out += "\",\"body\":{\"stringValue\":";
  append_string(out, event.name);
  out += "},\"eventName\":";
  append_string(out, event.name);
  out += ",\"attributes\":[";
  append_key_value(out, "component", component_name(event.component));
  append_attributes(out, event.attributes, true);
  out += "],\"droppedAttributesCount\":0}";
}

}  // namespace

// Each byte yields its high nibble, then its low one, so 0x3f becomes "3f".
std::string bytes_to_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const std::uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0x0f];
  }
  return out;
}

void push_str_escaped(std::string& out, std::string_view text) {
  // Valid text is escaped as it is; only invalid text pays for the lossy copy.
  if (is_valid_utf8(text)) {
    append_json_escaped(out, text);
    return;
  }
  append_json_escaped(out,
                      utf8_lossy(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())));
}

std::span<const std::uint64_t> histogram_bounds_nanos() { return kBoundsNanos; }

std::string render_traces_document(const OtlpResource& resource, std::span<const Span> spans) {
  std::string out;
  // These are size hints only, 512 bytes for the wrapper plus about 256 per span; the string still
  // grows past them.
  out.reserve(512 + 256 * spans.size());
  append_open(out, "resourceSpans", "scopeSpans", "spans", resource);
  for (std::size_t i = 0; i < spans.size(); ++i) {
    if (i != 0) out += ',';
    append_span(out, spans[i]);
  }
  append_close(out);
  return out;
}

std::string render_metrics_document(const OtlpResource& resource, const RegistrySnapshot& snapshot,
                                    std::uint64_t start_unix_nano, std::uint64_t now_unix_nano) {
  // A family without help text gets an empty description, and every point of every family shares
  // the same start and now times.
  const auto help = help_by_name(snapshot);
  const auto families = group_families(snapshot);
  const PointTimes times{start_unix_nano, now_unix_nano};
  std::string out;
  out.reserve(512 + 256 * (snapshot.counters.size() + snapshot.gauges.size()) +
              512 * snapshot.histograms.size());
  append_open(out, "resourceMetrics", "scopeMetrics", "metrics", resource);
  bool first = true;
  for (const auto& [name, group] : families) {
    if (!first) out += ',';
    first = false;
    const auto h = help.find(name);
    append_metric(out, name, h != help.end() ? h->second : std::string_view{}, group, times);
  }
  append_close(out);
  return out;
}

std::string render_logs_document(const OtlpResource& resource, std::span<const BufferedEvent> events) {
  std::string out;
  out.reserve(512 + 200 * events.size());
  append_open(out, "resourceLogs", "scopeLogs", "logRecords", resource);
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (i != 0) out += ',';
    append_log_record(out, events[i]);
  }
  append_close(out);
  return out;
}

}  // namespace kelvane::observability
