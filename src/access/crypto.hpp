#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

// The OpenSSL pieces of client authentication.
namespace kelvane::access {

inline constexpr int kMinRsaModulusBits = 2048;
inline constexpr int kMaxRsaModulusBits = 8192;

// The JWS algorithms JWTs are verified with.
enum class JwsAlgorithm {
  Rs256,  // RSA PKCS#1 v1.5 with SHA-256
  Es256,  // ECDSA on P-256 with SHA-256
};

// "RS256" or "ES256", as a JWT header's "alg" names it.
[[nodiscard]] std::string_view jws_algorithm_name(JwsAlgorithm algorithm);

// A public key JWT signatures are verified with: an RSA key of kMinRsaModulusBits to
// kMaxRsaModulusBits bits (RS256) or a P-256 EC key (ES256). Immutable; one key may
// verify on several threads at once.
class JwtPublicKey {
 public:
  // DER of a SubjectPublicKeyInfo (RSA or P-256) or of a PKCS#1 RSAPublicKey, nothing
  // after it. The error says what is wrong.
  [[nodiscard]] static std::expected<JwtPublicKey, std::string> from_der(std::span<const std::uint8_t> der);

  [[nodiscard]] JwsAlgorithm algorithm() const { return algorithm_; }

  // RS256: the PKCS#1 v1.5 signature. ES256: R and S as 32 big-endian bytes each (RFC 7518
  // section 3.4), anything else is refused.
  [[nodiscard]] bool verify(std::string_view message, std::span<const std::uint8_t> signature) const;

 private:
  struct Handle;
  JwtPublicKey(std::shared_ptr<const Handle> handle, JwsAlgorithm algorithm)
      : handle_(std::move(handle)), algorithm_(algorithm) {}
  std::shared_ptr<const Handle> handle_;
  JwsAlgorithm algorithm_;
};

using Sha256Digest = std::array<std::uint8_t, 32>;

// Absent only when the digest cannot be computed at all (the built-in provider always can).
[[nodiscard]] std::optional<Sha256Digest> sha256(std::span<const std::uint8_t> bytes);

// Equality of two secrets in time that depends on neither their contents nor the length
// of `expected`: both sides are reduced to SHA-256 digests first and the digests are
// compared with CRYPTO_memcmp.
[[nodiscard]] bool secret_equals(std::string_view presented, std::string_view expected);

}  // namespace kelvane::access
