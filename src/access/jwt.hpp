#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "access/auth.hpp"

namespace kelvane::access {

// Longest accepted JWT, in bytes; anything larger is refused before it is decoded.
inline constexpr std::size_t kMaxJwtLength = 16 * 1024;

// The JWT mode's validation of a presented token: signed (RS256 or ES256) by one of the
// mode's keys, its "sub" claim, the "iss" and "aud" claims when configured, and its
// "exp"/"nbf" validity period with the mode's leeway.
[[nodiscard]] std::expected<AuthSubject, AuthError> validate_jwt(const AuthMode::Jwt& mode,
                                                                 std::string_view token,
                                                                 std::int64_t now_unix_seconds);

}  // namespace kelvane::access
