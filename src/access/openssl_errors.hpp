#pragma once

#include <string>

namespace kelvane::access {

// Empties the calling thread's OpenSSL error queue and returns what it held, oldest
// first, as "library: reason" pieces joined by "; " (at most a few of them), or
// "unknown error" when the queue was empty.
[[nodiscard]] std::string take_openssl_errors();

}  // namespace kelvane::access
