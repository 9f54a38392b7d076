#include "access/crypto.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <array>
#include <limits>
#include <optional>
#include <vector>

namespace kelvane::access {

struct JwtPublicKey::Handle {
  explicit Handle(EVP_PKEY* k) : key(k) {}
  ~Handle() { EVP_PKEY_free(key); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  EVP_PKEY* key;
};

namespace {

// Fetched once and kept for the process: an implicit fetch on every call costs more than
// hashing a token.
const EVP_MD* sha256_md() {
  static const EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md;
}

// Parses exactly `der` with `parse`; nullptr when it fails or leaves bytes over.
template <typename Parse>
EVP_PKEY* parse_whole(std::span<const std::uint8_t> der, Parse parse) {
  const unsigned char* cursor = der.data();
  EVP_PKEY* key = parse(&cursor, static_cast<long>(der.size()));
  if (key != nullptr && cursor != der.data() + der.size()) {
    EVP_PKEY_free(key);
    key = nullptr;
  }
  return key;
}

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

std::optional<Sha256Digest> sha256(std::span<const std::uint8_t> bytes) {
  Sha256Digest digest{};
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, sha256_md(), nullptr) != 1) {
    ERR_clear_error();
    return std::nullopt;
  }
  return digest;
}

std::string_view jws_algorithm_name(JwsAlgorithm algorithm) {
  return algorithm == JwsAlgorithm::Rs256 ? "RS256" : "ES256";
}

namespace {

constexpr std::size_t kEs256Half = 32;  // bytes of R and of S in an ES256 signature

// The curve of an EC key, "" when it cannot be told.
std::string curve_of(EVP_PKEY* key) {
  char name[64] = {};
  std::size_t length = 0;
  if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, name, sizeof name, &length) != 1)
    return {};
  return std::string(name, length);
}

// The algorithm a key verifies, or why it cannot serve.
std::expected<JwsAlgorithm, std::string> algorithm_of(EVP_PKEY* key) {
  switch (EVP_PKEY_get_base_id(key)) {
    case EVP_PKEY_RSA: {
      const int bits = EVP_PKEY_get_bits(key);
      if (bits < kMinRsaModulusBits || bits > kMaxRsaModulusBits) {
        return std::unexpected("RSA modulus of " + std::to_string(bits) + " bits, expected " +
                               std::to_string(kMinRsaModulusBits) + ".." +
                               std::to_string(kMaxRsaModulusBits));
      }
      return JwsAlgorithm::Rs256;
    }
    case EVP_PKEY_EC: {
      const std::string curve = curve_of(key);
      if (curve != "prime256v1" && curve != "P-256") {
        return std::unexpected("EC key on curve " + (curve.empty() ? std::string("(unknown)") : curve) +
                               ", expected P-256");
      }
      return JwsAlgorithm::Es256;
    }
    default:
      return std::unexpected(std::string("not an RSA or EC key"));
  }
}

// The DER ECDSA-Sig-Value OpenSSL verifies, from the fixed-size R || S of a JWS.
std::vector<std::uint8_t> ecdsa_der(std::span<const std::uint8_t> raw) {
  std::vector<std::uint8_t> der;
  ECDSA_SIG* sig = ECDSA_SIG_new();
  BIGNUM* r = BN_bin2bn(raw.data(), static_cast<int>(kEs256Half), nullptr);
  BIGNUM* s = BN_bin2bn(raw.data() + kEs256Half, static_cast<int>(kEs256Half), nullptr);
  if (sig != nullptr && r != nullptr && s != nullptr && ECDSA_SIG_set0(sig, r, s) == 1) {
    r = s = nullptr;  // owned by sig now
    const int length = i2d_ECDSA_SIG(sig, nullptr);
    if (length > 0) {
      der.resize(static_cast<std::size_t>(length));
      unsigned char* cursor = der.data();
      i2d_ECDSA_SIG(sig, &cursor);
    }
  }
  BN_free(r);
  BN_free(s);
  ECDSA_SIG_free(sig);
  return der;
}

}  // namespace

std::expected<JwtPublicKey, std::string> JwtPublicKey::from_der(std::span<const std::uint8_t> der) {
  if (der.empty() || der.size() > static_cast<std::size_t>(std::numeric_limits<long>::max())) {
    return std::unexpected(std::string("not a DER public key"));
  }
  EVP_PKEY* key = parse_whole(der, [](const unsigned char** p, long n) { return d2i_PUBKEY(nullptr, p, n); });
  if (key == nullptr) {
    key = parse_whole(
        der, [](const unsigned char** p, long n) { return d2i_PublicKey(EVP_PKEY_RSA, nullptr, p, n); });
  }
  ERR_clear_error();
  if (key == nullptr) return std::unexpected(std::string("not a DER public key"));
  auto handle = std::make_shared<const Handle>(key);
  const auto algorithm = algorithm_of(key);
  ERR_clear_error();
  if (!algorithm) return std::unexpected(algorithm.error());
  return JwtPublicKey(std::move(handle), *algorithm);
}

bool JwtPublicKey::verify(std::string_view message, std::span<const std::uint8_t> signature) const {
  std::vector<std::uint8_t> der;
  if (algorithm_ == JwsAlgorithm::Es256) {
    if (signature.size() != 2 * kEs256Half) return false;
    der = ecdsa_der(signature);
    if (der.empty()) return false;
    signature = der;
  }
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (ctx == nullptr) return false;
  // Default RSA padding for a digest signature is PKCS#1 v1.5.
  const bool ok =
      EVP_DigestVerifyInit(ctx, nullptr, sha256_md(), nullptr, handle_->key) == 1 &&
      EVP_DigestVerify(ctx, signature.data(), signature.size(),
                       reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  ERR_clear_error();
  return ok;
}

bool secret_equals(std::string_view presented, std::string_view expected) {
  const auto a = sha256(bytes_of(presented));
  const auto b = sha256(bytes_of(expected));
  // A failed digest (which the built-in provider never produces) must not compare equal.
  return a && b && CRYPTO_memcmp(a->data(), b->data(), a->size()) == 0;
}

}  // namespace kelvane::access
