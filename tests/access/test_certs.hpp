#pragma once

#include <openssl/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// Certificates and keys made with OpenSSL at test time, and a directory for their files.
namespace kelvane::access::testing {

enum class KeyType { EcP256, Rsa2048 };

// A certificate with its private key.
class Credential {
 public:
  Credential(std::shared_ptr<X509> cert, std::shared_ptr<EVP_PKEY> key)
      : cert_(std::move(cert)), key_(std::move(key)) {}

  [[nodiscard]] std::string cert_pem() const;
  [[nodiscard]] std::vector<std::uint8_t> cert_der() const;
  [[nodiscard]] std::string key_pkcs8_pem() const;        // PRIVATE KEY
  [[nodiscard]] std::string key_traditional_pem() const;  // RSA PRIVATE KEY or EC PRIVATE KEY
  [[nodiscard]] std::string key_encrypted_pem() const;    // ENCRYPTED PRIVATE KEY

  [[nodiscard]] X509* cert() const { return cert_.get(); }
  [[nodiscard]] EVP_PKEY* key() const { return key_.get(); }

 private:
  std::shared_ptr<X509> cert_;
  std::shared_ptr<EVP_PKEY> key_;
};

// A self-signed CA.
[[nodiscard]] Credential make_ca(const std::string& name, KeyType type = KeyType::EcP256);
// A certificate for "localhost" (server) or a client, signed by `issuer`.
[[nodiscard]] Credential make_leaf(const Credential& issuer, const std::string& name,
                                   KeyType type = KeyType::EcP256, bool ca = false);

// A fresh directory, removed with its files.
class TempDir {
 public:
  TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();

  [[nodiscard]] std::string path(const std::string& name) const { return dir_ + "/" + name; }
  // Writes (replaces) the file and returns its path.
  std::string write(const std::string& name, const std::string& contents) const;

 private:
  std::string dir_;
};

}  // namespace kelvane::access::testing
