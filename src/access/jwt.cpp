/*
 * Validates a compact JWT in a fixed order: a size cap, a split into three dot-separated segments,
 * base64url decoding of each, then the signature over the two leading segments as received,
 * checked with a key of the header's "alg". The claims are read only after the signature verifies:
 * "sub" is required, "iss" and "aud" are checked when the mode configures them, and "exp"/"nbf"
 * are checked with the leeway. Unparseable input fails as malformed and well-formed but
 * unacceptable tokens as rejected. Claims are read straight from the payload text with json_field
 * and json_array.
 */
#include "access/jwt.hpp"

#include <charconv>
#include <cmath>

#include "access/crypto.hpp"
#include "access/json_fields.hpp"
#include "access/text.hpp"
#include "common/utf8.hpp"
#include "common/encoding.hpp"

namespace kelvane::access {

namespace {

struct Segments {
  std::string_view header;
  std::string_view payload;
  std::string_view signature;
};

// Exactly two dots are required: "a.b" fails with "no sig" and "a.b.c.d" with "too many segments".
std::expected<Segments, AuthError> split_segments(std::string_view token) {
  const std::size_t first = token.find('.');
  if (first == std::string_view::npos) return std::unexpected(AuthError::malformed("jwt: no payload"));
  const std::size_t second = token.find('.', first + 1);
  if (second == std::string_view::npos) return std::unexpected(AuthError::malformed("jwt: no sig"));
  if (token.find('.', second + 1) != std::string_view::npos) {
    return std::unexpected(AuthError::malformed("jwt: too many segments"));
  }
  // The payload length is second - first - 1: for "ab.cd.ef", first=2 and second=5, so the payload
  // is substr(3, 2), which is "cd".
  return Segments{token.substr(0, first), token.substr(first + 1, second - first - 1),
                  token.substr(second + 1)};
}

std::expected<std::vector<std::uint8_t>, AuthError> decode_segment(std::string_view segment,
                                                                   std::string_view what) {
  auto bytes = base64url_decode(segment);
  if (!bytes)
    return std::unexpected(AuthError::malformed("jwt " + std::string(what) + " b64: invalid base64url text"));
  return std::move(*bytes);
}

// A NumericDate claim ("exp", "nbf"): absent, or a finite number of seconds.
std::expected<std::optional<double>, AuthError> numeric_date(std::string_view payload,
                                                             std::string_view claim) {
  const auto text = json_field(payload, claim);
  // An absent claim is not an error; the check that uses it is skipped.
  if (!text) return std::optional<double>{};
  double value = 0;
  const auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), value);
  // The whole text must parse as one number: trailing characters, as in "123x", make it malformed,
  // and so does a value out of double's range or one that is not finite.
  if (error != std::errc{} || end != text->data() + text->size() || !std::isfinite(value)) {
    return std::unexpected(AuthError::malformed("jwt: " + std::string(claim) + " claim is not a number"));
  }
  return std::optional<double>{value};
}

// A token past its "exp" or before its "nbf" is refused: accepting it would let a
// leaked or revoked-by-expiry token authenticate forever. The leeway absorbs the clock
// skew between the token's issuer and this host.
std::expected<void, AuthError> check_validity_period(std::string_view payload, std::int64_t now_unix_seconds,
                                                     std::int64_t leeway_seconds) {
  const auto now = static_cast<double>(now_unix_seconds);
  const auto leeway = static_cast<double>(leeway_seconds);
  const auto exp = numeric_date(payload, "exp");
  if (!exp) return std::unexpected(exp.error());
  // The token expires at exactly exp + leeway: with exp=1000 and leeway=60, now=1059 passes and
  // now=1060 is refused.
  if (*exp && now >= **exp + leeway) return std::unexpected(AuthError::rejected("jwt: token expired"));
  const auto nbf = numeric_date(payload, "nbf");
  if (!nbf) return std::unexpected(nbf.error());
  // With nbf=1000 and leeway=60, now=940 passes (940+60 is not below 1000) and now=939 is refused.
  if (*nbf && now + leeway < **nbf) return std::unexpected(AuthError::rejected("jwt: token not yet valid"));
  return {};
}

// "RS256", "ES256" or "RS256 or ES256": what the keys can verify.
std::string accepted_algorithms(const std::vector<JwtPublicKey>& keys) {
  bool rs256 = false;
  bool es256 = false;
  // The conditional chooses which flag to set, and any key that is not RS256 counts as ES256.
  for (const auto& key : keys) (key.algorithm() == JwsAlgorithm::Rs256 ? rs256 : es256) = true;
  if (rs256 && es256) return "RS256 or ES256";
  // With no keys both flags stay false and RS256 is named; build_ctx refuses an empty key list.
  return std::string(jws_algorithm_name(es256 ? JwsAlgorithm::Es256 : JwsAlgorithm::Rs256));
}

// Whether one key of the header's algorithm verifies the signature. The algorithm is
// never taken from the token alone: a key verifies only the algorithm it was made for.
std::expected<void, AuthError> check_signature(const AuthMode::Jwt& mode, std::string_view header,
                                               std::string_view signed_part,
                                               std::span<const std::uint8_t> signature) {
  const auto alg = json_field(header, "alg");
  bool known = false;
  for (const auto& key : mode.keys) {
    // A missing "alg", or one no key uses, skips every key and leaves known false. Keys of the
    // named algorithm are tried in order, and the first that verifies wins.
    if (!alg || *alg != jws_algorithm_name(key.algorithm())) continue;
    known = true;
    if (key.verify(signed_part, signature)) return {};
  }
  // This separates an algorithm the keys cannot verify from a signature that fails under a
  // matching key.
  if (!known)
    return std::unexpected(AuthError::rejected("jwt: alg must be " + accepted_algorithms(mode.keys)));
  return std::unexpected(AuthError::rejected("jwt: signature invalid"));
}

// The "aud" claim is one string or an array of strings; the configured audience must be
// one of them.
std::expected<void, AuthError> check_audience(std::string_view claims, const std::string& audience) {
  std::vector<std::string> values;
  // The array form is tried first; a single value is taken only when no array is found.
  if (auto list = json_array(claims, "aud")) {
    values = std::move(*list);
  } else if (const auto single = json_field(claims, "aud")) {
    values.emplace_back(*single);
  } else {
    return std::unexpected(AuthError::rejected("jwt: no aud claim"));
  }
  for (const auto& value : values) {
    // Values are compared byte for byte, so the match is case-sensitive.
    if (value == audience) return {};
  }
  return std::unexpected(AuthError::rejected("jwt: aud != " + audience));
}

}  // namespace

std::expected<AuthSubject, AuthError> validate_jwt(const AuthMode::Jwt& mode, std::string_view token,
                                                   std::int64_t now_unix_seconds) {
  // The cap bounds the decoding work an oversized token could cause.
  if (token.size() > kMaxJwtLength) return std::unexpected(AuthError::malformed("jwt: token too long"));

  const auto segments = split_segments(token);
  if (!segments) return std::unexpected(segments.error());
  const auto header = decode_segment(segments->header, "header");
  if (!header) return std::unexpected(header.error());
  const auto payload = decode_segment(segments->payload, "payload");
  if (!payload) return std::unexpected(payload.error());
  const auto signature = decode_segment(segments->signature, "sig");
  if (!signature) return std::unexpected(signature.error());

  // The header must be UTF-8 before its "alg" is read as text. The payload is checked only after
  // the signature verifies.
  if (!is_valid_utf8(*header)) return std::unexpected(AuthError::malformed("jwt header utf8"));
  // The signature covers the two leading segments exactly as received.
  const std::string_view signed_part =
      token.substr(0, segments->header.size() + 1 + segments->payload.size());
  if (auto verified = check_signature(mode, as_text(*header), signed_part, *signature); !verified) {
    return std::unexpected(verified.error());
  }

  if (!is_valid_utf8(*payload)) return std::unexpected(AuthError::malformed("jwt payload utf8"));
  const std::string_view claims = as_text(*payload);
  const auto sub = json_field(claims, "sub");
  // A subject is required whatever the mode configures.
  if (!sub) return std::unexpected(AuthError::rejected("jwt: no sub claim"));
  if (mode.issuer) {
    const auto iss = json_field(claims, "iss");
    if (!iss) return std::unexpected(AuthError::rejected("jwt: no iss claim"));
    // The issuer must match the configured one exactly.
    if (*iss != *mode.issuer) return std::unexpected(AuthError::rejected("jwt: iss != " + *mode.issuer));
  }
  if (mode.audience) {
    if (auto audience = check_audience(claims, *mode.audience); !audience) {
      return std::unexpected(audience.error());
    }
  }
  if (const auto period = check_validity_period(claims, now_unix_seconds, mode.leeway_seconds); !period) {
    return std::unexpected(period.error());
  }

  AuthSubject subject = AuthSubject::named(std::string(*sub));
  // "groups" is optional; without it the subject keeps the groups AuthSubject::named gives it.
  if (auto groups = json_array(claims, "groups")) subject.groups = std::move(*groups);
  return subject;
}

}  // namespace kelvane::access
