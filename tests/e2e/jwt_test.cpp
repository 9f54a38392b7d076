// JWT authentication configured from the file, on the running daemon: keys made here
// with the openssl command, tokens signed with them, presented the three ways a client
// can (Authorization header, bearer subprotocol offer, access_token parameter).
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdio>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "bridge/ws_client.hpp"
#include "common/encoding.hpp"
#include "e2e/support/cert_dir.hpp"
#include "e2e/support/daemon_process.hpp"

namespace kelvane::e2e {
namespace {

using wstest::kSwitchingProtocols;
using wstest::WsClient;

// Produces the padding-free base64url form that JWS uses: standard base64 from base64_encode,
// trailing '=' removed, '+' mapped to '-' and '/' to '_'. For example, "ab+/==" becomes "ab-_".
std::string b64url(std::string_view bytes) {
  std::string text = base64_encode({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
  while (!text.empty() && text.back() == '=') text.pop_back();
  for (char& c : text) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return text;
}

// A JWS signature by the private key in a PEM file: PKCS#1 v1.5 for RSA, R || S for P-256.
std::string sign(const std::string& key_file, std::string_view message) {
  // Every failure (missing file, unreadable key, signing error) returns an empty string, which
  // gives jwt() a token with an empty third part.
  FILE* file = std::fopen(key_file.c_str(), "r");
  if (file == nullptr) return {};
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      PEM_read_PrivateKey(file, nullptr, nullptr, nullptr), EVP_PKEY_free);
  std::fclose(file);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  std::size_t length = 0;
  const auto* data = reinterpret_cast<const unsigned char*>(message.data());
  // The first EVP_DigestSign call, with a null buffer, only reports the largest possible signature
  // length, which is used to size the buffer.
  if (!key || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &length, data, message.size()) != 1) {
    return {};
  }
  std::string signature(length, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &length, data,
                     message.size()) != 1) {
    return {};
  }
  // The second call sets length to the real size, which for a DER-encoded ECDSA signature can be
  // shorter than the maximum.
  signature.resize(length);
  // RSA signatures are returned as produced. EC signatures come out as DER and are turned into the
  // fixed R || S form that ES256 requires.
  if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_EC) return signature;
  const auto* der = reinterpret_cast<const unsigned char*>(signature.data());
  ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &der, static_cast<long>(signature.size()));
  std::string raw(64, '\0');
  // R and S are each left-padded with zeros to 32 bytes, the P-256 scalar size, filling the two
  // halves of the 64-byte result.
  BN_bn2binpad(ECDSA_SIG_get0_r(sig), reinterpret_cast<unsigned char*>(raw.data()), 32);
  BN_bn2binpad(ECDSA_SIG_get0_s(sig), reinterpret_cast<unsigned char*>(raw.data()) + 32, 32);
  ECDSA_SIG_free(sig);
  return raw;
}

// Compact JWS: the base64url header and claims joined by '.', signed over exactly that text, with
// the encoded signature added as the third part.
std::string jwt(const std::string& key_file, std::string_view header, std::string_view claims) {
  const std::string signed_part = b64url(header) + "." + b64url(claims);
  return signed_part + "." + b64url(sign(key_file, signed_part));
}

// Each test gets fresh keys. The public halves of the RSA 2048 pair and the EC P-256 pair go into
// keys.pem for the daemon. The third EC pair, "stranger", is left out of that file so its
// signatures must be rejected.
class JwtDaemon : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.key_pair("rs", "-algorithm RSA -pkeyopt rsa_keygen_bits:2048"));
    ASSERT_TRUE(dir_.key_pair("es", "-algorithm EC -pkeyopt ec_paramgen_curve:P-256"));
    ASSERT_TRUE(dir_.key_pair("stranger", "-algorithm EC -pkeyopt ec_paramgen_curve:P-256"));
    keys_ = dir_.file("keys.pem");
    // Both public keys are joined into one PEM file, so the single configured key file holds both
    // RS256 and ES256 keys.
    ASSERT_TRUE(run("cat " + dir_.file("rs.pub") + " " + dir_.file("es.pub") + " > " + keys_));
  }

  // Issuer, audience and the 5-second leeway must match the claims the tests build. The ACL gives
  // Room a read pattern naming group staff and write to alice.
  std::string config(const std::string& key_file) const {
    return "auth:\n  mode: jwt\n  jwt_public_key_file: " + key_file +
           "\n  jwt_issuer: https://idp.example\n  jwt_audience: kelvane\n  jwt_leeway_seconds: 5\n"
           "acl:\n  Room:\n    read: \"*group:staff*\"\n    write: alice\n";
  }

  CertDir dir_;
  std::string keys_;
};

TEST_F(JwtDaemon, TokensAreAcceptedOrRefusedAsTheirClaimsAndSignaturesSay) {
  const TempFile file(config(keys_));
  auto daemon = DaemonProcess::start_listening({"--config", file.path()});
  ASSERT_TRUE(daemon.running()) << daemon.stderr_text();

  // now is taken once: valid tokens expire 600 s after it, and the expired case 60 s before it,
  // well past the 5 s leeway.
  const long now = static_cast<long>(std::time(nullptr));
  // aud is an array that contains kelvane among other values; extra is spliced in before the
  // closing brace.
  const auto claims = [&](std::string_view extra) {
    return R"({"sub":"alice","iss":"https://idp.example","aud":["web","kelvane"],"groups":["staff"],"exp":)" +
           std::to_string(now + 600) + std::string(extra) + "}";
  };
  const std::string rs = R"({"alg":"RS256","typ":"JWT"})";
  const std::string es = R"({"alg":"ES256","typ":"JWT"})";
  const std::string rs_key = dir_.file("rs.key");
  const std::string es_key = dir_.file("es.key");
  // One ES256 token is reused for both the subprotocol offer and the query parameter.
  const std::string valid_es = jwt(es_key, es, claims(""));

  const struct {
    const char* label;
    std::string path;
    std::string headers;
    std::string reason;  // empty: admitted
  } cases[] = {
      {"RS256 in the header", "/", "Authorization: Bearer " + jwt(rs_key, rs, claims("")) + "\r\n", ""},
      {"ES256 as a subprotocol offer", "/",
       "Sec-WebSocket-Protocol: kelvane.bearer." + b64url(valid_es) + "\r\n", ""},
      {"ES256 as the access_token parameter, on the topic path", "/topics/room?access_token=" + valid_es, "",
       ""},
      {"expired beyond the leeway", "/",
       "Authorization: Bearer " +
           jwt(rs_key, rs,
               R"({"sub":"alice","iss":"https://idp.example","aud":"kelvane","exp":)" +
                   std::to_string(now - 60) + "}") +
           "\r\n",
       "credentials rejected: jwt: token expired"},
      {"wrong issuer", "/",
       "Authorization: Bearer " +
           jwt(es_key, es, R"({"sub":"alice","iss":"https://evil.example","aud":"kelvane"})") + "\r\n",
       "credentials rejected: jwt: iss != https://idp.example"},
      {"wrong audience", "/",
       "Authorization: Bearer " +
           jwt(es_key, es, R"({"sub":"alice","iss":"https://idp.example","aud":"other"})") + "\r\n",
       "credentials rejected: jwt: aud != kelvane"},
      {"wrong key", "/", "Authorization: Bearer " + jwt(dir_.file("stranger.key"), es, claims("")) + "\r\n",
       "credentials rejected: jwt: signature invalid"},
      {"alg none", "/",
       "Authorization: Bearer " + b64url(R"({"alg":"none"})") + "." + b64url(claims("")) + ".\r\n",
       "credentials rejected: jwt: alg must be RS256 or ES256"},
      {"RS256 header over an ES256 signature", "/",
       "Authorization: Bearer " + jwt(es_key, rs, claims("")) + "\r\n",
       "credentials rejected: jwt: signature invalid"},
      {"no token", "/", "", "missing credentials"},
  };
  // Counts connections from 1 so the expected conn= number follows the order of the cases, with
  // one connection opened per case.
  int id = 0;
  for (const auto& c : cases) {
    ++id;
    WsClient client(daemon.port());
    const std::string answer = client.upgrade(c.path, c.headers);
    if (c.reason.empty()) {
      EXPECT_TRUE(answer.starts_with("HTTP/1.1 101 Switching Protocols\r\n")) << c.label << ": " << answer;
      continue;
    }
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 401 Unauthorized\r\n")) << c.label << ": " << answer;
    // Waits up to 5 s for the daemon's reject line for this connection.
    const auto line = daemon.wait_for_stderr_line("auth reject ", 5s);
    EXPECT_EQ(line.value_or(""),
              std::string(kLogPrefix) + "auth reject conn=" + std::to_string(id) + " reason=" + c.reason)
        << c.label;
  }
  // The subject and its groups reach the access list: alice in group staff reads Room.
  WsClient reader(daemon.port());
  // Alice's token is admitted here too. A subscribe to Secret, which the ACL does not list, is
  // then expected to get the 403 acl-deny-read error frame.
  ASSERT_EQ(reader.upgrade("/", "Authorization: Bearer " + jwt(rs_key, rs, claims("")) + "\r\n"),
            std::string(kSwitchingProtocols));
  reader.send_text(R"({"op":"subscribe","topic":"Secret"})");
  EXPECT_EQ(reader.read_frame().value_or(wstest::ServerFrame{}).text(),
            R"({"op":"error","code":403,"topic":"Secret","reason":"acl-deny-read"})");
}

TEST_F(JwtDaemon, UnusableKeysStopTheStartWithAClearError) {
  // A 1024-bit RSA key, below the 2048..8192 range named in the expected message.
  ASSERT_TRUE(dir_.key_pair("small", "-algorithm RSA -pkeyopt rsa_keygen_bits:1024"));
  const std::string missing = dir_.file("missing.pem");
  const std::string small = dir_.file("small.pub");
  // es.key holds only a private key, so the daemon finds no public-key block in it.
  const std::string private_only = dir_.file("es.key");
  const struct {
    std::string key_file;
    std::string message;
  } cases[] = {
      {missing, "invalid auth input: auth.jwt_public_key_file " + missing +
                    ": No such file or directory (os error 2)"},
      {small, "invalid auth input: auth.jwt_public_key_file " + small +
                  ": RSA modulus of 1024 bits, expected 2048..8192"},
      {private_only, "invalid auth input: auth.jwt_public_key_file " + private_only +
                         ": PEM had no PUBLIC KEY, RSA PUBLIC KEY or CERTIFICATE block"},
      {"", "missing auth input: auth.jwt_public_key_file"},
  };
  for (const auto& c : cases) {
    const TempFile file(config(c.key_file));
    const Completed run = run_to_exit({"--config", file.path()});
    EXPECT_EQ(run.status, ExitStatus::exited(2)) << c.key_file;
    // A substring search, not equality, because other start lines come before the security error
    // in stderr.
    EXPECT_NE(run.err.find(std::string(kLogPrefix) + "bind error: security: " + c.message + "\n"),
              std::string::npos)
        << run.err;
  }
}

}  // namespace
}  // namespace kelvane::e2e
