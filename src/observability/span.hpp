/*
 * Declares the finished-span record that the OTLP traces document serializes, with kind and status
 * enums whose numeric values are written unchanged into the JSON.
 */
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kelvane::observability {

enum class SpanKind : std::uint8_t { Internal = 1, Server = 2, Client = 3 };
enum class SpanStatusCode : std::uint8_t { Unset = 0, Ok = 1, Error = 2 };

// One finished tracing span; times in nanoseconds since the Unix epoch.
struct Span {
  std::array<std::uint8_t, 16> trace_id{};
  std::array<std::uint8_t, 8> span_id{};
  // Absent for a root span, in which case the traces document omits parentSpanId.
  std::optional<std::array<std::uint8_t, 8>> parent_span_id;
  std::string name;
  SpanKind kind = SpanKind::Internal;
  std::uint64_t start_unix_nano = 0;
  std::uint64_t end_unix_nano = 0;
  SpanStatusCode status = SpanStatusCode::Unset;
  std::optional<std::string> status_message;
  std::vector<std::pair<std::string, std::string>> attributes;
};

}  // namespace kelvane::observability
