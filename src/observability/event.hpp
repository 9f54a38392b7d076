#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelvane::observability {

enum class EventLevel { Info, Warn, Error };

// The part of the system an event comes from.
enum class Component { Dcps, Discovery, Rtps, Security, Transport, User };

[[nodiscard]] std::string_view component_name(Component component);

// Nanoseconds since the Unix epoch, from the system clock.
[[nodiscard]] std::uint64_t unix_nanos_now();

// Something the runtime did that an operator may want to see: a name (a static text),
// a level, the component and attributes in insertion order. Stamped when it is made.
struct Event {
  Event(std::string_view event_name, EventLevel event_level, Component event_component)
      : name(event_name), level(event_level), component(event_component), time_unix_nano(unix_nanos_now()) {}

  // Appends a pair; the value is copied.
  [[nodiscard]] Event with_attr(std::string_view key, std::string_view value) &&;

  std::string_view name;
  EventLevel level;
  Component component;
  std::uint64_t time_unix_nano;
  std::vector<std::pair<std::string_view, std::string>> attributes;
};

// Where the runtime records its events; callable from any thread, never while the caller
// holds a lock of its own.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void record(Event event) = 0;
};

class NullSink final : public Sink {
 public:
  void record(Event) override {}
};

}  // namespace kelvane::observability
