/*
 * Generates RSA or P-256 keys for tests, exports their public halves in DER and PEM forms, and
 * signs compact JWTs with them. TestKey holds its EVP_PKEY behind a shared_ptr<void> with a typed
 * deleter, so its header needs no OpenSSL types; raw casts it back for each call. sign makes a
 * SHA-256 signature. For EC keys it converts the DER ECDSA signature into the fixed 64-byte R || S
 * form that ES256 expects. make_jwt joins the Base64url header and payload, signs that text, and
 * appends the Base64url signature.
 */
#include "test_keys.hpp"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <stdexcept>

#include "common/encoding.hpp"

namespace kelvane::access::testing {

namespace {

EVP_PKEY* raw(const std::shared_ptr<void>& key) { return static_cast<EVP_PKEY*>(key.get()); }

template <typename Encode>
std::vector<std::uint8_t> encode(EVP_PKEY* key, Encode i2d) {
  // Two-pass i2d pattern: a null output asks only for the length, then the second call writes into
  // the sized buffer and advances cursor.
  const int length = i2d(key, nullptr);
  if (length <= 0) throw std::runtime_error("key encoding failed");
  std::vector<std::uint8_t> out(static_cast<std::size_t>(length));
  unsigned char* cursor = out.data();
  i2d(key, &cursor);
  return out;
}

// A DER ECDSA-Sig-Value as the fixed-size R || S of a JWS.
std::vector<std::uint8_t> raw_ecdsa(const std::vector<std::uint8_t>& der) {
  const unsigned char* cursor = der.data();
  ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &cursor, static_cast<long>(der.size()));
  if (sig == nullptr) throw std::runtime_error("not an ECDSA signature");
  std::vector<std::uint8_t> out(64);
  // BN_bn2binpad left-pads with zeros to exactly 32 bytes. An R or S whose DER form dropped
  // leading zero bytes still fills its half; for example, a 31-byte R lands in bytes 1 to 31 with
  // byte 0 as zero.
  BN_bn2binpad(ECDSA_SIG_get0_r(sig), out.data(), 32);
  BN_bn2binpad(ECDSA_SIG_get0_s(sig), out.data() + 32, 32);
  ECDSA_SIG_free(sig);
  return out;
}

}  // namespace

TestKey::TestKey(int bits, bool rsa) {
  // bits is ignored for EC keys, which is why ec_signing_key passes 0.
  EVP_PKEY* key = rsa ? EVP_RSA_gen(static_cast<unsigned int>(bits)) : EVP_EC_gen("P-256");
  if (key == nullptr) throw std::runtime_error("key generation failed");
  key_ = std::shared_ptr<void>(key, [](void* k) { EVP_PKEY_free(static_cast<EVP_PKEY*>(k)); });
}

std::vector<std::uint8_t> TestKey::spki_der() const {
  return encode(raw(key_), [](EVP_PKEY* k, unsigned char** out) { return i2d_PUBKEY(k, out); });
}

std::vector<std::uint8_t> TestKey::pkcs1_der() const {
  return encode(raw(key_), [](EVP_PKEY* k, unsigned char** out) { return i2d_PublicKey(k, out); });
}

std::string TestKey::spki_pem() const {
  BIO* bio = BIO_new(BIO_s_mem());
  if (bio == nullptr || PEM_write_bio_PUBKEY(bio, raw(key_)) != 1) {
    BIO_free(bio);
    throw std::runtime_error("PEM encoding failed");
  }
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<std::size_t>(length));
  BIO_free(bio);
  return pem;
}

std::vector<std::uint8_t> TestKey::sign(std::string_view message) const {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  std::size_t length = 0;
  std::vector<std::uint8_t> signature;
  const auto* data = reinterpret_cast<const unsigned char*>(message.data());
  // Two-pass EVP_DigestSign: a null buffer yields the maximum length. The second call sets length
  // to the actual size, which for ECDSA can be shorter, hence the second resize.
  if (EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, raw(key_)) == 1 &&
      EVP_DigestSign(ctx, nullptr, &length, data, message.size()) == 1) {
    signature.resize(length);
    if (EVP_DigestSign(ctx, signature.data(), &length, data, message.size()) != 1) signature.clear();
    signature.resize(length);
  }
  EVP_MD_CTX_free(ctx);
  // An empty signature stands for a failure of any of the three calls above.
  if (signature.empty()) throw std::runtime_error("signing failed");
  return EVP_PKEY_get_base_id(raw(key_)) == EVP_PKEY_EC ? raw_ecdsa(signature) : signature;
}

const TestKey& signing_key() {
  // A function-local static is generated on the first call only, and C++ makes that initialisation
  // thread-safe.
  static const TestKey key(2048);
  return key;
}

const TestKey& ec_signing_key() {
  static const TestKey key(0, false);
  return key;
}

std::string b64url(std::string_view bytes) {
  std::string text = base64_encode({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
  while (!text.empty() && text.back() == '=') text.pop_back();
  for (char& c : text) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return text;
}

std::string b64url(const std::vector<std::uint8_t>& bytes) {
  return b64url(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::string make_jwt(std::string_view header_json, std::string_view payload_json, const TestKey& key) {
  const std::string signed_part = b64url(header_json) + "." + b64url(payload_json);
  return signed_part + "." + b64url(key.sign(signed_part));
}

}  // namespace kelvane::access::testing
