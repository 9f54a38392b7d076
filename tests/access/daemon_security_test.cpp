/*
 * Tests ctx_from_daemon_config, which builds a SecurityCtx from a daemon configuration: TLS files
 * and a TLS context, an authentication mode and an access list. error_text reduces a build to "ok"
 * or to its error text. who authenticates from a header alone, with no SASL message and no client
 * certificate. Each test starts from default_for_dev and edits a few fields, and certificates,
 * keys and JWTs come from the shared test helpers, written into a temporary directory.
 */
#include "access/daemon_security.hpp"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <string>
#include <vector>

#include "test_certs.hpp"
#include "test_keys.hpp"

namespace kelvane::access {
namespace {

// A fixed time is passed to authenticate, so token checks never depend on the clock.
constexpr std::int64_t kNow = 1'800'000'000;

std::string error_text(const config::DaemonConfig& config) {
  const auto result = ctx_from_daemon_config(config);
  return result ? "ok" : result.error().to_string();
}

std::string who(const SecurityCtx& ctx, std::optional<std::string_view> authorization) {
  // With no SASL message and no client certificate, only the header can authenticate.
  const auto result = authenticate(ctx, authorization, std::nullopt, nullptr, kNow);
  return result ? result->name : result.error().to_string();
}

TEST(CtxFromDaemonConfig, ErrorTable) {
  struct Case {
    const char* label;
    // A captureless lambda converts to this plain function pointer.
    void (*edit)(config::DaemonConfig&);
    std::string expected;
  };
  // Mode names are matched exactly as written, so "Bearer" is unknown, and sasl cannot be set up
  // from this configuration.
  const std::vector<Case> cases = {
      {"development defaults", [](config::DaemonConfig&) {}, "ok"},
      {"tls without files", [](config::DaemonConfig& c) { c.tls_enabled = true; },
       "tls.enabled=true requires cert_file + key_file"},
      {"tls with empty key file",
       [](config::DaemonConfig& c) {
         // A cert file without a key file fails the same way as having no files at all.
         c.tls_enabled = true;
         c.cert_file = "/etc/k/cert.pem";
       },
       "tls.enabled=true requires cert_file + key_file"},
      {"tls with empty cert file",
       [](config::DaemonConfig& c) {
         // A key file without a cert file fails the same way.
         c.tls_enabled = true;
         c.key_file = "/etc/k/key.pem";
       },
       "tls.enabled=true requires cert_file + key_file"},
      {"files without tls are ignored", [](config::DaemonConfig& c) { c.cert_file = "/etc/k/cert.pem"; },
       "ok"},
      {"unknown mode", [](config::DaemonConfig& c) { c.auth_mode = "Bearer"; }, "unknown auth-mode: Bearer"},
      {"jwt without a key file", [](config::DaemonConfig& c) { c.auth_mode = "jwt"; },
       "missing auth input: auth.jwt_public_key_file"},
      {"jwt with a missing key file",
       [](config::DaemonConfig& c) {
         c.auth_mode = "jwt";
         // For a missing file, the error names the configuration key, the path and the operating
         // system's error text.
         c.jwt_public_key_file = "/nonexistent/jwt.pem";
       },
       "invalid auth input: auth.jwt_public_key_file /nonexistent/jwt.pem: No such file or directory (os "
       "error 2)"},
      {"key file of another mode is not read",
       [](config::DaemonConfig& c) {
         c.auth_mode = "bearer";
         // The JWT key file is read only in jwt mode, so a bad path here does not stop the build.
         c.jwt_public_key_file = "/nonexistent/jwt.pem";
       },
       "ok"},
      {"sasl cannot be configured", [](config::DaemonConfig& c) { c.auth_mode = "sasl"; },
       "missing auth input: sasl_users"},
      {"mtls", [](config::DaemonConfig& c) { c.auth_mode = "mtls"; }, "ok"},
  };
  for (const Case& c : cases) {
    // Each case starts from fresh defaults, so one case's edits never carry into the next.
    config::DaemonConfig config = config::default_for_dev();
    c.edit(config);
    EXPECT_EQ(error_text(config), c.expected) << c.label;
  }
}

TEST(CtxFromDaemonConfig, TlsFilesAndClientCa) {
  const testing::TempDir dir;
  const auto ca = testing::make_ca("ca");
  const auto server = testing::make_leaf(ca, "localhost");
  // write returns the file's path, which is used both in the config and in the expected TlsFiles.
  const std::string cert = dir.write("cert.pem", server.cert_pem());
  const std::string key = dir.write("key.pem", server.key_pkcs8_pem());
  const std::string ca_file = dir.write("ca.pem", ca.cert_pem());

  config::DaemonConfig config = config::default_for_dev();
  config.tls_enabled = true;
  config.cert_file = cert;
  config.key_file = key;
  auto ctx = ctx_from_daemon_config(config);
  ASSERT_TRUE(ctx);
  EXPECT_EQ(ctx->tls_files, (TlsFiles{cert, key, std::nullopt}));
  ASSERT_TRUE(ctx->tls);
  EXPECT_EQ(ctx->tls->files(), *ctx->tls_files);
  // With no client CA, the server does not ask clients for a certificate.
  EXPECT_EQ(SSL_CTX_get_verify_mode(ctx->tls->current()->native_handle()), SSL_VERIFY_NONE);

  config.client_ca_file = ca_file;
  ctx = ctx_from_daemon_config(config);
  ASSERT_TRUE(ctx);
  EXPECT_EQ(ctx->tls_files, (TlsFiles{cert, key, ca_file}));
  // With a client CA, a client must present a certificate, and it must verify.
  EXPECT_EQ(SSL_CTX_get_verify_mode(ctx->tls->current()->native_handle()),
            SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT);

  // A missing key file fails while TLS is being built, and the error names the path.
  config.key_file = dir.path("missing.pem");
  EXPECT_EQ(error_text(config),
            "tls: key file read: " + dir.path("missing.pem") + ": No such file or directory (os error 2)");

  const auto plain = ctx_from_daemon_config(config::default_for_dev());
  // With TLS off, the context holds neither the files nor a TLS context.
  EXPECT_FALSE(plain->tls_files);
  EXPECT_FALSE(plain->tls);
}

TEST(CtxFromDaemonConfig, BearerTokenAndSubject) {
  config::DaemonConfig config = config::default_for_dev();
  config.auth_mode = "bearer";
  config.bearer_token = "tok";
  auto ctx = ctx_from_daemon_config(config);
  ASSERT_TRUE(ctx);
  // Without bearer_subject, the configured token maps to anonymous.
  EXPECT_EQ(who(*ctx, "Bearer tok"), "anonymous");
  EXPECT_EQ(who(*ctx, "Bearer other"), "credentials rejected: unknown bearer token");

  config.bearer_subject = "svc";
  ctx = ctx_from_daemon_config(config);
  ASSERT_TRUE(ctx);
  EXPECT_EQ(who(*ctx, "Bearer tok"), "svc");

  config.bearer_token.reset();  // bearer without a token admits nobody
  ctx = ctx_from_daemon_config(config);
  ASSERT_TRUE(ctx);
  // After the token is reset, even the token that passed before is rejected.
  EXPECT_EQ(who(*ctx, "Bearer tok"), "credentials rejected: unknown bearer token");
}

TEST(CtxFromDaemonConfig, AccessListsFromTheConfiguration) {
  const AuthSubject svc = AuthSubject::named("svc");

  // Mode none without ACL: everything open.
  auto open = ctx_from_daemon_config(config::default_for_dev());
  ASSERT_TRUE(open);
  EXPECT_TRUE(open->acl->check(svc, Operation::Write, "Any"));

  // Bearer without ACL: everything closed.
  config::DaemonConfig config = config::default_for_dev();
  config.auth_mode = "bearer";
  config.bearer_token = "tok";
  auto closed = ctx_from_daemon_config(config);
  ASSERT_TRUE(closed);
  EXPECT_FALSE(closed->acl->check(svc, Operation::Read, "Any"));

  // Configured entries, including the empty piece of an empty scalar.
  config.acl.emplace("Chat", config::AclEntry{{"svc", "*group:ops*"}, {""}});
  auto listed = ctx_from_daemon_config(config);
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->acl->entries.size(), 1u);
  EXPECT_TRUE(listed->acl->check(svc, Operation::Read, "Chat"));
  EXPECT_FALSE(listed->acl->check(svc, Operation::Write, "Chat"));
  // A subject named x with group ops passes through the group pattern.
  EXPECT_TRUE(listed->acl->check(AuthSubject{"x", {"ops"}, {}}, Operation::Read, "Chat"));
  // Topic names are case-sensitive, so "chat" has no entry.
  EXPECT_FALSE(listed->acl->check(svc, Operation::Read, "chat"));
  // Configured entries do not produce a default entry.
  EXPECT_FALSE(listed->acl->default_entry);

  // Mode none with an ACL: topics without an entry are closed.
  config.auth_mode = "none";
  auto none_listed = ctx_from_daemon_config(config);
  ASSERT_TRUE(none_listed);
  EXPECT_FALSE(none_listed->acl->check(svc, Operation::Read, "Other"));
  // The ACL closes unlisted topics, but mode none still authenticates anyone as anonymous.
  EXPECT_EQ(who(*none_listed, std::nullopt), "anonymous");
}

// JWT keys come from one PEM file: public keys of either kind and certificates, in any
// mix, so a key rotation can list the old and the new key.
TEST(CtxFromDaemonConfig, JwtKeysFromAPemFile) {
  const testing::TempDir dir;
  const auto ca = testing::make_ca("idp");
  const std::string rs =
      testing::make_jwt(R"({"alg":"RS256"})", R"({"sub":"rs","iss":"idp","aud":"bridge"})");
  const std::string es = testing::make_jwt(R"({"alg":"ES256"})", R"({"sub":"es","iss":"idp","aud":"bridge"})",
                                           testing::ec_signing_key());
  config::DaemonConfig config = config::default_for_dev();
  config.auth_mode = "jwt";
  config.jwt_issuer = "idp";
  config.jwt_audience = "bridge";
  // Text before the first PEM block is skipped. An RSA key, a certificate and an EC key are all
  // read from the one file.
  config.jwt_public_key_file =
      dir.write("keys.pem", "comment\n" + testing::signing_key().spki_pem() + ca.cert_pem() +
                                testing::ec_signing_key().spki_pem());
  auto ctx = ctx_from_daemon_config(config);
  ASSERT_TRUE(ctx) << ctx.error().to_string();
  // Tokens signed with RS256 and with ES256 both verify against keys from the same file.
  EXPECT_EQ(who(*ctx, "Bearer " + rs), "rs");
  EXPECT_EQ(who(*ctx, "Bearer " + es), "es");
  config.jwt_audience = "other";
  ctx = ctx_from_daemon_config(config);
  ASSERT_TRUE(ctx);
  // The same valid token is rejected once the expected audience changes.
  EXPECT_EQ(who(*ctx, "Bearer " + es), "credentials rejected: jwt: aud != other");

  const std::string path = dir.path("bad.pem");
  const struct {
    const char* label;
    std::string contents;
    std::string expected;
  } errors[] = {
      {"no key at all", ca.key_pkcs8_pem(), "PEM had no PUBLIC KEY, RSA PUBLIC KEY or CERTIFICATE block"},
      {"a key too small", testing::TestKey(1024).spki_pem(), "RSA modulus of 1024 bits, expected 2048..8192"},
      {"broken base64", "-----BEGIN PUBLIC KEY-----\n!!!\n-----END PUBLIC KEY-----\n",
       "PEM routines: bad base64 decode"},
  };
  // Each case overwrites bad.pem at the same path. A PKCS#8 private key alone has none of the
  // accepted blocks, and a 1024-bit RSA key is below the 2048-bit minimum.
  for (const auto& e : errors) {
    dir.write("bad.pem", e.contents);
    config.jwt_public_key_file = path;
    EXPECT_EQ(error_text(config), "invalid auth input: auth.jwt_public_key_file " + path + ": " + e.expected)
        << e.label;
  }
}

TEST(CtxFromDaemonConfig, AllowedOriginsPassThrough) {
  config::DaemonConfig config = config::default_for_dev();
  config.allowed_origins = {"https://app.example"};
  const auto ctx = ctx_from_daemon_config(config);
  ASSERT_TRUE(ctx);
  // The allowed origins are copied into the context unchanged.
  EXPECT_EQ(ctx->allowed_origins, config.allowed_origins);
}

TEST(CtxFromDaemonConfig, FromAConfigurationFile) {
  // In YAML, a read list is one comma-separated string, and here it includes a group pattern.
  const auto config = config::load_from_str(
      "auth:\n"
      "  mode: bearer\n"
      "  bearer_token: \"s3cret\"\n"
      "  bearer_subject: robot\n"
      "acl:\n"
      "  Sensors:\n"
      "    read: \"robot, *group:ops*\"\n"
      "    write: robot\n");
  ASSERT_TRUE(config);
  const auto ctx = ctx_from_daemon_config(*config);
  ASSERT_TRUE(ctx);
  EXPECT_EQ(who(*ctx, "Bearer s3cret"), "robot");
  const AuthSubject robot = AuthSubject::named("robot");
  EXPECT_TRUE(ctx->acl->check(robot, Operation::Read, "Sensors"));
  EXPECT_TRUE(ctx->acl->check(robot, Operation::Write, "Sensors"));
  // Sensors is the only listed topic, so every other topic stays closed.
  EXPECT_FALSE(ctx->acl->check(robot, Operation::Read, "Other"));
  // Membership of group ops is enough for the pattern in the read list.
  EXPECT_TRUE(ctx->acl->check(AuthSubject{"x", {"ops"}, {}}, Operation::Read, "Sensors"));
}

}  // namespace
}  // namespace kelvane::access
