#pragma once

#include <mutex>
#include <string_view>

#include "common/shared_bytes.hpp"

namespace kelvane::bridge {

// The notify frame of one dispatched sample: rendered by the first subscriber's loop
// that sends it and then shared by every other subscriber, whichever loop serves it.
class NotifyFrame {
 public:
  // The whole Text frame; the same bytes for every call.
  [[nodiscard]] const SharedBytes& get(std::string_view topic, const SharedBytes& payload);

 private:
  std::once_flag rendered_;
  SharedBytes frame_;  // written once under rendered_, read-only afterwards
};

}  // namespace kelvane::bridge
