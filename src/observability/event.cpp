/*
 * Implements the event helpers: component names for output, the wall-clock timestamp in
 * nanoseconds, and the rvalue attribute appender that lets calls chain on a freshly made Event.
 */
#include "observability/event.hpp"

#include <chrono>

namespace kelvane::observability {

std::string_view component_name(Component component) {
  switch (component) {
    case Component::Dcps:
      return "dcps";
    case Component::Discovery:
      return "discovery";
    case Component::Rtps:
      return "rtps";
    case Component::Security:
      return "security";
    case Component::Transport:
      return "transport";
    case Component::User:
      return "user";
  }
  // Reached only for a value outside the enumerators, such as one cast from an integer; it falls
  // back to the user name.
  return "user";
}

std::uint64_t unix_nanos_now() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count());
}

Event Event::with_attr(std::string_view key, std::string_view value) && {
  attributes.emplace_back(key, std::string(value));
  return std::move(*this);
}

}  // namespace kelvane::observability
