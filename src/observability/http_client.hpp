#pragma once

// One HTTP/1.1 POST with bounded time and memory: the name is resolved, each address
// connected to and the response read within one deadline (with a connect time-out per
// address), at most a fixed number of response bytes are kept, and a descriptor that
// becomes readable (the exporter's stop signal) ends the attempt at once. https targets
// go over TLS with the peer's certificate checked against its name.

#include <openssl/ssl.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelvane::observability {

struct HttpTarget {
  bool tls = false;
  std::string host;  // a name or an address; an IPv6 address without brackets
  std::uint16_t port = 0;
  std::string path;  // from the first '/', query included
};

// What the client may hold and wait for.
struct HttpLimits {
  std::chrono::milliseconds timeout{5000};          // the whole post
  std::chrono::milliseconds connect_timeout{3000};  // each address, within the whole
  std::size_t max_response_bytes = 64 * 1024;
};

struct HttpResponse {
  std::uint16_t status = 0;  // 0 when the status line was missing or not a number
  std::string body;          // what arrived of it, within the limit
};

struct HttpError {
  enum class Kind { Resolve, Connect, Tls, Io, Timeout, Stopped };
  Kind kind;
  std::string text;
};

using SharedSslCtx = std::shared_ptr<SSL_CTX>;

// A client context: TLS 1.2 or later, the peer verified against ca_file (else the
// system's trust store), with a client certificate and key when both are given.
[[nodiscard]] std::expected<SharedSslCtx, std::string> make_tls_client_context(const std::string& ca_file,
                                                                               const std::string& cert_file,
                                                                               const std::string& key_file);

// Posts body to target with the extra headers. `tls` must be set for an https target.
// A response of any status is a response; only failing to get one is an error.
[[nodiscard]] std::expected<HttpResponse, HttpError> http_post(
    const HttpTarget& target, const SharedSslCtx& tls,
    const std::vector<std::pair<std::string, std::string>>& headers, std::string_view content_type,
    std::string_view body, const HttpLimits& limits, int stop_fd);

// The status and body of a raw response: the code is the second token of the first line.
[[nodiscard]] HttpResponse parse_http_response(std::string_view raw);

}  // namespace kelvane::observability
