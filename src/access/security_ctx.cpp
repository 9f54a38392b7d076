/*
 * Builds the SecurityCtx from a SecurityConfig and runs the per-connection checks against it.
 * build_ctx loads the TLS files first, then the auth mode (every JWT key is parsed up front), then
 * the ACL, whose default depends on the mode; the first failure stops the build. authenticate and
 * authenticate_ws pass the request's inputs to the mode's validate, and origin_allowed checks the
 * Origin header. The mode and ACL are held through shared_ptrs to const.
 */
#include "access/security_ctx.hpp"

#include <algorithm>

#include "access/crypto.hpp"
#include "common/text.hpp"

namespace kelvane::access {

namespace {

std::expected<std::optional<TlsFiles>, SecurityError> tls_files_of(const SecurityConfig& config) {
  // A cert without a key, or a key without a cert, is a Build error.
  if (config.tls_cert_file.has_value() != config.tls_key_file.has_value()) {
    return std::unexpected(SecurityError{
        SecurityError::Kind::Tls,
        TlsConfigError{TlsConfigError::Kind::Build, {}, "tls_cert and tls_key must be set together"},
        {}});
  }
  // Neither file set means no TLS, which is not an error; a client CA file alone is then dropped.
  if (!config.tls_cert_file) return std::optional<TlsFiles>{};
  return std::optional<TlsFiles>{
      TlsFiles{*config.tls_cert_file, *config.tls_key_file, config.client_ca_file}};
}

SecurityError auth_input_error(SecurityError::Kind kind, std::string text) {
  return SecurityError{kind, {}, std::move(text)};
}

using SharedMode = std::shared_ptr<const AuthMode>;

template <typename Kind>
SharedMode shared_mode(Kind kind) {
  return std::make_shared<const AuthMode>(AuthMode{std::move(kind)});
}

std::expected<SharedMode, SecurityError> auth_mode_of(const SecurityConfig& config) {
  const std::string& mode = config.auth_mode;
  // The mode strings are compared exactly, so "JWT" falls through to UnknownAuthMode.
  if (mode == "none") return shared_mode(AuthMode::None{});
  if (mode == "bearer") {
    AuthMode::Bearer bearer;
    for (const auto& [token, subject] : config.bearer_tokens)
      bearer.tokens.emplace(token, AuthSubject::named(subject));
    return shared_mode(std::move(bearer));
  }
  if (mode == "jwt") {
    if (config.jwt_public_keys_der.empty()) {
      return std::unexpected(auth_input_error(SecurityError::Kind::MissingAuthInput, "jwt_pubkey_der"));
    }
    // An unusable key would otherwise turn every client away with "signature invalid".
    AuthMode::Jwt jwt{{}, config.jwt_issuer, config.jwt_audience, config.jwt_leeway_seconds};
    for (const auto& der : config.jwt_public_keys_der) {
      // Every key is parsed now, and the first one that fails stops the build with jwt_keys_name
      // in front of the parser's text.
      auto key = JwtPublicKey::from_der(der);
      if (!key) {
        return std::unexpected(auth_input_error(SecurityError::Kind::InvalidAuthInput,
                                                config.jwt_keys_name + ": " + key.error()));
      }
      jwt.keys.push_back(std::move(*key));
    }
    return shared_mode(std::move(jwt));
  }
  if (mode == "mtls") return shared_mode(AuthMode::Mtls{});
  if (mode == "sasl") {
    // Mode "sasl" needs at least one user.
    if (config.sasl_users.empty()) {
      return std::unexpected(auth_input_error(SecurityError::Kind::MissingAuthInput, "sasl_users"));
    }
    return shared_mode(AuthMode::SaslPlain{config.sasl_users});
  }
  return std::unexpected(auth_input_error(SecurityError::Kind::UnknownAuthMode, mode));
}

Acl acl_of(const SecurityConfig& config, const AuthMode& mode) {
  Acl acl;
  acl.entries.insert(config.topic_acls.begin(), config.topic_acls.end());
  acl.default_entry = config.acl_default;
  // Without authentication and without any access list everything is open; with any
  // authentication, topics without an entry stay closed.
  if (!acl.default_entry && acl.entries.empty() && std::holds_alternative<AuthMode::None>(mode.kind)) {
    acl.default_entry = AclEntry::allow_all();
  }
  return acl;
}

std::expected<std::shared_ptr<RotatingTlsConfig>, SecurityError> tls_of(
    const std::optional<TlsFiles>& files) {
  // nullptr means plaintext.
  if (!files) return nullptr;
  auto tls = RotatingTlsConfig::load(*files);
  if (!tls) return std::unexpected(SecurityError{SecurityError::Kind::Tls, tls.error(), {}});
  return std::move(*tls);
}

}  // namespace

std::expected<SecurityCtx, SecurityError> build_ctx(const SecurityConfig& config) {
  auto tls_files = tls_files_of(config);
  if (!tls_files) return std::unexpected(tls_files.error());
  // TLS is loaded before the mode, so a bad certificate is reported even when the auth mode is
  // also wrong.
  auto tls = tls_of(*tls_files);
  if (!tls) return std::unexpected(tls.error());
  auto mode = auth_mode_of(config);
  if (!mode) return std::unexpected(mode.error());
  // The ACL comes after the mode because its default depends on the mode.
  auto acl = acl_of(config, **mode);
  return SecurityCtx{std::move(*mode), std::make_shared<const Acl>(std::move(acl)), config.allowed_origins,
                     std::move(*tls_files), std::move(*tls)};
}

std::expected<AuthSubject, AuthError> authenticate(const SecurityCtx& ctx,
                                                   std::optional<std::string_view> authorization,
                                                   std::optional<std::span<const std::uint8_t>> sasl_plain,
                                                   const AuthSubject* mtls_subject,
                                                   std::int64_t now_unix_seconds,
                                                   std::optional<std::string_view> bearer_token) {
  return ctx.auth->validate(AuthInput{authorization, sasl_plain, mtls_subject, bearer_token},
                            now_unix_seconds);
}

std::expected<AuthSubject, AuthError> authenticate_ws(
    const SecurityCtx& ctx, std::span<const std::pair<std::string, std::string>> headers,
    const AuthSubject* mtls_subject, std::int64_t now_unix_seconds,
    std::optional<std::string_view> bearer_token) {
  std::optional<std::string_view> authorization;
  for (const auto& [name, value] : headers) {
    // The first header named authorization, in any letter case, wins, and later duplicates are
    // ignored.
    if (equals_ignore_ascii_case(name, "authorization")) {
      authorization = value;
      break;
    }
  }
  // The WebSocket path has no SASL input.
  return authenticate(ctx, authorization, std::nullopt, mtls_subject, now_unix_seconds, bearer_token);
}

bool origin_allowed(const SecurityCtx& ctx, std::optional<std::string_view> origin) {
  // An empty allow list, or a request without an Origin header, is allowed.
  if (ctx.allowed_origins.empty() || !origin) return true;
  return std::ranges::any_of(ctx.allowed_origins, [&](const std::string& allowed) {
    // Only a whole-string, case-insensitive match counts, with no wildcards.
    return equals_ignore_ascii_case(*origin, allowed);
  });
}

}  // namespace kelvane::access
