/*
 * Exercises JWT validation end to end: tokens built with the test key helpers go through
 * validate_jwt or AuthMode::validate, and outcome folds each result into one string, so most tests
 * are tables of token, mode and expected text. jwt_mode builds a mode that trusts only the RSA
 * signing key, takes an optional issuer and sets the remaining two fields to empty and zero. check
 * runs a token against such a mode at the fixed time kNow. Further tests cover which algorithm
 * each key admits, claim and segment parsing, the Authorization header taking precedence over a
 * browser token, one mode shared by many threads, key import rules and secret_equals.
 */
#include "access/jwt.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "access/auth.hpp"
#include "access/crypto.hpp"
#include "test_keys.hpp"

namespace kelvane::access {
namespace {

using testing::b64url;
using testing::ec_signing_key;
using testing::make_jwt;
using testing::signing_key;
using testing::TestKey;

// Fixed validation time. Every exp and nbf in the tables is chosen relative to it, so no result
// depends on the real clock.
constexpr std::int64_t kNow = 1'800'000'000;
constexpr const char* kRs256 = R"({"alg":"RS256","typ":"JWT"})";
constexpr const char* kEs256 = R"({"alg":"ES256","typ":"JWT"})";

// Imports a test key's SubjectPublicKeyInfo DER. value() throws if from_der fails, so a broken
// fixture stops the test at once instead of producing a mode with no keys.
JwtPublicKey key_of(const TestKey& key) { return JwtPublicKey::from_der(key.spki_der()).value(); }

AuthMode::Jwt jwt_mode(std::optional<std::string> issuer = std::nullopt) {
  // One trusted key and the given issuer. The last two fields start as empty and zero, and
  // AudienceAndLeeway sets them by name as audience and leeway_seconds.
  return AuthMode::Jwt{{key_of(signing_key())}, std::move(issuer), std::nullopt, 0};
}

std::string outcome(const std::expected<AuthSubject, AuthError>& result) {
  // Success and failure both become plain strings, "ok:" plus the subject name or the error's
  // display text, so a table row can expect either.
  return result ? "ok:" + result->name : result.error().to_string();
}

// The defaults give the RSA-only mode with no issuer, evaluated at kNow.
std::string check(const std::string& token, const AuthMode::Jwt& mode = jwt_mode(), std::int64_t now = kNow) {
  return outcome(validate_jwt(mode, token, now));
}

TEST(Jwt, ValidTokenYieldsSubAndGroups) {
  const std::string token = make_jwt(kRs256, R"({"sub":"alice","groups":["ops", "dev"],"exp":1900000000})");
  // Goes through AuthMode with a Bearer header, so the scheme parsing is exercised as well as the
  // token. The other three AuthInput fields stay empty.
  const auto result =
      AuthMode{jwt_mode()}.validate(AuthInput{std::string_view("Bearer " + token), {}, nullptr, {}}, kNow);
  ASSERT_TRUE(result) << result.error().to_string();
  EXPECT_EQ(result->name, "alice");
  // Groups keep the order of the claim array.
  EXPECT_EQ(result->groups, (std::vector<std::string>{"ops", "dev"}));
  EXPECT_TRUE(result->attributes.empty());
}

TEST(Jwt, KeyMayBeGivenAsPkcs1) {
  const AuthMode::Jwt mode{
      {JwtPublicKey::from_der(signing_key().pkcs1_der()).value()}, std::nullopt, std::nullopt, 0};
  EXPECT_EQ(check(make_jwt(kRs256, R"({"sub":"bob"})"), mode), "ok:bob");
}

// Each key verifies only the algorithm it was made for, so a token cannot choose how it
// is checked; any of several keys (a key rotation) may have signed it.
TEST(Jwt, AlgorithmFollowsTheKeys) {
  // A second EC key. other_ec is the first entry of both, so the "second of three" and "third of
  // three" rows show that a non-matching key earlier in the list does not stop the search.
  const TestKey other_ec(0, false);
  const AuthMode::Jwt rsa_only = jwt_mode();
  const AuthMode::Jwt ec_only{{key_of(ec_signing_key())}, std::nullopt, std::nullopt, 0};
  const AuthMode::Jwt both{
      {key_of(other_ec), key_of(signing_key()), key_of(ec_signing_key())}, std::nullopt, std::nullopt, 0};
  const std::string rs = make_jwt(kRs256, R"({"sub":"rs"})");
  const std::string es = make_jwt(kEs256, R"({"sub":"es"})", ec_signing_key());
  const std::string es_by_other = make_jwt(kEs256, R"({"sub":"es"})", TestKey(0, false));
  // An RSA signature presented as ES256 and the other way round.
  const std::string rs_as_es = make_jwt(kEs256, R"({"sub":"x"})", signing_key());
  const std::string es_as_rs = make_jwt(kRs256, R"({"sub":"x"})", ec_signing_key());
  // Keeps the header and payload but swaps in a 63-byte signature, one short of the 64-byte r||s
  // form ES256 uses. The row expects a wrong-length signature to be refused as invalid, not as
  // malformed.
  std::string es_short = es.substr(0, es.rfind('.') + 1) + b64url(std::string(63, 'x'));

  const struct {
    const char* label;
    // A reference is enough here because every mode named in the rows outlives the array.
    const AuthMode::Jwt& mode;
    std::string token;
    std::string expected;
  } cases[] = {
      {"RS256 with an RSA key", rsa_only, rs, "ok:rs"},
      {"ES256 with an RSA key only", rsa_only, es, "credentials rejected: jwt: alg must be RS256"},
      {"ES256 with a P-256 key", ec_only, es, "ok:es"},
      {"RS256 with a P-256 key only", ec_only, rs, "credentials rejected: jwt: alg must be ES256"},
      {"ES256 by another P-256 key", ec_only, es_by_other, "credentials rejected: jwt: signature invalid"},
      {"ES256 signature of 63 bytes", ec_only, es_short, "credentials rejected: jwt: signature invalid"},
      {"RSA signature named ES256", ec_only, rs_as_es, "credentials rejected: jwt: signature invalid"},
      {"ECDSA signature named RS256", rsa_only, es_as_rs, "credentials rejected: jwt: signature invalid"},
      {"second of three keys", both, rs, "ok:rs"},
      {"third of three keys", both, es, "ok:es"},
      {"alg none, both kinds of key", both, make_jwt(R"({"alg":"none"})", R"({"sub":"a"})"),
       "credentials rejected: jwt: alg must be RS256 or ES256"},
  };
  // A rejected alg names what the configured keys admit: RS256 for RSA keys only, ES256 for P-256
  // keys only, and both when keys of each kind are present.
  for (const auto& c : cases) EXPECT_EQ(check(c.token, c.mode), c.expected) << c.label;
}

TEST(Jwt, AudienceAndLeeway) {
  AuthMode::Jwt mode = jwt_mode();
  // Audience must match one value exactly; "bridgeX" in the array does not count as "bridge".
  mode.audience = "bridge";
  // With 30 seconds of leeway, exp 1799999971 passes because 1799999971 + 30 = 1800000001 is after
  // kNow. exp 1799999970 + 30 equals kNow and counts as expired. For nbf, 1800000030 - 30 equals
  // kNow and passes, while 1800000031 is one second too late.
  mode.leeway_seconds = 30;
  const struct {
    const char* label;
    std::string payload;
    std::string expected;
  } cases[] = {
      {"audience string", R"({"sub":"a","aud":"bridge"})", "ok:a"},
      {"audience in an array", R"({"sub":"a","aud":["web", "bridge"]})", "ok:a"},
      {"no audience", R"({"sub":"a"})", "credentials rejected: jwt: no aud claim"},
      {"other audience", R"({"sub":"a","aud":"web"})", "credentials rejected: jwt: aud != bridge"},
      {"audience not in the array", R"({"sub":"a","aud":["web","bridgeX"]})",
       "credentials rejected: jwt: aud != bridge"},
      {"expired within the leeway", R"({"sub":"a","aud":"bridge","exp":1799999971})", "ok:a"},
      {"expired beyond the leeway", R"({"sub":"a","aud":"bridge","exp":1799999970})",
       "credentials rejected: jwt: token expired"},
      {"not yet valid within the leeway", R"({"sub":"a","aud":"bridge","nbf":1800000030})", "ok:a"},
      {"not yet valid beyond the leeway", R"({"sub":"a","aud":"bridge","nbf":1800000031})",
       "credentials rejected: jwt: token not yet valid"},
  };
  for (const auto& c : cases) EXPECT_EQ(check(make_jwt(kRs256, c.payload), mode), c.expected) << c.label;
}

TEST(Jwt, ClaimTable) {
  struct Case {
    const char* label;
    std::string payload;
    std::optional<std::string> issuer;
    std::string expected;
  };
  // The rows pin these edges: exp equal to now is expired, but nbf equal to now is valid. A
  // fractional or exponent-form exp is compared numerically. A string, null, inf or nan in exp or
  // nbf is malformed rather than rejected. sub is still found inside a nested object. Invalid
  // UTF-8 in the payload fails before any claim is read.
  const std::vector<Case> cases = {
      {"no groups claim", R"({"sub":"a"})", {}, "ok:a"},
      {"sub only inside a nested object", R"({"user":{"sub":"nested"}})", {}, "ok:nested"},
      {"no sub", R"({"name":"a"})", {}, "credentials rejected: jwt: no sub claim"},
      {"issuer matches", R"({"sub":"a","iss":"https://idp"})", "https://idp", "ok:a"},
      {"issuer missing", R"({"sub":"a"})", "https://idp", "credentials rejected: jwt: no iss claim"},
      {"issuer differs", R"({"sub":"a","iss":"https://evil"})", "https://idp",
       "credentials rejected: jwt: iss != https://idp"},
      {"exp in the future", R"({"sub":"a","exp":1800000001})", {}, "ok:a"},
      {"exp now", R"({"sub":"a","exp":1800000000})", {}, "credentials rejected: jwt: token expired"},
      {"exp in the past", R"({"sub":"a","exp":1700000000})", {}, "credentials rejected: jwt: token expired"},
      {"exp fractional, past",
       R"({"sub":"a","exp":1799999999.5})",
       {},
       "credentials rejected: jwt: token expired"},
      {"exp exponent form", R"({"sub":"a","exp":1.9e9})", {}, "ok:a"},
      {"exp not a number",
       R"({"sub":"a","exp":"soon"})",
       {},
       "malformed credentials: jwt: exp claim is not a number"},
      {"exp infinite",
       R"({"sub":"a","exp":inf})",
       {},
       "malformed credentials: jwt: exp claim is not a number"},
      {"exp nan", R"({"sub":"a","exp":nan})", {}, "malformed credentials: jwt: exp claim is not a number"},
      {"nbf in the past", R"({"sub":"a","nbf":1700000000})", {}, "ok:a"},
      {"nbf now", R"({"sub":"a","nbf":1800000000})", {}, "ok:a"},
      {"nbf in the future",
       R"({"sub":"a","nbf":1800000060})",
       {},
       "credentials rejected: jwt: token not yet valid"},
      {"nbf not a number",
       R"({"sub":"a","nbf":null})",
       {},
       "malformed credentials: jwt: nbf claim is not a number"},
      {"payload not utf8", "{\"sub\":\"\xff\"}", {}, "malformed credentials: jwt payload utf8"},
  };
  for (const Case& c : cases) {
    // Each row's issuer becomes the mode's required iss. An empty optional means iss is not
    // checked.
    EXPECT_EQ(check(make_jwt(kRs256, c.payload), jwt_mode(c.issuer)), c.expected) << c.label;
  }
}

TEST(Jwt, SignatureAndHeaderFailures) {
  const std::string good = make_jwt(kRs256, R"({"sub":"a"})");
  const std::size_t last_dot = good.rfind('.');
  const std::string signed_part = good.substr(0, last_dot);
  const TestKey other_key(2048);

  std::string flipped_payload = good;
  // Changes one base64url character two places into the payload, between 'A' and 'B'. The token
  // still decodes, but the signed bytes no longer match the signature.
  flipped_payload[signed_part.find('.') + 2] = flipped_payload[signed_part.find('.') + 2] == 'A' ? 'B' : 'A';
  std::vector<std::uint8_t> bad_sig = signing_key().sign(signed_part);
  // A real signature over the correct bytes with only its last bit flipped. Only the signature
  // check itself can catch this.
  bad_sig.back() ^= 0x01;

  struct Case {
    const char* label;
    std::string token;
    std::string expected;
  };
  // The HS256 row carries a nonsense signature yet fails on alg, which shows alg is checked before
  // any signature work. A missing alg is treated the same as a wrong one.
  const std::vector<Case> cases = {
      {"valid", good, "ok:a"},
      {"signed by another key", make_jwt(kRs256, R"({"sub":"a"})", other_key),
       "credentials rejected: jwt: signature invalid"},
      {"signature bit flipped", signed_part + "." + b64url(bad_sig),
       "credentials rejected: jwt: signature invalid"},
      {"payload altered", flipped_payload, "credentials rejected: jwt: signature invalid"},
      {"signature truncated", good.substr(0, good.size() - 4),
       "credentials rejected: jwt: signature invalid"},
      {"empty signature", signed_part + ".", "credentials rejected: jwt: signature invalid"},
      {"HS256 before signature check",
       b64url(R"({"alg":"HS256"})") + "." + b64url(R"({"sub":"a"})") + ".AAAA",
       "credentials rejected: jwt: alg must be RS256"},
      {"alg none", make_jwt(R"({"alg":"none"})", R"({"sub":"a"})"),
       "credentials rejected: jwt: alg must be RS256"},
      {"no alg", make_jwt(R"({"typ":"JWT"})", R"({"sub":"a"})"),
       "credentials rejected: jwt: alg must be RS256"},
      {"header not utf8", b64url("{\"alg\":\"RS256\xfe\"}") + "." + b64url(R"({"sub":"a"})") + ".AAAA",
       "malformed credentials: jwt header utf8"},
  };
  for (const Case& c : cases) EXPECT_EQ(check(c.token), c.expected) << c.label;
}

TEST(Jwt, MalformedSegmentsTable) {
  const std::string h = b64url(kRs256);
  const std::string p = b64url(R"({"sub":"a"})");
  struct Case {
    std::string token;
    std::string expected;
  };
  // "abc" has no dot yet reports a missing payload. '=' padding and '+' are not base64url, and a
  // lone "A" is not a valid base64url length. ".." decodes to empty segments and fails only at the
  // alg check. The overlong row has no dots, yet it reports length rather than a missing payload,
  // so length is checked before the token is split.
  const std::vector<Case> cases = {
      {"abc", "malformed credentials: jwt: no payload"},
      {h + "." + p, "malformed credentials: jwt: no sig"},
      {h + "." + p + ".AAAA.AAAA", "malformed credentials: jwt: too many segments"},
      {h + "=." + p + ".AAAA", "malformed credentials: jwt header b64: invalid base64url text"},
      {h + "." + p + "=.AAAA", "malformed credentials: jwt payload b64: invalid base64url text"},
      {h + "." + p + ".AA+A", "malformed credentials: jwt sig b64: invalid base64url text"},
      {h + "." + p + ".A", "malformed credentials: jwt sig b64: invalid base64url text"},
      {h + ".p*q.AAAA", "malformed credentials: jwt payload b64: invalid base64url text"},
      {"..", "credentials rejected: jwt: alg must be RS256"},
      {std::string(kMaxJwtLength + 1, 'a'), "malformed credentials: jwt: token too long"},
  };
  for (const Case& c : cases) EXPECT_EQ(check(c.token), c.expected) << c.token.substr(0, 80);
  const AuthMode mode{jwt_mode()};
  // An AuthInput with no credentials of any kind gives "missing credentials" rather than a
  // malformed error.
  EXPECT_EQ(outcome(mode.validate(AuthInput{}, kNow)), "missing credentials");
  EXPECT_EQ(outcome(mode.validate(AuthInput{std::string_view("Token abc"), {}, nullptr, {}}, kNow)),
            "malformed credentials: expected `Bearer \u2026`");
}

// A token a browser presented without an Authorization header counts only without one.
TEST(Jwt, PresentedTokenYieldsToTheAuthorizationHeader) {
  const AuthMode mode{jwt_mode()};
  const std::string good = make_jwt(kRs256, R"({"sub":"browser"})");
  const std::string header = "Bearer " + make_jwt(kRs256, R"({"sub":"header"})");
  // The fourth AuthInput field carries the presented token. It is used here because no
  // Authorization header is given.
  EXPECT_EQ(outcome(mode.validate(AuthInput{{}, {}, nullptr, good}, kNow)), "ok:browser");
  EXPECT_EQ(outcome(mode.validate(AuthInput{std::string_view(header), {}, nullptr, good}, kNow)),
            "ok:header");
  // A header with the wrong scheme still wins over the presented token. It fails as malformed
  // instead of falling back.
  EXPECT_EQ(outcome(mode.validate(AuthInput{std::string_view("Basic x"), {}, nullptr, good}, kNow)),
            "malformed credentials: expected `Bearer \u2026`");
}

TEST(Jwt, OneModeServesManyThreads) {
  const AuthMode mode{jwt_mode()};
  const std::string header = "Bearer " + make_jwt(kRs256, R"({"sub":"t"})");
  // Same claims, but signed by a fresh key the mode does not trust.
  const std::string forged = "Bearer " + make_jwt(kRs256, R"({"sub":"t"})", TestKey(2048));
  std::atomic<int> accepted{0};
  std::atomic<int> refused{0};
  {
    // The jthreads join when this scope ends, so both counters are final before they are read.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 25; ++i) {
          if (mode.validate(AuthInput{std::string_view(header), {}, nullptr, {}}, kNow)) ++accepted;
          if (!mode.validate(AuthInput{std::string_view(forged), {}, nullptr, {}}, kNow)) ++refused;
        }
      });
    }
  }
  // 4 threads × 25 iterations gives 100 accepts and 100 refusals when the shared const mode gives
  // the same answer on every call.
  EXPECT_EQ(accepted.load(), 100);
  EXPECT_EQ(refused.load(), 100);
}

// from_der picks the algorithm from the key type: RSA in SPKI or PKCS#1 form gives RS256, and a
// P-256 key gives ES256.
TEST(JwtPublicKey, AcceptsRsaOfAllowedSizeAndP256) {
  EXPECT_EQ(JwtPublicKey::from_der(signing_key().spki_der())->algorithm(), JwsAlgorithm::Rs256);
  EXPECT_EQ(JwtPublicKey::from_der(signing_key().pkcs1_der())->algorithm(), JwsAlgorithm::Rs256);
  EXPECT_EQ(JwtPublicKey::from_der(ec_signing_key().spki_der())->algorithm(), JwsAlgorithm::Es256);

  const auto small = JwtPublicKey::from_der(TestKey(1024).spki_der());
  ASSERT_FALSE(small);
  // RSA moduli are accepted only from 2048 to 8192 bits.
  EXPECT_EQ(small.error(), "RSA modulus of 1024 bits, expected 2048..8192");

  EVP_PKEY* p384 = EVP_EC_gen("P-384");
  ASSERT_NE(p384, nullptr);
  // Standard i2d_PUBKEY two-step: a call with a null output returns the DER length for sizing the
  // buffer, and a second call writes into it through the advancing cursor.
  std::vector<std::uint8_t> p384_der(static_cast<std::size_t>(i2d_PUBKEY(p384, nullptr)));
  unsigned char* cursor = p384_der.data();
  i2d_PUBKEY(p384, &cursor);
  EVP_PKEY_free(p384);
  const auto other_curve = JwtPublicKey::from_der(p384_der);
  ASSERT_FALSE(other_curve);
  EXPECT_EQ(other_curve.error(), "EC key on curve secp384r1, expected P-256");

  EVP_PKEY* ed = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  ASSERT_NE(ed, nullptr);
  std::vector<std::uint8_t> ed_der(static_cast<std::size_t>(i2d_PUBKEY(ed, nullptr)));
  cursor = ed_der.data();
  i2d_PUBKEY(ed, &cursor);
  EVP_PKEY_free(ed);
  // Ed25519 is neither RSA nor EC, so it is refused before any curve or size check.
  EXPECT_EQ(JwtPublicKey::from_der(ed_der).error(), "not an RSA or EC key");

  std::vector<std::uint8_t> trailing = signing_key().spki_der();
  trailing.push_back(0);
  // A single trailing byte makes otherwise valid DER fail, so the whole input must be consumed. An
  // empty input fails as well.
  EXPECT_FALSE(JwtPublicKey::from_der(trailing));
  EXPECT_FALSE(JwtPublicKey::from_der({}));
  std::vector<std::uint8_t> truncated = signing_key().spki_der();
  truncated.resize(truncated.size() / 2);
  EXPECT_EQ(JwtPublicKey::from_der(truncated).error(), "not a DER public key");
}

TEST(SecretEquals, ComparesWholeSecrets) {
  // Equality covers the full contents and length. Empty equals empty, a prefix is not equal, and
  // an embedded NUL byte counts as content.
  EXPECT_TRUE(secret_equals("abc", "abc"));
  EXPECT_TRUE(secret_equals("", ""));
  EXPECT_FALSE(secret_equals("abc", "abd"));
  EXPECT_FALSE(secret_equals("abc", "abcd"));
  EXPECT_FALSE(secret_equals("", "a"));
  EXPECT_FALSE(secret_equals(std::string_view("a\0b", 3), "a"));
}

}  // namespace
}  // namespace kelvane::access
