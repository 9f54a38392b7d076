// What reaches the OTLP exporter from outside: a collector's answer is parsed for its
// status and body, and texts from remote peers (topic names, GUIDs) are written into the
// documents. Neither may crash, and what goes into a document or a log line is valid
// UTF-8 without raw control characters.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/utf8.hpp"
#include "observability/http_client.hpp"
#include "observability/otlp_json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto response = kelvane::observability::parse_http_response(text);
  if (!kelvane::is_valid_utf8(response.body)) std::abort();
  std::string escaped;
  kelvane::observability::push_str_escaped(escaped, text);
  if (!kelvane::is_valid_utf8(escaped)) std::abort();
  for (const char c : escaped) {
    if (static_cast<unsigned char>(c) < 0x20) std::abort();
  }
  return 0;
}
