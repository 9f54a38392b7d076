// Sealing one TLS 1.3 record (5-byte header as AAD, 16-byte tag) with the AES-GCM the
// server's TLS contexts fetch against OpenSSL's own: a notify frame and a full record.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <vector>

#include "access/aes_gcm_provider.hpp"

namespace {

// The key is set once outside the timing; each iteration resets only the IV, feeds the header as
// AAD with a null output, encrypts the record in place, finishes and reads the tag.
void seal_records(benchmark::State& state, const char* properties) {
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-128-GCM", properties);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  const std::vector<unsigned char> key(16, 0x11);
  const std::vector<unsigned char> iv(12, 0x22);
  const unsigned char header[5] = {23, 3, 3, 0x40, 0x11};
  std::vector<unsigned char> record(static_cast<std::size_t>(state.range(0)), 0x33);
  unsigned char tag[16];
  // With no return here, the benchmark loop is not entered once the run is skipped, and the frees
  // at the end are reached with any pointer that is null.
  if (cipher == nullptr || ctx == nullptr ||
      EVP_EncryptInit_ex2(ctx, cipher, key.data(), nullptr, nullptr) != 1) {
    state.SkipWithError("no AES-128-GCM");
  }
  for (auto _ : state) {
    int n = 0;
    // Leaving the cipher and key null keeps the key schedule from the setup and installs only the
    // 12-byte IV.
    EVP_EncryptInit_ex2(ctx, nullptr, nullptr, iv.data(), nullptr);
    EVP_EncryptUpdate(ctx, nullptr, &n, header, sizeof header);
    EVP_EncryptUpdate(ctx, record.data(), &n, record.data(), static_cast<int>(record.size()));
    EVP_EncryptFinal_ex(ctx, nullptr, &n);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, sizeof tag, tag);
    benchmark::DoNotOptimize(tag);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
  EVP_CIPHER_CTX_free(ctx);
  EVP_CIPHER_free(cipher);
}

// The reference run pins OpenSSL's default provider.
void BM_SealRecordOpenSsl(benchmark::State& state) { seal_records(state, "provider=default"); }
BENCHMARK(BM_SealRecordOpenSsl)->Arg(1066)->Arg(16385);

void BM_SealRecordTlsContexts(benchmark::State& state) {
  // A null result means the TLS contexts fetch with no special properties, so the run would only
  // repeat the reference and is skipped instead.
  const char* properties = kelvane::access::tls_fetch_properties();
  if (properties == nullptr) {
    state.SkipWithError("the TLS contexts use OpenSSL's own AES-GCM here");
    return;
  }
  seal_records(state, properties);
}
BENCHMARK(BM_SealRecordTlsContexts)->Arg(1066)->Arg(16385);

}  // namespace
