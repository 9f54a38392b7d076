/*
 * Renders a registry snapshot in the Prometheus text exposition format. For each family, in the
 * order group_families gives, it writes an optional HELP line, a TYPE line and the family's
 * samples, with a blank line between families. Counters and gauges give one integer sample per
 * series. Histograms expand into cumulative _bucket lines with an le label, a +Inf bucket, a _sum
 * in seconds and a _count. The label helpers and bucket_bound_text are also exported.
 */
#include "observability/prometheus.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "observability/metric_families.hpp"

namespace kelvane::observability {

namespace {

template <typename Integer>
void append_integer(std::string& out, Integer value) {
  char buf[24];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, end);
}

// Shortest decimal that reads back to the same double, never in exponent notation.
void append_plain_double(std::string& out, double value) {
  char buf[400];  // a fixed-notation double needs at most ~330 characters
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  // On a conversion error nothing is appended.
  if (ec == std::errc{}) out.append(buf, end);
}

// Only backslash, double quote and newline are escaped, as the exposition format requires for
// label values; every other byte is copied as it is.
void append_escaped_label_value(std::string& out, std::string_view value) {
  for (const char c : value) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\n':
        out += "\\n";
        break;
      default:
        out += c;
    }
  }
}

void append_pair(std::string& out, std::string_view key, std::string_view value) {
  out += key;
  out += "=\"";
  append_escaped_label_value(out, value);
  out += '"';
}

void append_labels(std::string& out, const Labels& labels) {
  // No labels means no braces at all, as in requests_total 5.
  if (labels.empty()) return;
  out += '{';
  bool first = true;
  for (const auto& [key, value] : labels.pairs()) {
    if (!first) out += ',';
    first = false;
    append_pair(out, key, value);
  }
  out += '}';
}

// le always comes last, after a comma when other labels exist: {le="+Inf"} or {a="x",le="1e-09"}.
void append_labels_with_le(std::string& out, const Labels& labels, std::string_view le) {
  out += '{';
  for (const auto& [key, value] : labels.pairs()) {
    append_pair(out, key, value);
    out += ',';
  }
  out += "le=\"";
  out += le;
  out += "\"}";
}

// Clamps at 2^64 - 1 instead of wrapping, so the running bucket total never goes back down.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max()
                                                           : a + b;
}

template <typename Value>
void append_sample(std::string& out, const MetricKey& key, Value value) {
  out += key.name;
  append_labels(out, key.labels);
  out += ' ';
  append_integer(out, value);
  out += '\n';
}

void append_histogram(std::string& out, const MetricKey& key, const Histogram& h) {
  // The bound labels are computed once, on the first call, from the buckets' upper bounds in
  // seconds.
  static const std::array<std::string, Histogram::kBuckets> bound_texts = [] {
    std::array<std::string, Histogram::kBuckets> texts;
    for (std::size_t i = 0; i < Histogram::kBuckets; ++i)
      texts[i] = bucket_bound_text(Histogram::kUpperBoundsSeconds[i]);
    return texts;
  }();
  std::uint64_t running = 0;
  for (std::size_t i = 0; i < Histogram::kBuckets; ++i) {
    // Prometheus buckets are cumulative: buckets of 2, 3 and 0 print as 2, 5 and 5.
    running = saturating_add(running, h.buckets[i]);
    out += key.name;
    out += "_bucket";
    append_labels_with_le(out, key.labels, bound_texts[i]);
    out += ' ';
    append_integer(out, running);
    out += '\n';
  }
  out += key.name;
  out += "_bucket";
  // The +Inf bucket takes count itself rather than the running total.
  append_labels_with_le(out, key.labels, "+Inf");
  out += ' ';
  append_integer(out, h.count);
  out += '\n';

  out += key.name;
  out += "_sum";
  append_labels(out, key.labels);
  out += ' ';
  if (h.sum == 0) {
    out += '0';
  } else {
    // The sum is kept in nanoseconds and written in seconds, so 1500000000 prints as 1.5.
    append_plain_double(out, static_cast<double>(h.sum) * 1e-9);
  }
  out += '\n';

  out += key.name;
  out += "_count";
  append_labels(out, key.labels);
  out += ' ';
  append_integer(out, h.count);
  out += '\n';
}

template <typename Value>
void append_family(std::string& out, const Series<Value>& series) {
  for (const auto* s : series) {
    if constexpr (std::is_same_v<Value, Histogram>) {
      append_histogram(out, s->first, s->second);
    } else {
      append_sample(out, s->first, s->second);
    }
  }
}

// Relies on the order of MetricGroup's alternatives: index 0 is counter, 1 is gauge and any other
// is histogram.
constexpr std::string_view type_name(const MetricGroup& group) {
  switch (group.index()) {
    case 0:
      return "counter";
    case 1:
      return "gauge";
    default:
      return "histogram";
  }
}

}  // namespace

std::string render_prometheus(const RegistrySnapshot& snapshot) {
  const auto help = help_by_name(snapshot);
  const auto families = group_families(snapshot);

  std::string out;
  out.reserve(64 * (snapshot.counters.size() + snapshot.gauges.size()) + 1024 * snapshot.histograms.size() +
              128 * families.size());
  bool first = true;
  for (const auto& [name, group] : families) {
    // Each sample line already ends with a newline, so a newline before every family but the first
    // leaves one blank line between families.
    if (!first) out += '\n';
    first = false;
    // A HELP line is written only for a non-empty help text.
    if (const auto h = help.find(name); h != help.end() && !h->second.empty()) {
      out += "# HELP ";
      out += name;
      out += ' ';
      out += h->second;
      out += '\n';
    }
    out += "# TYPE ";
    out += name;
    out += ' ';
    out += type_name(group);
    out += '\n';
    std::visit([&out](const auto& series) { append_family(out, series); }, group);
  }
  return out;
}

std::string render_labels(const Labels& labels) {
  std::string out;
  append_labels(out, labels);
  return out;
}

std::string render_labels_with_extra(const Labels& labels, std::string_view le) {
  std::string out;
  append_labels_with_le(out, labels, le);
  return out;
}

std::string escape_label_value(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  append_escaped_label_value(out, value);
  return out;
}

// Exact powers of ten become 1e±NN with at least two exponent digits. For 1e-9, log10 gives -9 and
// 10^-9 lies within a relative 1e-6 of it, giving "1e-09"; 10 gives "1e+01". Other bounds, such as
// 0.25, are written as plain decimals.
std::string bucket_bound_text(double bound) {
  if (bound == 0.0) return "0";
  const double log = std::round(std::log10(bound));
  int exponent = 0;
  if (!std::isnan(log)) {
    // Clamping keeps an infinite or huge logarithm within int before the cast; a NaN logarithm,
    // from a negative bound, leaves the exponent at 0.
    exponent = static_cast<int>(std::clamp(log, static_cast<double>(std::numeric_limits<std::int32_t>::min()),
                                           static_cast<double>(std::numeric_limits<std::int32_t>::max())));
  }
  const double power = std::pow(10.0, exponent);
  if (std::fabs(power - bound) < bound * 1e-6) {
    std::string text = "1e";
    text += exponent < 0 ? '-' : '+';
    const std::int64_t magnitude = exponent < 0 ? -static_cast<std::int64_t>(exponent) : exponent;
    if (magnitude < 10) text += '0';
    append_integer(text, magnitude);
    return text;
  }
  std::string text;
  append_plain_double(text, bound);
  return text;
}

}  // namespace kelvane::observability
