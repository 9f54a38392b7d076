#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "access/acl.hpp"
#include "access/auth.hpp"
#include "access/security_error.hpp"
#include "access/tls_config.hpp"

namespace kelvane::access {

// What the security context is built from.
struct SecurityConfig {
  std::string auth_mode;  // "none", "bearer", "jwt", "mtls" or "sasl"
  std::optional<std::string> tls_cert_file;
  std::optional<std::string> tls_key_file;
  std::optional<std::string> client_ca_file;
  // DER of each public key JWTs may be signed with (RSA or P-256, see JwtPublicKey).
  std::vector<std::vector<std::uint8_t>> jwt_public_keys_der;
  std::string jwt_keys_name = "jwt_pubkey_der";  // names the keys in errors: where they came from
  std::optional<std::string> jwt_issuer;
  std::optional<std::string> jwt_audience;
  std::int64_t jwt_leeway_seconds = 0;
  // Origins a browser's upgrade may come from; empty: any.
  std::vector<std::string> allowed_origins;
  std::optional<AclEntry> acl_default;
  std::map<std::string, std::string> bearer_tokens;  // token -> subject name
  std::map<std::string, std::string> sasl_users;     // user name -> password
  std::map<std::string, AclEntry> topic_acls;
};

// Client access security, built once at start and shared read-only by every connection.
struct SecurityCtx {
  std::shared_ptr<const AuthMode> auth;
  std::shared_ptr<const Acl> acl;
  std::vector<std::string> allowed_origins;  // empty: any
  std::optional<TlsFiles> tls_files;       // absent: plain ws://
  std::shared_ptr<RotatingTlsConfig> tls;  // loaded from tls_files; null: plain ws://
};

// Loads the TLS configuration when certificate and key are named, then the mode and the
// access list.
[[nodiscard]] std::expected<SecurityCtx, SecurityError> build_ctx(const SecurityConfig& config);

// Validates the presented credentials with the context's mode (see AuthMode::validate).
[[nodiscard]] std::expected<AuthSubject, AuthError> authenticate(
    const SecurityCtx& ctx, std::optional<std::string_view> authorization,
    std::optional<std::span<const std::uint8_t>> sasl_plain, const AuthSubject* mtls_subject,
    std::int64_t now_unix_seconds, std::optional<std::string_view> bearer_token = std::nullopt);

// Authenticates a WebSocket upgrade: the first header named "authorization" (any ASCII
// case) supplies the credentials, else a bearer token the browser presented otherwise;
// there are no SASL bytes.
[[nodiscard]] std::expected<AuthSubject, AuthError> authenticate_ws(
    const SecurityCtx& ctx, std::span<const std::pair<std::string, std::string>> headers,
    const AuthSubject* mtls_subject, std::int64_t now_unix_seconds,
    std::optional<std::string_view> bearer_token = std::nullopt);

// Whether a browser's upgrade from `origin` (the Origin header; absent for clients that
// are not browsers, which send none) is admitted: always with an empty allow-list, else
// when the origin is on it (ASCII case ignored).
[[nodiscard]] bool origin_allowed(const SecurityCtx& ctx, std::optional<std::string_view> origin);

}  // namespace kelvane::access
