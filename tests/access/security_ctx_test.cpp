/*
 * Tests how build_ctx turns a SecurityConfig into a SecurityCtx and how that context is then used.
 * The tests cover Authorization-header extraction from raw requests, error display texts,
 * auth-mode and TLS-file checks, ACL defaults, authentication of WebSocket upgrades through
 * authenticate_ws and authenticate, and the Origin allow list. error_of asserts that a build
 * failed and returns its error, so rows compare display strings.
 */
#include "access/security_ctx.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "access/headers.hpp"
#include "test_certs.hpp"
#include "test_keys.hpp"

namespace kelvane::access {
namespace {

// Fixed time passed to every authentication call.
constexpr std::int64_t kNow = 1'800'000'000;
using Headers = std::vector<std::pair<std::string, std::string>>;

SecurityError error_of(const std::expected<SecurityCtx, SecurityError>& result) {
  EXPECT_FALSE(result);
  // After an unexpected success, this returns a default error so the comparison that follows fails
  // instead of reading the error of a successful expected.
  return result ? SecurityError{} : result.error();
}

TEST(ExtractAuthorizationHeader, RequestTable) {
  struct Case {
    const char* request;
    std::optional<std::string> expected;
  };
  // The header name is matched without regard to case, and whitespace around the name, the colon
  // and the end of the value is trimmed. The value may contain colons. The first of several
  // headers wins, and an empty value still counts as present. A final line without CR LF is read,
  // but lines ending in a bare LF are not recognised, and a line with no colon is no header.
  const std::vector<Case> cases = {
      {"GET / HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer abc\r\n\r\n", "Bearer abc"},
      {"GET / HTTP/1.1\r\nauthorization:Bearer a:b  \r\n\r\n", "Bearer a:b"},
      {"GET / HTTP/1.1\r\n  AUTHORIZATION \t:  x\r\n\r\n", "x"},
      {"GET / HTTP/1.1\r\nAuthorization: first\r\nAuthorization: second\r\n\r\n", "first"},
      {"GET / HTTP/1.1\r\nAuthorization:\r\n\r\n", ""},
      {"GET / HTTP/1.1\r\nAuthorization: last line without end", "last line without end"},
      {"GET / HTTP/1.1\r\nX-Authorization: a\r\n\r\n", std::nullopt},
      {"GET / HTTP/1.1\r\nAuthorization Bearer a\r\n\r\n", std::nullopt},
      {"GET / HTTP/1.1\nAuthorization: a\n\n", std::nullopt},  // lines end in CR LF only
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(extract_authorization_header(c.request), c.expected) << c.request;
}

TEST(SecurityErrors, DisplayTexts) {
  using K = TlsConfigError::Kind;
  // to_string joins the kind's label, the path and the detail with ": ". Fields left empty drop
  // out, as the NoCertificate rows show.
  EXPECT_EQ((TlsConfigError{K::CertFileRead, "/c.pem", "No such file or directory (os error 2)"}.to_string()),
            "cert file read: /c.pem: No such file or directory (os error 2)");
  EXPECT_EQ((TlsConfigError{K::KeyFileRead, "/k.pem", "bad base64"}.to_string()),
            "key file read: /k.pem: bad base64");
  EXPECT_EQ((TlsConfigError{K::NoCertificate, {}, {}}.to_string()), "PEM had no CERTIFICATE block");
  EXPECT_EQ((TlsConfigError{K::NoPrivateKey, {}, {}}.to_string()),
            "PEM had no PKCS#8 / RSA / EC private key");
  EXPECT_EQ((TlsConfigError{K::Build, {}, "client CA add: x"}.to_string()), "openssl: client CA add: x");

  const TlsConfigError tls{K::NoCertificate, {}, {}};
  // A Tls SecurityError prefixes the wrapped TlsConfigError's text with "tls: ".
  EXPECT_EQ((SecurityError{SecurityError::Kind::Tls, tls, {}}.to_string()),
            "tls: PEM had no CERTIFICATE block");
  EXPECT_EQ((SecurityError{SecurityError::Kind::UnknownAuthMode, {}, "oauth"}.to_string()),
            "unknown auth-mode: oauth");
  EXPECT_EQ((SecurityError{SecurityError::Kind::MissingAuthInput, {}, "sasl_users"}.to_string()),
            "missing auth input: sasl_users");
  EXPECT_EQ((SecurityError{SecurityError::Kind::TlsFilesRequired, {}, {}}.to_string()),
            "tls.enabled=true requires cert_file + key_file");
}

TEST(BuildCtx, ModeErrors) {
  struct Case {
    std::string mode;
    std::string expected;
  };
  // Mode names are case-sensitive, so "None" is unknown, and so is an empty mode. jwt and sasl
  // also need their inputs: keys and users respectively.
  const std::vector<Case> cases = {
      {"oauth", "unknown auth-mode: oauth"},
      {"None", "unknown auth-mode: None"},
      {"", "unknown auth-mode: "},
      {"jwt", "missing auth input: jwt_pubkey_der"},
      {"sasl", "missing auth input: sasl_users"},
  };
  for (const Case& c : cases) {
    SecurityConfig config;
    config.auth_mode = c.mode;
    EXPECT_EQ(error_of(build_ctx(config)).to_string(), c.expected) << c.mode;
  }

  SecurityConfig bad_key;
  bad_key.auth_mode = "jwt";
  // One good key followed by invalid bytes fails the whole build. Any bad key is fatal.
  bad_key.jwt_public_keys_der = {testing::signing_key().spki_der(), std::vector<std::uint8_t>{1, 2, 3}};
  EXPECT_EQ(error_of(build_ctx(bad_key)).to_string(),
            "invalid auth input: jwt_pubkey_der: not a DER public key");
  // When jwt_keys_name is set, the error names the input by it instead of "jwt_pubkey_der".
  bad_key.jwt_keys_name = "auth.jwt_public_key_file /k.pem";
  EXPECT_EQ(error_of(build_ctx(bad_key)).to_string(),
            "invalid auth input: auth.jwt_public_key_file /k.pem: not a DER public key");
}

TEST(BuildCtx, TlsFilesMustBePaired) {
  SecurityConfig config;
  config.auth_mode = "none";
  config.tls_cert_file = "/c.pem";
  // Setting only one of cert and key is an error in either direction.
  EXPECT_EQ(error_of(build_ctx(config)).to_string(),
            "tls: openssl: tls_cert and tls_key must be set together");
  config.tls_cert_file.reset();
  config.tls_key_file = "/k.pem";
  EXPECT_EQ(error_of(build_ctx(config)).to_string(),
            "tls: openssl: tls_cert and tls_key must be set together");

  const testing::TempDir dir;
  const auto ca = testing::make_ca("ca");
  const auto server = testing::make_leaf(ca, "localhost");
  config.tls_cert_file = dir.write("c.pem", server.cert_pem());
  // The key is written in the traditional PEM form, which build_ctx accepts as well as PKCS#8.
  config.tls_key_file = dir.write("k.pem", server.key_traditional_pem());
  config.client_ca_file = dir.write("ca.pem", ca.cert_pem());
  const auto ctx = build_ctx(config);
  ASSERT_TRUE(ctx);
  // tls_files records the three configured paths; dir.write returns the same path dir.path gives.
  EXPECT_EQ(ctx->tls_files, (TlsFiles{dir.path("c.pem"), dir.path("k.pem"), dir.path("ca.pem")}));
  ASSERT_TRUE(ctx->tls);

  // The files are loaded before the mode is looked at.
  config.tls_cert_file = dir.write("empty.pem", "");
  config.auth_mode = "oauth";
  // The empty certificate file produces a TLS error even though "oauth" is also invalid.
  EXPECT_EQ(error_of(build_ctx(config)).to_string(), "tls: PEM had no CERTIFICATE block");
  config.auth_mode = "none";

  config.tls_cert_file.reset();
  config.tls_key_file.reset();
  config.client_ca_file.reset();
  // With no TLS paths, both tls and tls_files stay empty.
  const auto plain = build_ctx(config);
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->tls_files);
  EXPECT_FALSE(plain->tls);
}

TEST(BuildCtx, AclDefaultDependsOnModeAndEntries) {
  const AuthSubject anyone = AuthSubject::named("anyone");

  SecurityConfig open;
  open.auth_mode = "none";
  const auto open_ctx = build_ctx(open);
  ASSERT_TRUE(open_ctx);
  // In mode none with no ACL entries, every subject may read and write every topic.
  EXPECT_TRUE(open_ctx->acl->check(anyone, Operation::Read, "T"));
  EXPECT_TRUE(open_ctx->acl->check(anyone, Operation::Write, "T"));

  SecurityConfig listed = open;
  listed.topic_acls.emplace("T", AclEntry{{"anyone"}, {}});
  const auto listed_ctx = build_ctx(listed);
  ASSERT_TRUE(listed_ctx);
  EXPECT_TRUE(listed_ctx->acl->check(anyone, Operation::Read, "T"));
  // Once any topic has an entry, that entry grants only what it lists: the first list grants reads
  // and the second grants writes. Unlisted topics like "U" are denied.
  EXPECT_FALSE(listed_ctx->acl->check(anyone, Operation::Write, "T"));
  EXPECT_FALSE(listed_ctx->acl->check(anyone, Operation::Read, "U"));

  SecurityConfig bearer;
  bearer.auth_mode = "bearer";
  bearer.bearer_tokens.emplace("t", "svc");
  const auto bearer_ctx = build_ctx(bearer);
  ASSERT_TRUE(bearer_ctx);
  // In an authenticating mode, no entries and no acl_default means everything is denied.
  EXPECT_FALSE(bearer_ctx->acl->check(anyone, Operation::Read, "T"));
  EXPECT_FALSE(bearer_ctx->acl->check(anyone, Operation::Write, "T"));

  // acl_default applies to topics without their own entry, here granting svc both reads and
  // writes.
  bearer.acl_default = AclEntry{{"svc"}, {"svc"}};
  const auto defaulted = build_ctx(bearer);
  ASSERT_TRUE(defaulted);
  EXPECT_TRUE(defaulted->acl->check(AuthSubject::named("svc"), Operation::Write, "T"));
  EXPECT_FALSE(defaulted->acl->check(anyone, Operation::Write, "T"));
}

TEST(AuthenticateWs, UsesTheFirstAuthorizationHeader) {
  SecurityConfig config;
  config.auth_mode = "bearer";
  config.bearer_tokens.emplace("good", "svc");
  config.bearer_tokens.emplace("other", "second");
  const auto ctx = build_ctx(config);
  ASSERT_TRUE(ctx);

  const auto name_or_error = [&](const Headers& headers) {
    // No peer certificate is passed, so only the headers can authenticate.
    const auto result = authenticate_ws(*ctx, headers, nullptr, kNow);
    return result ? result->name : result.error().to_string();
  };
  EXPECT_EQ(name_or_error({{"Host", "x"}, {"AUTHORIZATION", "Bearer good"}}), "svc");
  // Header names match without regard to case, and the first Authorization header is used even
  // when a later one also holds a valid token.
  EXPECT_EQ(name_or_error({{"authorization", "Bearer other"}, {"Authorization", "Bearer good"}}), "second");
  EXPECT_EQ(name_or_error({{"authorization", "Bearer nope"}, {"Authorization", "Bearer good"}}),
            "credentials rejected: unknown bearer token");
  EXPECT_EQ(name_or_error({{"Host", "x"}}), "missing credentials");
  // A name with a trailing space is not Authorization, so the request has no credentials.
  EXPECT_EQ(name_or_error({{"authorization ", "Bearer good"}}), "missing credentials");
}

TEST(AuthenticateWs, JwtAndMtlsThroughTheContext) {
  SecurityConfig jwt;
  jwt.auth_mode = "jwt";
  jwt.jwt_public_keys_der = {testing::signing_key().spki_der()};
  jwt.jwt_issuer = "idp";
  const auto jwt_ctx = build_ctx(jwt);
  ASSERT_TRUE(jwt_ctx);
  const std::string token =
      testing::make_jwt(R"({"alg":"RS256"})", R"({"sub":"u","iss":"idp","groups":["g"]})");
  const auto subject =
      authenticate_ws(*jwt_ctx, Headers{{"Authorization", "Bearer " + token}}, nullptr, kNow);
  ASSERT_TRUE(subject) << subject.error().to_string();
  // The context's JWT mode carries the configured issuer and maps the groups claim into the
  // subject.
  EXPECT_EQ(*subject, (AuthSubject{"u", {"g"}, {}}));

  SecurityConfig mtls;
  mtls.auth_mode = "mtls";
  const auto mtls_ctx = build_ctx(mtls);
  ASSERT_TRUE(mtls_ctx);
  const AuthSubject cert = AuthSubject::named("mtls:00ff");
  // In mtls mode, the peer certificate subject passed in is returned unchanged.
  EXPECT_EQ(authenticate_ws(*mtls_ctx, Headers{}, &cert, kNow), cert);

  SecurityConfig sasl;
  sasl.auth_mode = "sasl";
  sasl.sasl_users.emplace("u", "p");
  const auto sasl_ctx = build_ctx(sasl);
  ASSERT_TRUE(sasl_ctx);
  // A SASL PLAIN message: empty authorization identity, NUL, user "u", NUL, password "p", 4 bytes
  // in all.
  const std::string message("\0u\0p", 4);
  // authenticate takes an optional Authorization header, here absent, and the SASL bytes.
  const auto ok = authenticate(
      *sasl_ctx, std::nullopt,
      std::span(reinterpret_cast<const std::uint8_t*>(message.data()), message.size()), nullptr, kNow);
  EXPECT_EQ(ok, AuthSubject::named("u"));
  // The upgrade path carries no SASL message.
  EXPECT_EQ(authenticate_ws(*sasl_ctx, Headers{}, nullptr, kNow).error(), AuthError::missing_credentials());
}

TEST(AuthenticateWs, BrowserTokenCountsOnlyWithoutAnAuthorizationHeader) {
  SecurityConfig config;
  config.auth_mode = "bearer";
  config.bearer_tokens.emplace("good", "svc");
  const auto ctx = build_ctx(config);
  ASSERT_TRUE(ctx);
  // The fifth argument is a browser-presented token. It is used only when no Authorization header
  // exists, and a failing header is not rescued by it.
  EXPECT_EQ(authenticate_ws(*ctx, Headers{}, nullptr, kNow, "good")->name, "svc");
  EXPECT_EQ(authenticate_ws(*ctx, Headers{{"Authorization", "Bearer bad"}}, nullptr, kNow, "good").error(),
            AuthError::rejected("unknown bearer token"));
}

TEST(OriginAllowed, EmptyListAdmitsAnyAndMissingOriginsPass) {
  SecurityConfig config;
  config.auth_mode = "none";
  const auto open = build_ctx(config);
  ASSERT_TRUE(open);
  // An empty allow list admits any Origin.
  EXPECT_TRUE(origin_allowed(*open, "https://anywhere.example"));
  EXPECT_TRUE(origin_allowed(*open, std::nullopt));

  config.allowed_origins = {"https://app.example", "http://127.0.0.1:9090"};
  const auto listed = build_ctx(config);
  ASSERT_TRUE(listed);
  EXPECT_TRUE(origin_allowed(*listed, "https://app.example"));
  // Listed origins match without regard to case, but otherwise exactly: a longer host, another
  // port, "null" and an empty value are all refused.
  EXPECT_TRUE(origin_allowed(*listed, "HTTPS://App.Example"));
  EXPECT_TRUE(origin_allowed(*listed, "http://127.0.0.1:9090"));
  EXPECT_FALSE(origin_allowed(*listed, "https://app.example.evil"));
  EXPECT_FALSE(origin_allowed(*listed, "http://127.0.0.1:9091"));
  EXPECT_FALSE(origin_allowed(*listed, "null"));
  EXPECT_FALSE(origin_allowed(*listed, ""));
  // A missing Origin header always passes, whatever the list holds.
  EXPECT_TRUE(origin_allowed(*listed, std::nullopt)) << "clients that are not browsers send no Origin";
}

}  // namespace
}  // namespace kelvane::access
