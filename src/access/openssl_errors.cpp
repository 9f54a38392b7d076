#include "access/openssl_errors.hpp"

#include <openssl/err.h>

namespace kelvane::access {

namespace {

// The first errors name the cause; the rest are the callers that passed it on.
constexpr int kMaxReportedErrors = 3;

}  // namespace

std::string take_openssl_errors() {
  std::string text;
  int reported = 0;
  for (unsigned long code = ERR_get_error(); code != 0; code = ERR_get_error()) {
    if (reported++ == kMaxReportedErrors) continue;
    const char* library = ERR_lib_error_string(code);
    const char* reason = ERR_reason_error_string(code);
    if (!text.empty()) text += "; ";
    if (library != nullptr) text += std::string(library) + ": ";
    text += reason != nullptr ? reason : "error " + std::to_string(ERR_GET_REASON(code));
  }
  return text.empty() ? "unknown error" : text;
}

}  // namespace kelvane::access
