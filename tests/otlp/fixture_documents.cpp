// Prints the three OTLP documents of one fixed set of data, one per line (traces,
// metrics, logs), for the comparison with what the OpenTelemetry JavaScript transformer
// serializes for the same data (golden/, made by transformer_golden.js).

#include <cstdio>
#include <string>

#include "observability/otlp_json.hpp"

using namespace kelvane::observability;

int main() {
  const OtlpResource resource{{{"service.name", "fixture"}, {"service.version", "1.0.0"}}, "1.0.0"};

  Span span;
  // Trace id bytes 1, 2, 3 and so on, and span id bytes 0xa0, 0xa1 and so on, make the ids easy to
  // spot in the rendered hex.
  for (std::size_t i = 0; i < span.trace_id.size(); ++i) span.trace_id[i] = static_cast<std::uint8_t>(i + 1);
  for (std::size_t i = 0; i < span.span_id.size(); ++i) span.span_id[i] = static_cast<std::uint8_t>(0xa0 + i);
  span.parent_span_id = std::array<std::uint8_t, 8>{0xb0, 0xb1, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6, 0xb7};
  span.name = "post";
  span.kind = SpanKind::Client;
  span.start_unix_nano = 1'700'000'000'000'000'000;
  // The span ends 250 ms after it starts.
  span.end_unix_nano = 1'700'000'000'250'000'000;
  span.status = SpanStatusCode::Error;
  span.status_message = "boom";
  span.attributes = {{"http.status", "503"}};

  Registry registry;
  registry.set_help("c_total", "Counted");
  registry.counter("c_total", Labels{}.with("kind", "x"))->add(7);
  registry.set_help("g", "Gauged");
  registry.gauge("g", {})->set(-3);
  registry.set_help("h_ns", "Timed");
  const auto histogram = registry.histogram("h_ns", {});
  // One observation falls under 10 ns, one at 2 µs, and one above the last bound, so the overflow
  // bucket is filled.
  for (const std::uint64_t nanos : {5ULL, 2'000ULL, 20'000'000'000ULL}) histogram->observe(nanos);

  Event event("participant.discovered", EventLevel::Info, Component::Discovery);
  event.time_unix_nano = 1'700'000'001'000'000'000;
  event = std::move(event).with_attr("guid_prefix", "0102");
  // The buffered event carries a second timestamp, 500 ns after the event's own time.
  const BufferedEvent buffered{std::move(event), 1'700'000'001'000'000'500};

  const std::string lines[] = {
      render_traces_document(resource, std::span(&span, 1)),
      render_metrics_document(resource, registry.snapshot(), 1'700'000'000'000'000'000,
                              1'700'000'005'000'000'000),
      render_logs_document(resource, std::span(&buffered, 1)),
  };
  // Each document is printed on its own line, so the output can be compared line by line.
  for (const std::string& line : lines) std::printf("%s\n", line.c_str());
  return 0;
}
