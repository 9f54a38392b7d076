#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "access/auth_error.hpp"

// Credentials of a WebSocket upgrade request. A browser's WebSocket API cannot send an
// Authorization header, so a bearer token may also come as a subprotocol offer or as the
// access_token query parameter (RFC 6750 section 2.3).
namespace kelvane::access {

// A subprotocol offer of this prefix followed by the token in Base64url without padding.
inline constexpr std::string_view kBearerProtocolPrefix = "kelvane.bearer.";
inline constexpr std::string_view kAccessTokenParameter = "access_token";

// What the client presented, by precedence: the Authorization header's value; without
// it, the token of the first bearer subprotocol offer; without that, the first
// access_token parameter of the request target.
struct UpgradeCredentials {
  std::optional<std::string> authorization;
  std::optional<std::string> bearer_token;
};

// The credentials of a request, from its raw text (for the Authorization header), its
// offered subprotocols and its target. A bearer offer or parameter that cannot be decoded
// is Malformed, so the client learns its credential was broken rather than missing.
[[nodiscard]] std::expected<UpgradeCredentials, AuthError> upgrade_credentials(
    std::string_view request, std::span<const std::string> protocols, std::string_view target);

// The subprotocol the server agrees to: the first offer that is not a bearer token, else
// the first bearer offer (a browser fails an upgrade that selects none of its offers);
// nothing without offers.
[[nodiscard]] std::optional<std::string> select_protocol(std::span<const std::string> protocols);

// The target without its access_token parameters (and without the '?' when no parameter
// is left), so that a token never decides which topic path a request names.
[[nodiscard]] std::string target_without_token(std::string_view target);

}  // namespace kelvane::access
