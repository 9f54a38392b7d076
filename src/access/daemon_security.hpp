#pragma once

#include <expected>

#include "access/security_ctx.hpp"
#include "config/daemon_config.hpp"

namespace kelvane::access {

// The security context of the daemon's configuration: TLS files (when TLS is enabled;
// a non-empty client CA file means client certificates are required), the auth mode,
// the single configured bearer token (subject "anonymous" unless one is configured), the
// JWT keys read from auth.jwt_public_key_file with issuer, audience and leeway (mode
// "jwt" only), the allowed origins and the per-topic access lists. SASL users and an ACL
// default cannot be configured, so the mode "sasl" fails with a missing-input error.
[[nodiscard]] std::expected<SecurityCtx, SecurityError> ctx_from_daemon_config(
    const config::DaemonConfig& config);

}  // namespace kelvane::access
