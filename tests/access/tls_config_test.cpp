/*
 * Tests PEM file parsing, server TLS configuration loading and RotatingTlsConfig reloading against
 * certificates made at run time. A shared Pki holds a root CA, an intermediate CA under it, and a
 * localhost server certificate under the intermediate. It also holds a second localhost
 * certificate signed directly by the root. Files are written to a TempDir and loaded through the
 * code under test. Where the result matters on the wire, served_certificate runs a real handshake
 * with a TlsPeer client that trusts only the root. Error cases compare the exact text each failure
 * produces.
 */
#include "access/tls_config.hpp"

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <functional>
#include <string>
#include <vector>

#include "access/pem_files.hpp"
#include "test_certs.hpp"
#include "tls_peer.hpp"

namespace kelvane::access {
namespace {

using testing::ClientOptions;
using testing::Credential;
using testing::KeyType;
using testing::TempDir;
using testing::TlsPeer;

// Fields are initialised in declaration order, so each CA exists before the certificates it signs;
// intermediate is itself a CA so that server can chain through it.
struct Pki {
  Credential ca = testing::make_ca("ca");
  Credential intermediate = testing::make_leaf(ca, "intermediate", KeyType::EcP256, true);
  Credential server = testing::make_leaf(intermediate, "localhost");
  // Signed by the root with its own key, so it is a second valid identity and also supplies a key
  // that does not match server.
  Credential other = testing::make_leaf(ca, "localhost");
};

const Pki& pki() {
  // Built on first use and shared by every test in the binary.
  static const Pki p;
  return p;
}

std::string error_text(const std::expected<SharedTlsConfig, TlsConfigError>& result) {
  // Collapses success to the text "ok", so one string per case covers both success and failure.
  return result ? "ok" : result.error().to_string();
}

// The certificate a client sees when it connects to the configuration.
std::vector<std::uint8_t> served_certificate(const TlsServerConfig& config) {
  // The client trusts only the root CA and checks the name localhost.
  TlsPeer peer(ClientOptions{&pki().ca});
  auto session = TlsSession::accept(config, peer.server_fd());
  // EXPECT rather than ASSERT: gtest's ASSERT macros work only in functions returning void.
  EXPECT_TRUE(session);
  const TlsIo result = peer.handshake(*session);
  EXPECT_EQ(result.status, TlsIo::Status::Done) << result.error;
  // Returns an empty vector if the client saw no certificate, which then fails the caller's
  // comparison.
  return peer.server_certificate();
}

TEST(PemFiles, ChainInFileOrderAndOtherSectionsSkipped) {
  const TempDir dir;
  // The file mixes free text, a private key and two certificates; read_certs must keep only the
  // CERTIFICATE blocks, in file order.
  const std::string path =
      dir.write("chain.pem", "leading text\n" + pki().server.cert_pem() + pki().server.key_pkcs8_pem() +
                                 "between\n" + pki().intermediate.cert_pem());
  const auto certs = read_certs(path);
  ASSERT_TRUE(certs) << certs.error().to_string();
  EXPECT_EQ(*certs, (std::vector<CertificateDer>{pki().server.cert_der(), pki().intermediate.cert_der()}));
}

TEST(PemFiles, FirstKeyOfTheThreeKindsIsTaken) {
  const TempDir dir;
  struct Case {
    const char* label;
    std::string pem;
    PrivateKeyDer::Format format;
  };
  // An RSA CA is made only for its key, whose traditional PEM is PKCS#1, a form the shared EC Pki
  // can't supply.
  const Credential rsa = testing::make_ca("rsa", KeyType::Rsa2048);
  // Each case expects the format of the first key section. The last case checks that reading stops
  // after that key, because a later PKCS#8 key and a broken certificate block follow it.
  const std::vector<Case> cases = {
      {"PKCS#8", pki().server.key_pkcs8_pem(), PrivateKeyDer::Format::Pkcs8},
      {"SEC1 after a certificate", pki().server.cert_pem() + pki().server.key_traditional_pem(),
       PrivateKeyDer::Format::Sec1Ec},
      {"PKCS#1", rsa.key_traditional_pem(), PrivateKeyDer::Format::Pkcs1Rsa},
      {"first of two; a broken section after it is not read",
       pki().server.key_traditional_pem() + rsa.key_pkcs8_pem() + "-----BEGIN CERTIFICATE-----\n!!\n",
       PrivateKeyDer::Format::Sec1Ec},
  };
  for (const Case& c : cases) {
    // Every case reuses key.pem, which TempDir::write truncates each time.
    const auto key = read_private_key(dir.write("key.pem", c.pem));
    ASSERT_TRUE(key) << c.label << ": " << key.error().to_string();
    EXPECT_EQ(key->format, c.format) << c.label;
    EXPECT_FALSE(key->der.empty()) << c.label;
  }
}

TEST(LoadServerConfig, ErrorTexts) {
  const TempDir dir;
  const std::string cert = dir.write("cert.pem", pki().server.cert_pem() + pki().intermediate.cert_pem());
  const std::string key = dir.write("key.pem", pki().server.key_pkcs8_pem());
  const std::string missing = dir.path("missing.pem");
  // An empty file reads without error and yields no sections, so its failure is the missing block,
  // reported without a path.
  const std::string empty = dir.write("empty.pem", "");
  const std::string key_only = dir.write("key-only.pem", pki().server.key_pkcs8_pem());
  const std::string cert_only = dir.write("cert-only.pem", pki().server.cert_pem());
  // An encrypted key is none of the three accepted kinds, so this file counts as holding no key.
  const std::string encrypted = dir.write("encrypted.pem", pki().server.key_encrypted_pem());
  const std::string other_key = dir.write("other-key.pem", pki().other.key_pkcs8_pem());
  // Three malformed certificate files. bad_base64 fails in base64 decoding, and no_end lacks its
  // END line. not_der decodes fine but is not a certificate, so it fails later in OpenSSL's ASN.1
  // parsing.
  const std::string bad_base64 =
      dir.write("bad.pem", "-----BEGIN CERTIFICATE-----\n%%%%\n-----END CERTIFICATE-----\n");
  const std::string no_end = dir.write("no-end.pem", "-----BEGIN CERTIFICATE-----\nAAAA\n");
  const std::string not_der =
      dir.write("not-der.pem", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n");
  const std::string ca = dir.write("ca.pem", pki().ca.cert_pem());
  // One byte over kMaxPemFileBytes; the expected text below spells that limit as 4194304.
  const std::string too_large = dir.write("large.pem", std::string(kMaxPemFileBytes + 1, '\n'));

  struct Case {
    const char* label;
    std::function<std::expected<SharedTlsConfig, TlsConfigError>()> load;
    std::string expected;
  };
  // Read errors carry the file path and the OS error text and number, while missing-section errors
  // carry no path. Client CA files share the cert file read prefix, and OpenSSL errors name the
  // item that failed, such as certificate 1 or client CA add.
  const std::vector<Case> cases = {
      {"valid", [&] { return load_server_config(cert, key); }, "ok"},
      {"valid with client CA", [&] { return load_server_config_with_client_auth(cert, key, ca); }, "ok"},
      {"missing certificate file", [&] { return load_server_config(missing, key); },
       "cert file read: " + missing + ": No such file or directory (os error 2)"},
      {"missing key file", [&] { return load_server_config(cert, missing); },
       "key file read: " + missing + ": No such file or directory (os error 2)"},
      {"directory as key file", [&] { return load_server_config(cert, dir.path("")); },
       "key file read: " + dir.path("") + ": Is a directory (os error 21)"},
      {"file too large", [&] { return load_server_config(too_large, key); },
       "cert file read: " + too_large + ": file larger than 4194304 bytes"},
      {"empty certificate file", [&] { return load_server_config(empty, key); },
       "PEM had no CERTIFICATE block"},
      {"key instead of certificate", [&] { return load_server_config(key_only, key); },
       "PEM had no CERTIFICATE block"},
      {"empty key file", [&] { return load_server_config(cert, empty); },
       "PEM had no PKCS#8 / RSA / EC private key"},
      {"certificate instead of key", [&] { return load_server_config(cert, cert_only); },
       "PEM had no PKCS#8 / RSA / EC private key"},
      {"only an encrypted key", [&] { return load_server_config(cert, encrypted); },
       "PEM had no PKCS#8 / RSA / EC private key"},
      {"bad base64", [&] { return load_server_config(bad_base64, key); },
       "cert file read: " + bad_base64 + ": PEM routines: bad base64 decode"},
      {"no end line", [&] { return load_server_config(no_end, key); },
       "cert file read: " + no_end + ": PEM routines: bad end line"},
      {"certificate that is not DER", [&] { return load_server_config(not_der, key); },
       "openssl: certificate 1: asn1 encoding routines: wrong tag; asn1 encoding routines: nested asn1 "
       "error"},
      {"key of another certificate", [&] { return load_server_config(cert, other_key); },
       "openssl: private key: x509 certificate routines: key values mismatch"},
      {"missing client CA file", [&] { return load_server_config_with_client_auth(cert, key, missing); },
       "cert file read: " + missing + ": No such file or directory (os error 2)"},
      {"empty client CA file", [&] { return load_server_config_with_client_auth(cert, key, empty); },
       "PEM had no CERTIFICATE block"},
      {"client CA that is not a certificate",
       [&] { return load_server_config_with_client_auth(cert, key, not_der); },
       "openssl: client CA add: asn1 encoding routines: wrong tag; asn1 encoding routines: nested asn1 "
       "error"},
  };
  // Each case loads from scratch; the label names the failing row.
  for (const Case& c : cases) EXPECT_EQ(error_text(c.load()), c.expected) << c.label;
}

TEST(LoadServerConfig, ServesTheWholeChainWithEcdsaAndRsaKeys) {
  const TempDir dir;
  // Both key types are written as traditional PEM, that is SEC1 for EC and PKCS#1 for RSA.
  for (const KeyType type : {KeyType::EcP256, KeyType::Rsa2048}) {
    const Credential server = testing::make_leaf(pki().intermediate, "localhost", type);
    const auto config =
        load_server_config(dir.write("cert.pem", server.cert_pem() + pki().intermediate.cert_pem()),
                           dir.write("key.pem", server.key_traditional_pem()));
    ASSERT_TRUE(config) << config.error().to_string();
    // The client trusts only the root: the intermediate must come from the server.
    EXPECT_EQ(served_certificate(**config), server.cert_der());
  }
}

TEST(RotatingTlsConfig, ReloadSwapsOnlyACompleteNewConfiguration) {
  const TempDir dir;
  const std::string cert = dir.write("cert.pem", pki().server.cert_pem() + pki().intermediate.cert_pem());
  const std::string key = dir.write("key.pem", pki().server.key_pkcs8_pem());
  // The third TlsFiles member is the client CA file: nullopt here, a path in the next test.
  auto rotating = RotatingTlsConfig::load(TlsFiles{cert, key, std::nullopt});
  ASSERT_TRUE(rotating) << rotating.error().to_string();
  // SharedTlsConfig compares by identity below; holding first keeps the old configuration alive
  // and lets the test see that reload replaced it.
  const SharedTlsConfig first = (*rotating)->current();

  // A connection established before the reload keeps working with the old certificate.
  TlsPeer old_client(ClientOptions{&pki().ca});
  // This session is accepted on the old configuration before the files change.
  auto old_session = TlsSession::accept(*first, old_client.server_fd());
  ASSERT_EQ(old_client.handshake(*old_session).status, TlsIo::Status::Done);

  // The new pair is other's single certificate and its traditional key. A reload that picked up
  // only one of the two files would fail the key check.
  dir.write("cert.pem", pki().other.cert_pem());
  dir.write("key.pem", pki().other.key_traditional_pem());
  ASSERT_TRUE((*rotating)->reload());
  const SharedTlsConfig second = (*rotating)->current();
  EXPECT_NE(second, first);
  EXPECT_EQ(served_certificate(*second), pki().other.cert_der());
  const std::vector<std::uint8_t> hello{'h', 'i'};
  // After the swap, the old session still moves data and still reports server's certificate.
  EXPECT_EQ(old_client.client_to_server(*old_session, hello), hello);
  EXPECT_EQ(old_client.server_certificate(), pki().server.cert_der());

  // Broken files: the error, and the running configuration stays.
  dir.write("cert.pem", "not a certificate");
  // A file with no certificate block fails reload and leaves current() at second.
  const auto failed = (*rotating)->reload();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(), "PEM had no CERTIFICATE block");
  EXPECT_EQ((*rotating)->current(), second);
  // Each file parses on its own, but the key is server's rather than other's. The mismatch is
  // caught, and the served certificate stays other's.
  dir.write("cert.pem", pki().other.cert_pem());
  dir.write("key.pem", pki().server.key_pkcs8_pem());
  EXPECT_EQ((*rotating)->reload().error().to_string(),
            "openssl: private key: x509 certificate routines: key values mismatch");
  EXPECT_EQ(served_certificate(*(*rotating)->current()), pki().other.cert_der());
}

TEST(RotatingTlsConfig, ReloadKeepsRequiringClientCertificates) {
  const TempDir dir;
  const std::string ca = dir.write("ca.pem", pki().ca.cert_pem());
  auto rotating = RotatingTlsConfig::load(TlsFiles{dir.write("cert.pem", pki().other.cert_pem()),
                                                   dir.write("key.pem", pki().other.key_pkcs8_pem()), ca});
  ASSERT_TRUE(rotating);
  // Reloading unchanged files must keep the verify mode that demands a client certificate.
  ASSERT_TRUE((*rotating)->reload());
  EXPECT_EQ(SSL_CTX_get_verify_mode((*rotating)->current()->native_handle()),
            SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT);
  // Emptying only the CA file fails the reload, so that file is read again on every reload.
  dir.write("ca.pem", "");
  EXPECT_EQ((*rotating)->reload().error().to_string(), "PEM had no CERTIFICATE block");
}

}  // namespace
}  // namespace kelvane::access
