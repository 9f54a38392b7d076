/*
 * Tests a multi-buffer AES-GCM provider against OpenSSL's default implementation. seal and open
 * drive the EVP interface in the order GCM needs: key, then IV, then the AAD in one update, then
 * the data, then the tag. The fixture fetches the provider's ciphers with the property query from
 * tls_fetch_properties, and it skips every test when that query is null. The tests compare
 * ciphertext and tag byte for byte, and they check that a changed bit in the tag, text or AAD
 * makes opening fail. They also check that calls out of order or over the held sizes are refused.
 */
#include "access/aes_gcm_provider.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace kelvane::access {
namespace {

using Bytes = std::vector<unsigned char>;

// These deleters free fetched ciphers and contexts on every exit, including after a failed
// assertion.
struct CipherFree {
  void operator()(EVP_CIPHER* c) const { EVP_CIPHER_free(c); }
};
struct ContextFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherPtr = std::unique_ptr<EVP_CIPHER, CipherFree>;
using ContextPtr = std::unique_ptr<EVP_CIPHER_CTX, ContextFree>;

// The output is deterministic for a seed, so a failing case can be rerun with the same key, IV,
// AAD and text.
Bytes random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 generator(seed);
  Bytes bytes(n);
  for (auto& b : bytes) b = static_cast<unsigned char>(generator());
  return bytes;
}

struct Sealed {
  Bytes text;
  Bytes tag;
};

// Seals in steps of `step` bytes (the AAD in one), as a record layer or a streaming user would.
Sealed seal(EVP_CIPHER* cipher, const Bytes& key, const Bytes& iv, const Bytes& aad, const Bytes& plain,
            std::size_t step) {
  ContextPtr ctx(EVP_CIPHER_CTX_new());
  // GCM ciphertext is as long as the plaintext, and the tag read back here is 16 bytes.
  Sealed out{Bytes(plain.size()), Bytes(16)};
  int n = 0;
  // The key and IV are set in separate calls. The second passes a null cipher, so the context
  // keeps the one chosen by the first.
  EXPECT_EQ(EVP_EncryptInit_ex2(ctx.get(), cipher, key.data(), nullptr, nullptr), 1);
  EXPECT_EQ(EVP_EncryptInit_ex2(ctx.get(), nullptr, nullptr, iv.data(), nullptr), 1);
  if (!aad.empty()) {
    // A null output buffer marks these bytes as AAD, which has to come before any data.
    EXPECT_EQ(EVP_EncryptUpdate(ctx.get(), nullptr, &n, aad.data(), static_cast<int>(aad.size())), 1);
  }
  for (std::size_t at = 0; at < plain.size(); at += step) {
    // The last step may be short. For example, 4099 bytes in steps of 7 is 585 full steps (4095
    // bytes) followed by a step of 4.
    const int length = static_cast<int>(std::min(step, plain.size() - at));
    EXPECT_EQ(EVP_EncryptUpdate(ctx.get(), out.text.data() + at, &n, plain.data() + at, length), 1);
    // GCM is a stream mode, so each update returns exactly as many bytes as it was given.
    EXPECT_EQ(n, length);
  }
  // Final writes no bytes in GCM. It completes the tag, which can only be read after this call.
  EXPECT_EQ(EVP_EncryptFinal_ex(ctx.get(), nullptr, &n), 1);
  EXPECT_EQ(EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, 16, out.tag.data()), 1);
  return out;
}

// The plaintext, or nothing when the tag does not match.
std::optional<Bytes> open(EVP_CIPHER* cipher, const Bytes& key, const Bytes& iv, const Bytes& aad,
                          const Sealed& sealed) {
  ContextPtr ctx(EVP_CIPHER_CTX_new());
  Bytes plain(sealed.text.size());
  Bytes tag = sealed.tag;
  int n = 0;
  EXPECT_EQ(EVP_DecryptInit_ex2(ctx.get(), cipher, key.data(), iv.data(), nullptr), 1);
  // The expected tag must be in place before Final, because Final checks it.
  EXPECT_EQ(EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, static_cast<int>(tag.size()), tag.data()),
            1);
  if (!aad.empty()) {
    EXPECT_EQ(EVP_DecryptUpdate(ctx.get(), nullptr, &n, aad.data(), static_cast<int>(aad.size())), 1);
  }
  // This is skipped for empty text, so the zero-length record exercises only the AAD and the tag.
  if (!plain.empty()) {
    EXPECT_EQ(
        EVP_DecryptUpdate(ctx.get(), plain.data(), &n, sealed.text.data(), static_cast<int>(plain.size())),
        1);
  }
  // Only Final's result tells whether the tag matched; plain holds decrypted bytes either way.
  if (EVP_DecryptFinal_ex(ctx.get(), nullptr, &n) != 1) return std::nullopt;
  return plain;
}

class AesGcmProvider : public ::testing::Test {
 protected:
  void SetUp() override {
    properties_ = tls_fetch_properties();
    // A null property string means the provider is not usable here, so the whole fixture is
    // skipped.
    if (properties_ == nullptr) GTEST_SKIP() << "no multi-buffer AES-GCM on this build or processor";
  }

  // The provider's implementation and OpenSSL's own, for one key size.
  std::pair<CipherPtr, CipherPtr> ciphers(const char* name) const {
    CipherPtr ours(EVP_CIPHER_fetch(nullptr, name, properties_));
    CipherPtr reference(EVP_CIPHER_fetch(nullptr, name, "provider=default"));
    // This stops a property query that quietly resolves to the default provider, which would make
    // the comparison compare OpenSSL with itself.
    EXPECT_STREQ(OSSL_PROVIDER_get0_name(EVP_CIPHER_get0_provider(ours.get())), "kelvane-aes-gcm");
    return {std::move(ours), std::move(reference)};
  }

  const char* properties_ = nullptr;
};

TEST_F(AesGcmProvider, SealsAsOpenSslDoesAndOpensOnlyWhatIsIntact) {
  struct Case {
    const char* cipher;
    std::size_t key_bytes, aad_bytes, plain_bytes, step;
  };
  const Case cases[] = {
      {"AES-128-GCM", 16, 5, 0, 1},          // an empty record: the tag alone
      {"AES-128-GCM", 16, 0, 1, 1},          //
      {"AES-128-GCM", 16, 5, 1066, 1066},    // a notify frame in one record
      {"AES-128-GCM", 16, 5, 16385, 16385},  // a full record and its content type
      {"AES-128-GCM", 16, 13, 4099, 7},      // odd steps cross the 16-byte blocks
      {"AES-256-GCM", 32, 5, 16385, 16385},  //
      {"AES-256-GCM", 32, 20, 999, 100},     //
      {"AES-256-GCM", 32, 256, 33, 33},      // the longest AAD held
  };
  // The seed advances four times per case, so each case gets its own key, IV, AAD and text.
  unsigned seed = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.cipher) + " plain " + std::to_string(c.plain_bytes) + " step " +
                 std::to_string(c.step));
    auto [ours, reference] = ciphers(c.cipher);
    const Bytes key = random_bytes(c.key_bytes, seed++);
    const Bytes iv = random_bytes(12, seed++);
    const Bytes aad = random_bytes(c.aad_bytes, seed++);
    const Bytes plain = random_bytes(c.plain_bytes, seed++);

    const Sealed sealed = seal(ours.get(), key, iv, aad, plain, c.step);
    // A step one larger than the text makes the reference seal everything in a single update. Only
    // the provider under test sees split input.
    const Sealed expected = seal(reference.get(), key, iv, aad, plain, c.plain_bytes + 1);
    EXPECT_EQ(sealed.text, expected.text);
    EXPECT_EQ(sealed.tag, expected.tag);
    EXPECT_EQ(open(ours.get(), key, iv, aad, sealed), plain);

    Sealed bad_tag = sealed;
    // This flips the lowest bit of the last tag byte.
    bad_tag.tag[15] ^= 1;
    EXPECT_EQ(open(ours.get(), key, iv, aad, bad_tag), std::nullopt);
    // An empty text has no byte to flip.
    if (!plain.empty()) {
      Sealed bad_text = sealed;
      bad_text.text[plain.size() / 2] ^= 0x80;
      EXPECT_EQ(open(ours.get(), key, iv, aad, bad_text), std::nullopt);
    }
    Bytes other_aad = aad;
    // An empty AAD becomes a single zero byte, so the two AADs differ in length rather than in
    // content.
    if (other_aad.empty()) {
      other_aad.push_back(0);
    } else {
      other_aad[0] ^= 1;
    }
    EXPECT_EQ(open(ours.get(), key, iv, other_aad, sealed), std::nullopt);
  }
}

TEST_F(AesGcmProvider, RefusesWhatItCannotDoSafely) {
  auto [ours, reference] = ciphers("AES-128-GCM");
  const Bytes key = random_bytes(16, 7);
  const Bytes iv = random_bytes(12, 8);
  Bytes out(64);
  int n = 0;

  // Opening without a tag to check against.
  ContextPtr ctx(EVP_CIPHER_CTX_new());
  ASSERT_EQ(EVP_DecryptInit_ex2(ctx.get(), ours.get(), key.data(), iv.data(), nullptr), 1);
  ASSERT_EQ(EVP_DecryptUpdate(ctx.get(), out.data(), &n, key.data(), 16), 1);
  // No SET_TAG was given, so there is nothing to verify and Final must fail.
  EXPECT_EQ(EVP_DecryptFinal_ex(ctx.get(), out.data(), &n), 0);

  // AAD after data, more AAD than is held, and a second message under the same nonce.
  ctx.reset(EVP_CIPHER_CTX_new());
  ASSERT_EQ(EVP_EncryptInit_ex2(ctx.get(), ours.get(), key.data(), iv.data(), nullptr), 1);
  const Bytes long_aad(257);
  // 257 bytes is one more than the 256 the provider holds, so the update is refused.
  EXPECT_EQ(EVP_EncryptUpdate(ctx.get(), nullptr, &n, long_aad.data(), static_cast<int>(long_aad.size())), 0);
  ASSERT_EQ(EVP_EncryptUpdate(ctx.get(), out.data(), &n, key.data(), 16), 1);
  // AAD is refused once data has been processed.
  EXPECT_EQ(EVP_EncryptUpdate(ctx.get(), nullptr, &n, key.data(), 5), 0);
  ASSERT_EQ(EVP_EncryptFinal_ex(ctx.get(), out.data(), &n), 1);
  // After Final, the same context and nonce must not seal a second message.
  EXPECT_EQ(EVP_EncryptUpdate(ctx.get(), out.data(), &n, key.data(), 16), 0);

  // A key of the other size.
  ctx.reset(EVP_CIPHER_CTX_new());
  // No key is set yet, so a change of key length can still be requested. The 128-bit cipher
  // refuses 32 bytes.
  ASSERT_EQ(EVP_EncryptInit_ex2(ctx.get(), ours.get(), nullptr, nullptr, nullptr), 1);
  EXPECT_EQ(EVP_CIPHER_CTX_set_key_length(ctx.get(), 32), 0);
}

// Everything but the TLS contexts keeps OpenSSL's own implementation.
TEST_F(AesGcmProvider, PlainFetchesKeepOpenSslsOwn) {
  CipherPtr plain(EVP_CIPHER_fetch(nullptr, "AES-128-GCM", nullptr));
  EXPECT_STREQ(OSSL_PROVIDER_get0_name(EVP_CIPHER_get0_provider(plain.get())), "default");
  // Passing the TLS property query for a cipher the provider does not offer still resolves to the
  // default implementation.
  CipherPtr sha_free(EVP_CIPHER_fetch(nullptr, "AES-128-CBC", properties_));
  EXPECT_STREQ(OSSL_PROVIDER_get0_name(EVP_CIPHER_get0_provider(sha_free.get())), "default");
}

}  // namespace
}  // namespace kelvane::access
