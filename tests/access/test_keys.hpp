#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

// RSA and P-256 keys made with OpenSSL at test time, and JWTs signed with them.
namespace kelvane::access::testing {

class TestKey {
 public:
  // A fresh RSA key of `bits` bits, or (rsa = false) a P-256 EC key.
  explicit TestKey(int bits, bool rsa = true);

  [[nodiscard]] std::vector<std::uint8_t> spki_der() const;   // SubjectPublicKeyInfo
  [[nodiscard]] std::vector<std::uint8_t> pkcs1_der() const;  // RSAPublicKey
  [[nodiscard]] std::string spki_pem() const;                 // PUBLIC KEY section
  // SHA-256 signature of the key's JWS algorithm: PKCS#1 v1.5 for RSA (RS256), R || S of
  // 32 bytes each for P-256 (ES256).
  [[nodiscard]] std::vector<std::uint8_t> sign(std::string_view message) const;

 private:
  std::shared_ptr<void> key_;  // EVP_PKEY
};

// The process-wide 2048-bit RSA key the JWT tests sign with (made once: generation is slow).
const TestKey& signing_key();
// The process-wide P-256 key for ES256.
const TestKey& ec_signing_key();

[[nodiscard]] std::string b64url(std::string_view bytes);
[[nodiscard]] std::string b64url(const std::vector<std::uint8_t>& bytes);

// header "." payload "." signature, each Base64url without padding, signed with `key`.
[[nodiscard]] std::string make_jwt(std::string_view header_json, std::string_view payload_json,
                                   const TestKey& key = signing_key());

}  // namespace kelvane::access::testing
