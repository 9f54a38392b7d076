/*
 * Checks one connection's credentials against the configured authentication mode and produces the
 * AuthSubject that access checks use. AuthMode::validate dispatches on the mode variant. Bearer
 * and JWT modes share presented_token, which prefers the Authorization header over a separately
 * supplied token. SASL PLAIN parses its NUL-separated message, and mTLS passes on the certificate
 * subject. Secrets are compared through secret_equals.
 */
#include "access/auth.hpp"

#include <algorithm>

#include "access/crypto.hpp"
#include "access/jwt.hpp"
#include "access/text.hpp"
#include "common/text.hpp"
#include "common/utf8.hpp"

namespace kelvane::access {

namespace {

// Compared ignoring ASCII case, so "Bearer", "bearer" and "BEARER" all match.
constexpr std::string_view kBearerWord = "bearer";

std::expected<AuthSubject, AuthError> validate_bearer(const AuthMode::Bearer& mode, const AuthInput& input) {
  const auto token = presented_token(input);
  if (!token) return std::unexpected(token.error());
  // Every configured token is compared, without stopping at a match, so the time taken
  // says nothing about which token (or how much of one) was guessed.
  const AuthSubject* match = nullptr;
  for (const auto& [configured, subject] : mode.tokens) {
    const bool equal = secret_equals(*token, configured);
    // Map keys are unique, so at most one entry matches; the selection has the same form on a hit
    // and a miss.
    match = equal ? &subject : match;
  }
  if (match == nullptr) return std::unexpected(AuthError::rejected("unknown bearer token"));
  return *match;
}

// The authzid before the first NUL is skipped; only the user and password are checked. Example:
// "\0alice\0pw" gives user "alice" and password "pw", while "alice\0pw" has no second NUL and
// fails as "no pass".
std::expected<AuthSubject, AuthError> validate_sasl_plain(
    const AuthMode::SaslPlain& mode, std::optional<std::span<const std::uint8_t>> message) {
  if (!message) return std::unexpected(AuthError::missing_credentials());
  const auto first_nul = std::find(message->begin(), message->end(), std::uint8_t{0});
  if (first_nul == message->end()) return std::unexpected(AuthError::malformed("sasl-plain no user"));
  const auto second_nul = std::find(first_nul + 1, message->end(), std::uint8_t{0});
  if (second_nul == message->end()) return std::unexpected(AuthError::malformed("sasl-plain no pass"));
  const std::span<const std::uint8_t> user(first_nul + 1, second_nul);
  const std::span<const std::uint8_t> password(second_nul + 1, message->end());
  // Encoding is checked before the lookup, so bad bytes are reported as malformed rather than as
  // an unknown user.
  if (!is_valid_utf8(user)) return std::unexpected(AuthError::malformed("sasl-plain user utf8"));
  if (!is_valid_utf8(password)) return std::unexpected(AuthError::malformed("sasl-plain pass utf8"));
  if (user.empty()) return std::unexpected(AuthError::malformed("sasl-plain empty user"));
  const auto found = mode.users.find(std::string(as_text(user)));
  if (found == mode.users.end()) return std::unexpected(AuthError::rejected("unknown user"));
  if (!secret_equals(as_text(password), found->second)) {
    return std::unexpected(AuthError::rejected("password mismatch"));
  }
  return AuthSubject::named(found->first);
}

}  // namespace

std::expected<std::string_view, AuthError> presented_token(const AuthInput& input) {
  // When the header is present its result is final: a malformed header fails even if bearer_token
  // is also set.
  if (input.authorization) return strip_bearer(*input.authorization);
  if (input.bearer_token) return *input.bearer_token;
  return std::unexpected(AuthError::missing_credentials());
}

std::expected<std::string_view, AuthError> strip_bearer(std::string_view header) {
  const std::string_view trimmed = trim_ascii_space(header);
  // A bare "Bearer" fails the length test. Example: "  Bearer  abc " trims to "Bearer  abc"; the
  // character after the word is a space, and the remainder " abc" trims to "abc".
  if (trimmed.size() <= kBearerWord.size() ||
      !equals_ignore_ascii_case(trimmed.substr(0, kBearerWord.size()), kBearerWord) ||
      trimmed[kBearerWord.size()] != ' ') {
    return std::unexpected(AuthError::malformed("expected `Bearer \u2026`"));
  }
  return trim_ascii_space(trimmed.substr(kBearerWord.size() + 1));
}

std::expected<AuthSubject, AuthError> AuthMode::validate(const AuthInput& input,
                                                         std::int64_t now_unix_seconds) const {
  // Holds the input and the time so that each mode's handler sees the same connection data. The
  // None mode always succeeds as "anonymous".
  struct Visitor {
    const AuthInput& input;
    std::int64_t now;
    std::expected<AuthSubject, AuthError> operator()(const None&) const {
      return AuthSubject::named("anonymous");
    }
    std::expected<AuthSubject, AuthError> operator()(const Bearer& mode) const {
      return validate_bearer(mode, input);
    }
    std::expected<AuthSubject, AuthError> operator()(const Jwt& mode) const {
      const auto token = presented_token(input);
      if (!token) return std::unexpected(token.error());
      return validate_jwt(mode, *token, now);
    }
    std::expected<AuthSubject, AuthError> operator()(const Mtls&) const {
      // An mTLS mode with no certificate subject is rejected, not treated as missing credentials.
      if (input.mtls_subject == nullptr)
        return std::unexpected(AuthError::rejected("mTLS expected client cert"));
      return *input.mtls_subject;
    }
    std::expected<AuthSubject, AuthError> operator()(const SaslPlain& mode) const {
      return validate_sasl_plain(mode, input.sasl_plain);
    }
  };
  return std::visit(Visitor{input, now_unix_seconds}, kind);
}

}  // namespace kelvane::access
