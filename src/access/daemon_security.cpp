/*
 * Turns the daemon's configuration into a SecurityConfig and passes it to build_ctx, which loads
 * and validates everything. TLS paths are copied only when TLS is enabled. The JWT key file is
 * read, and its issuer, audience and leeway copied, only in mode "jwt", so a bad or missing key
 * file matters in no other mode.
 */
#include "access/daemon_security.hpp"

#include "access/pem_files.hpp"

namespace kelvane::access {

namespace {

std::expected<std::vector<std::vector<std::uint8_t>>, SecurityError> jwt_keys_of(
    const config::DaemonConfig& config) {
  // An empty path is reported as missing input that names the config key, and no file read is
  // attempted.
  if (config.jwt_public_key_file.empty()) {
    return std::unexpected(
        SecurityError{SecurityError::Kind::MissingAuthInput, {}, "auth.jwt_public_key_file"});
  }
  auto keys = read_public_keys(config.jwt_public_key_file);
  if (!keys) {
    return std::unexpected(
        SecurityError{SecurityError::Kind::InvalidAuthInput,
                      {},
                      "auth.jwt_public_key_file " + config.jwt_public_key_file + ": " + keys.error()});
  }
  return std::move(*keys);
}

}  // namespace

std::expected<SecurityCtx, SecurityError> ctx_from_daemon_config(const config::DaemonConfig& config) {
  SecurityConfig security;
  if (config.tls_enabled) {
    // With TLS on, either path empty fails with TlsFilesRequired before any file is opened.
    if (config.cert_file.empty() || config.key_file.empty()) {
      return std::unexpected(SecurityError{SecurityError::Kind::TlsFilesRequired, {}, {}});
    }
    security.tls_cert_file = config.cert_file;
    security.tls_key_file = config.key_file;
    if (!config.client_ca_file.empty()) security.client_ca_file = config.client_ca_file;
  }
  security.auth_mode = config.auth_mode;
  if (config.bearer_token) {
    // Only one token can be configured; with no bearer_subject it authenticates as "anonymous".
    security.bearer_tokens.emplace(*config.bearer_token, config.bearer_subject.value_or("anonymous"));
  }
  for (const auto& [topic, entry] : config.acl)
    security.topic_acls.emplace(topic, AclEntry{entry.read, entry.write});
  security.allowed_origins = config.allowed_origins;
  if (config.auth_mode == "jwt") {
    auto keys = jwt_keys_of(config);
    if (!keys) return std::unexpected(keys.error());
    security.jwt_public_keys_der = std::move(*keys);
    // build_ctx puts this name in front of any key parsing error, so a bad key is reported against
    // the config key and the file path.
    security.jwt_keys_name = "auth.jwt_public_key_file " + config.jwt_public_key_file;
    security.jwt_issuer = config.jwt_issuer;
    security.jwt_audience = config.jwt_audience;
    security.jwt_leeway_seconds = config.jwt_leeway_seconds;
  }
  return build_ctx(security);
}

}  // namespace kelvane::access
