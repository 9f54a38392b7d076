/*
 * Builds X.509 certificates and keys in memory for TLS tests and writes them out as PEM or DER.
 * make_ca and make_leaf both go through make_certificate. It generates a fresh key and fills in a
 * certificate valid from an hour ago to a day ahead. It then adds CA or leaf extensions and signs
 * with the issuer's key, or with its own key when there is no issuer. Each Credential PEM method
 * goes through to_pem, which runs one OpenSSL writer into a memory BIO and copies the bytes out.
 * TempDir owns a fresh directory under the system temp path and removes it, with whatever was
 * written to it, when destroyed.
 */
#include "test_certs.hpp"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace kelvane::access::testing {

namespace {

std::shared_ptr<EVP_PKEY> new_key(KeyType type) {
  // Any type other than Rsa2048 gives a P-256 EC key; both generators return null on failure,
  // which is checked next.
  EVP_PKEY* key = type == KeyType::Rsa2048 ? EVP_RSA_gen(2048) : EVP_EC_gen("P-256");
  if (key == nullptr) throw std::runtime_error("key generation failed");
  // The deleter ties the key's lifetime to the shared_ptr, so copies of a Credential share one
  // key.
  return {key, EVP_PKEY_free};
}

template <typename Write>
std::string to_pem(Write write) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  // The writer must return 1, the success value of OpenSSL's PEM_write_bio functions; anything
  // else throws before the buffer is read.
  if (write(bio.get()) != 1) throw std::runtime_error("PEM writing failed");
  char* data = nullptr;
  // BIO_get_mem_data points into the BIO's own unterminated buffer, so the bytes are copied with
  // the explicit length before the BIO is freed at scope end.
  const long length = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(length));
}

void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // Both issuer and subject are set so extensions that refer to the issuer can be built; for a
  // self-signed certificate they are the same X509.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (extension == nullptr || X509_add_ext(cert, extension, -1) != 1)
    throw std::runtime_error("extension failed");
  X509_EXTENSION_free(extension);
}

Credential make_certificate(const std::string& name, KeyType type, const Credential* issuer, bool ca) {
  // Shared by all calls, so certificates made in one process get serials 1, 2, 3 in order of
  // creation; the increment is atomic.
  static std::atomic<long> serial{1};
  auto key = new_key(type);
  std::shared_ptr<X509> cert(X509_new(), X509_free);
  // The value 2 means X.509 version 3, which extensions require.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial++);
  // Valid from an hour before now until a day after, so a small clock difference can't make a
  // fresh certificate not yet valid.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* subject = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(name.c_str()), -1, -1, 0);
  // Without an issuer the certificate signs itself: its own subject becomes the issuer name, and
  // its own key signs below.
  X509* signer = issuer ? issuer->cert() : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  if (ca) {
    add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add_extension(cert.get(), signer, NID_basic_constraints, "CA:FALSE");
    // Every leaf names localhost, which the test client checks with SSL_set1_host.
    add_extension(cert.get(), signer, NID_subject_alt_name, "DNS:localhost");
    add_extension(cert.get(), signer, NID_ext_key_usage, "serverAuth,clientAuth");
  }
  // X509_sign returns the signature size, so only 0 means failure.
  if (X509_sign(cert.get(), issuer ? issuer->key() : key.get(), EVP_sha256()) == 0) {
    throw std::runtime_error("signing failed");
  }
  return Credential(std::move(cert), std::move(key));
}

}  // namespace

std::string Credential::cert_pem() const {
  return to_pem([&](BIO* bio) { return PEM_write_bio_X509(bio, cert()); });
}

std::vector<std::uint8_t> Credential::cert_der() const {
  const int length = i2d_X509(cert(), nullptr);
  std::vector<std::uint8_t> der(static_cast<std::size_t>(length));
  unsigned char* cursor = der.data();
  i2d_X509(cert(), &cursor);
  return der;
}

std::string Credential::key_pkcs8_pem() const {
  return to_pem(
      [&](BIO* bio) { return PEM_write_bio_PrivateKey(bio, key(), nullptr, nullptr, 0, nullptr, nullptr); });
}

std::string Credential::key_traditional_pem() const {
  return to_pem([&](BIO* bio) {
    return PEM_write_bio_PrivateKey_traditional(bio, key(), nullptr, nullptr, 0, nullptr, nullptr);
  });
}

std::string Credential::key_encrypted_pem() const {
  static char passphrase[] = "passphrase";
  return to_pem([&](BIO* bio) {
    return PEM_write_bio_PKCS8PrivateKey(bio, key(), EVP_aes_128_cbc(), passphrase, sizeof passphrase - 1,
                                         nullptr, nullptr);
  });
}

Credential make_ca(const std::string& name, KeyType type) {
  return make_certificate(name, type, nullptr, true);
}

Credential make_leaf(const Credential& issuer, const std::string& name, KeyType type, bool ca) {
  return make_certificate(name, type, &issuer, ca);
}

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "kelvane-tls-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  dir_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

std::string TempDir::write(const std::string& name, const std::string& contents) const {
  const std::string file = path(name);
  std::ofstream(file, std::ios::binary | std::ios::trunc) << contents;
  return file;
}

}  // namespace kelvane::access::testing
