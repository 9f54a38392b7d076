#pragma once

namespace kelvane::access {

// The property query TLS contexts fetch their algorithms with. Where Intel's multi-buffer
// crypto library is built in and this processor runs its AVX-512 VAES code, the first call
// installs an OpenSSL provider of AES-128-GCM and AES-256-GCM on it and the query prefers
// that provider: it seals and opens records about four times as fast as OpenSSL 3.0's own
// AES-GCM, which has no VAES code. Every other fetch keeps OpenSSL's own implementations.
// Null (no preference) otherwise. Thread-safe.
[[nodiscard]] const char* tls_fetch_properties();

}  // namespace kelvane::access
