#pragma once

#include <algorithm>
#include <chrono>
#include <optional>

namespace kelvane {

// Allows `per_second` events a second on average, in bursts of up to `burst`. No clock:
// `now` is passed in (a time that never goes backwards by much; backwards counts as none).
class TokenBucket {
 public:
  TokenBucket(double per_second, double burst) : per_second_(per_second), burst_(burst), tokens_(burst) {}

  // Whether an event may happen now; if so it is counted.
  [[nodiscard]] bool take(std::chrono::nanoseconds now) {
    if (last_) {
      const double elapsed =
          std::chrono::duration<double>(std::max(now - *last_, std::chrono::nanoseconds{0})).count();
      tokens_ = std::min(burst_, tokens_ + elapsed * per_second_);
    }
    last_ = now;
    if (tokens_ < 1.0) return false;
    tokens_ -= 1.0;
    return true;
  }

 private:
  double per_second_;
  double burst_;
  double tokens_;
  std::optional<std::chrono::nanoseconds> last_;
};

}  // namespace kelvane
