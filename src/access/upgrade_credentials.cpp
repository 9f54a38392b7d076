/*
 * Pulls client credentials from a WebSocket upgrade in a fixed order: the Authorization header,
 * else a bearer offer among the requested subprotocols (base64url after kBearerProtocolPrefix),
 * else the access_token query parameter (percent-encoded). A malformed offer or query token fails
 * the lookup instead of falling through. select_protocol picks the subprotocol to answer with,
 * preferring one that is not a bearer offer, and target_without_token rebuilds the target without
 * any access_token parameter.
 */
#include "access/upgrade_credentials.hpp"

#include "access/headers.hpp"
#include "access/text.hpp"
#include "common/encoding.hpp"

namespace kelvane::access {

namespace {

bool is_bearer_offer(std::string_view protocol) { return protocol.starts_with(kBearerProtocolPrefix); }

// Each '%' needs two hex digits of either case: "%2B" gives "+", while "%4" at the end or "%zz"
// gives nullopt.
std::optional<std::string> percent_decoded(std::string_view text) {
  const auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);  // '+' stays itself: bearer tokens may hold it
      continue;
    }
    if (i + 2 >= text.size()) return std::nullopt;
    const int high = hex(text[i + 1]);
    const int low = hex(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    out.push_back(static_cast<char>(high * 16 + low));
    i += 2;
  }
  return out;
}

// Calls visit(name, value, whole parameter) for each '&'-separated parameter of the query.
template <typename Visit>
void for_each_parameter(std::string_view query, Visit visit) {
  // An empty query still visits one empty parameter; "a=1&b" visits ("a", "1", "a=1") and then
  // ("b", "", "b").
  while (true) {
    const std::size_t end = query.find('&');
    const std::string_view parameter = query.substr(0, end);
    const std::size_t equals = parameter.find('=');
    visit(parameter.substr(0, equals),
          equals == std::string_view::npos ? std::string_view() : parameter.substr(equals + 1), parameter);
    if (end == std::string_view::npos) return;
    query.remove_prefix(end + 1);
  }
}

std::expected<std::optional<std::string>, AuthError> token_from_protocols(
    std::span<const std::string> protocols) {
  // Only the first bearer offer counts; one decoding to no bytes is an error like bad base64url.
  for (const std::string& protocol : protocols) {
    if (!is_bearer_offer(protocol)) continue;
    const auto token = base64url_decode(std::string_view(protocol).substr(kBearerProtocolPrefix.size()));
    if (!token || token->empty()) {
      return std::unexpected(AuthError::malformed("bearer subprotocol: invalid base64url token"));
    }
    return std::optional<std::string>(std::string(as_text(*token)));
  }
  return std::optional<std::string>{};
}

std::expected<std::optional<std::string>, AuthError> token_from_query(std::string_view target) {
  const std::size_t question = target.find('?');
  if (question == std::string_view::npos) return std::optional<std::string>{};
  std::optional<std::string_view> raw;
  // The first access_token parameter wins; later ones are ignored.
  for_each_parameter(target.substr(question + 1), [&](std::string_view name, std::string_view value, auto) {
    if (!raw && name == kAccessTokenParameter) raw = value;
  });
  if (!raw) return std::optional<std::string>{};
  auto token = percent_decoded(*raw);
  if (!token || token->empty()) {
    return std::unexpected(AuthError::malformed("access_token parameter: empty or bad percent-encoding"));
  }
  return std::optional<std::string>(std::move(*token));
}

}  // namespace

std::expected<UpgradeCredentials, AuthError> upgrade_credentials(std::string_view request,
                                                                 std::span<const std::string> protocols,
                                                                 std::string_view target) {
  UpgradeCredentials credentials;
  credentials.authorization = extract_authorization_header(request);
  // A header present means neither subprotocols nor query are examined.
  if (credentials.authorization) return credentials;
  auto offered = token_from_protocols(protocols);
  if (!offered) return std::unexpected(offered.error());
  if (!*offered) {
    offered = token_from_query(target);
    if (!offered) return std::unexpected(offered.error());
  }
  credentials.bearer_token = std::move(*offered);
  return credentials;
}

// ["bearer offer", "chat"] selects "chat"; when every offer is a bearer offer the first is
// returned.
std::optional<std::string> select_protocol(std::span<const std::string> protocols) {
  for (const std::string& protocol : protocols) {
    if (!is_bearer_offer(protocol)) return protocol;
  }
  if (!protocols.empty()) return protocols.front();
  return std::nullopt;
}

// "/ws?access_token=x&room=a" becomes "/ws?room=a"; when nothing remains the '?' is dropped too.
std::string target_without_token(std::string_view target) {
  const std::size_t question = target.find('?');
  if (question == std::string_view::npos) return std::string(target);
  std::string out(target.substr(0, question));
  std::string kept;
  for_each_parameter(target.substr(question + 1),
                     [&](std::string_view name, auto, std::string_view parameter) {
                       if (name == kAccessTokenParameter) return;
                       if (!kept.empty()) kept.push_back('&');
                       kept.append(parameter);
                     });
  if (!kept.empty()) out.append("?").append(kept);
  return out;
}

}  // namespace kelvane::access
