/*
 * Registers an OpenSSL provider whose AES-128-GCM and AES-256-GCM ciphers run on the multi-buffer
 * library's GCM routines, and installs it once per process when the processor runs that library's
 * AVX-512 VAES code. tls_fetch_properties builds a function-local Installation, which probes the
 * processor, fills the aes128 and aes256 Variant tables, loads the default provider and then this
 * one, and yields a property query that prefers it. OpenSSL reaches the cipher through the
 * dispatch tables. A Context is created per cipher use; init stores the key and nonce, update
 * buffers AAD until the first data and then seals or opens, and final makes or checks the tag.
 * Parameters naming a TLS 1.2 record switch the Context to a paired EVP_CIPHER_CTX keyed the same
 * way, and update, final and cipher forward to it until a new key arrives.
 */
#include "access/aes_gcm_provider.hpp"

#if KELVANE_HAVE_IPSEC_MB

#include <intel-ipsec-mb.h>
#include <openssl/core_dispatch.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/provider.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <new>
#include <utility>

namespace kelvane::access {

namespace {

// Must match the "provider=" property of each algorithm in query_operation and of kPreferProvider,
// because the provider is registered and loaded under this name.
constexpr const char* kProviderName = "kelvane-aes-gcm";
// The leading '?' makes the property a preference rather than a requirement: a fetch takes this
// provider's implementation when it has one and falls back to another otherwise.
constexpr const char* kPreferProvider = "?provider=kelvane-aes-gcm";
// seal_tag and open_tag always produce this many bytes; any shorter tag a caller supplies or reads
// is a prefix of it.
constexpr std::size_t kTagBytes = 16;
constexpr std::size_t kIvBytes = 12;  // the default, and what TLS uses
// Sizes the iv array, so set_context_params refuses any AEAD_IVLEN above it.
constexpr std::size_t kMaxIvBytes = 64;
// TLS 1.3 authenticates a 5-byte record header; the library takes it whole when the first
// data comes, so it is held until then.
constexpr std::size_t kMaxAadBytes = 256;

// One key size: the library's routines for it, and OpenSSL's own implementation, which
// does the TLS 1.2 record calls (nonce generation inside the cipher) this provider leaves
// to it.
struct Variant {
  std::size_t key_bytes = 0;
  // Expands a raw key into gcm_key_data; init calls it once per new key.
  aes_gcm_pre_t expand = nullptr;
  // Takes the key data, the message state, the nonce and the complete AAD in a single call, which
  // is why Context buffers AAD instead of passing it on piece by piece.
  aes_gcm_init_var_iv_t start = nullptr;
  aes_gcm_enc_dec_update_t seal = nullptr;
  aes_gcm_enc_dec_update_t open = nullptr;
  aes_gcm_enc_dec_finalize_t seal_tag = nullptr;
  aes_gcm_enc_dec_finalize_t open_tag = nullptr;
  // Fetched with "provider=default", so the TLS 1.2 path can never resolve back to this provider.
  EVP_CIPHER* openssl = nullptr;
};

// Filled once before the provider is loaded, read-only afterwards.
Variant aes128;
// Both variants are referenced by address from each Context and are bound as template arguments of
// the dispatch tables, so they need static storage.
Variant aes256;

// Per-use cipher state that OpenSSL hands back as the opaque ctx to every dispatch function.
// key_set and iv_set gate ready(), started closes the AAD buffer, and finished forces another init
// before further data.
struct Context {
  const Variant* variant = nullptr;
  alignas(64) gcm_key_data keys{};
  // Running counter and GHASH state of one message; start() resets it from the nonce and the AAD.
  gcm_context_data state{};
  EVP_CIPHER_CTX* openssl = nullptr;  // same key; serves the TLS 1.2 record calls
  bool encrypting = true;
  bool key_set = false;
  bool iv_set = false;
  bool started = false;   // the nonce and the AAD went in; data may follow
  bool finished = false;  // the tag is made or checked; a new nonce is needed
  // Set by a TLS 1.2 record parameter. While it is set, update, final, cipher and the TLS 1.2
  // queries go to the openssl context. A new key clears it.
  bool tls12_records = false;
  std::size_t iv_bytes = kIvBytes;
  std::array<std::uint8_t, kMaxIvBytes> iv{};
  std::size_t aad_bytes = 0;
  std::array<std::uint8_t, kMaxAadBytes> aad{};
  std::size_t tag_bytes = 0;  // expected (opening) or made (sealing)
  std::array<std::uint8_t, kTagBytes> tag{};
};

// OPENSSL_cleanse is used so these writes survive optimisation even though the memory is freed
// right after.
void wipe(Context& c) {
  OPENSSL_cleanse(&c.keys, sizeof c.keys);
  OPENSSL_cleanse(&c.state, sizeof c.state);
  OPENSSL_cleanse(c.iv.data(), c.iv.size());
  OPENSSL_cleanse(c.aad.data(), c.aad.size());
}

// The paired EVP_CIPHER_CTX is created up front, so later calls never check for it. Returns
// nullptr when either allocation fails, which OpenSSL reports as a failed context creation.
void* new_context(const Variant& variant) {
  auto* c = new (std::nothrow) Context;
  if (c == nullptr) return nullptr;
  c->variant = &variant;
  c->openssl = EVP_CIPHER_CTX_new();
  if (c->openssl == nullptr) {
    delete c;
    return nullptr;
  }
  return c;
}

// There is one NEWCTX entry per key size, because the dispatch signature carries only the provider
// context and not the variant.
void* new_aes128(void*) { return new_context(aes128); }
void* new_aes256(void*) { return new_context(aes256); }

// The OpenSSL context is freed first; EVP_CIPHER_CTX_free accepts null, which dup_context relies
// on when that allocation failed. Secrets are then wiped before deletion.
void free_context(void* ctx) {
  auto* c = static_cast<Context*>(ctx);
  if (c == nullptr) return;
  EVP_CIPHER_CTX_free(c->openssl);
  wipe(*c);
  delete c;
}

// The copy constructor duplicates keys, state and buffers, including the openssl pointer. That
// pointer is replaced at once by a fresh context cloned from the source, so the two Contexts never
// share one or free it twice.
void* dup_context(void* ctx) {
  const auto* from = static_cast<const Context*>(ctx);
  auto* c = new (std::nothrow) Context(*from);
  if (c == nullptr) return nullptr;
  c->openssl = EVP_CIPHER_CTX_new();
  if (c->openssl == nullptr || EVP_CIPHER_CTX_copy(c->openssl, from->openssl) != 1) {
    free_context(c);
    return nullptr;
  }
  return c;
}

// Parameters that hand the context to OpenSSL's own implementation: TLS 1.2 seals and
// opens whole records with a nonce made inside the cipher.
bool names_tls12_record(const OSSL_PARAM params[]) {
  // Any one of these three keys is enough to send the whole parameter array down the TLS 1.2 path.
  return OSSL_PARAM_locate_const(params, OSSL_CIPHER_PARAM_AEAD_TLS1_AAD) != nullptr ||
         OSSL_PARAM_locate_const(params, OSSL_CIPHER_PARAM_AEAD_TLS1_IV_FIXED) != nullptr ||
         OSSL_PARAM_locate_const(params, OSSL_CIPHER_PARAM_AEAD_TLS1_SET_IV_INV) != nullptr;
}

// A TLS 1.2 record array is forwarded whole, and none of its other keys are read here. Otherwise
// keys are applied in order, and the first invalid one fails the call with earlier ones left
// applied. Example: AEAD_IVLEN 16 on a fresh context sets iv_bytes to 16 and clears iv_set, so a
// 16-byte nonce must follow before any data.
int set_context_params(void* ctx, const OSSL_PARAM params[]) {
  auto& c = *static_cast<Context*>(ctx);
  if (params == nullptr) return 1;
  if (names_tls12_record(params)) {
    c.tls12_records = true;
    return EVP_CIPHER_CTX_set_params(c.openssl, params);
  }
  if (const OSSL_PARAM* p = OSSL_PARAM_locate_const(params, OSSL_CIPHER_PARAM_AEAD_IVLEN)) {
    std::size_t length = 0;
    // The length cannot change once the nonce has gone into the library, and it must fit the iv
    // buffer.
    if (OSSL_PARAM_get_size_t(p, &length) != 1 || length == 0 || length > kMaxIvBytes || c.started) return 0;
    if (length != c.iv_bytes) c.iv_set = false;
    c.iv_bytes = length;
  }
  if (const OSSL_PARAM* p = OSSL_PARAM_locate_const(params, OSSL_CIPHER_PARAM_AEAD_TAG)) {
    // Only the tag a message is opened against; sealing makes its own.
    if (p->data_type != OSSL_PARAM_OCTET_STRING || p->data == nullptr || c.encrypting) return 0;
    // Accepts 1 to 16 bytes; final compares exactly this many.
    if (p->data_size == 0 || p->data_size > kTagBytes) return 0;
    std::memcpy(c.tag.data(), p->data, p->data_size);
    c.tag_bytes = p->data_size;
  }
  if (const OSSL_PARAM* p = OSSL_PARAM_locate_const(params, OSSL_CIPHER_PARAM_KEYLEN)) {
    std::size_t length = 0;
    // KEYLEN is only checked against the variant's fixed size; each variant has a single key
    // length.
    if (OSSL_PARAM_get_size_t(p, &length) != 1 || length != c.variant->key_bytes) return 0;
  }
  return 1;
}

// Either key or iv may be null, so the key and the nonce can arrive in separate calls; ready()
// waits for both. encrypting is set before params are applied because the AEAD_TAG check depends
// on the direction. Each call restarts the message, while a key and nonce already set are kept.
int init(void* ctx, const unsigned char* key, std::size_t key_bytes, const unsigned char* iv,
         std::size_t iv_bytes, const OSSL_PARAM params[], bool encrypting) {
  auto& c = *static_cast<Context*>(ctx);
  c.encrypting = encrypting;
  if (set_context_params(ctx, params) != 1) return 0;
  if (key != nullptr) {
    if (key_bytes != c.variant->key_bytes) return 0;
    std::size_t iv_length = c.iv_bytes;
    // The OpenSSL context is keyed as well, with the current nonce length, so a later switch to
    // TLS 1.2 records finds it ready without another key.
    const OSSL_PARAM same_iv_length[] = {OSSL_PARAM_size_t(OSSL_CIPHER_PARAM_AEAD_IVLEN, &iv_length),
                                         OSSL_PARAM_END};
    if (EVP_CipherInit_ex2(c.openssl, c.variant->openssl, key, nullptr, encrypting ? 1 : 0, same_iv_length) !=
        1) {
      return 0;
    }
    c.variant->expand(key, &c.keys);
    c.key_set = true;
    // A new key returns the context to the library path until record parameters name TLS 1.2
    // again.
    c.tls12_records = false;
  }
  if (iv != nullptr) {
    // The nonce must have exactly the length currently configured, by default 12 bytes.
    if (iv_bytes != c.iv_bytes) return 0;
    std::memcpy(c.iv.data(), iv, iv_bytes);
    c.iv_set = true;
  }
  c.started = false;
  c.finished = false;
  c.aad_bytes = 0;
  c.tag_bytes = 0;
  return 1;
}

int encrypt_init(void* ctx, const unsigned char* key, std::size_t key_bytes, const unsigned char* iv,
                 std::size_t iv_bytes, const OSSL_PARAM params[]) {
  return init(ctx, key, key_bytes, iv, iv_bytes, params, true);
}

int decrypt_init(void* ctx, const unsigned char* key, std::size_t key_bytes, const unsigned char* iv,
                 std::size_t iv_bytes, const OSSL_PARAM params[]) {
  return init(ctx, key, key_bytes, iv, iv_bytes, params, false);
}

bool ready(const Context& c) { return c.key_set && c.iv_set && !c.finished; }

// Deferred until the first data or final, because the library needs the complete AAD up front. The
// guard keeps a second call from restarting a message already in progress.
void start(Context& c) {
  if (c.started) return;
  c.variant->start(&c.keys, &c.state, c.iv.data(), c.iv_bytes, c.aad.data(), c.aad_bytes);
  c.started = true;
}

int update(void* ctx, unsigned char* out, std::size_t* out_bytes, std::size_t out_size,
           const unsigned char* in, std::size_t in_bytes) {
  auto& c = *static_cast<Context*>(ctx);
  if (c.tls12_records) {
    int made = 0;
    // EVP_CipherUpdate takes an int length, so larger inputs are refused rather than truncated.
    if (in_bytes > INT32_MAX ||
        EVP_CipherUpdate(c.openssl, out, &made, in, static_cast<int>(in_bytes)) != 1) {
      return 0;
    }
    *out_bytes = static_cast<std::size_t>(made);
    return 1;
  }
  if (!ready(c)) return 0;
  *out_bytes = 0;
  if (out == nullptr) {  // additional authenticated data, all before the first data
    // AAD is refused once data has started, and the total is capped by the buffer. The subtraction
    // form cannot overflow. Example: with 250 bytes held, 6 more fit and 7 are refused.
    if (c.started || in_bytes > kMaxAadBytes - c.aad_bytes) return 0;
    if (in_bytes > 0) std::memcpy(c.aad.data() + c.aad_bytes, in, in_bytes);
    c.aad_bytes += in_bytes;
    *out_bytes = in_bytes;
    return 1;
  }
  // GCM output is as long as its input, so the buffer must cover all of in_bytes.
  if (out_size < in_bytes) return 0;
  // The first data closes the AAD, and later AAD calls fail.
  start(c);
  if (in_bytes > 0) (c.encrypting ? c.variant->seal : c.variant->open)(&c.keys, &c.state, out, in, in_bytes);
  *out_bytes = in_bytes;
  return 1;
}

// An empty message still starts the library, so the tag covers the AAD alone. Sealing stores the
// full tag for get_context_params. Opening recomputes the tag and compares it in constant time.
// Either way finished is set, and another init is needed before the context serves again.
int final(void* ctx, unsigned char* out, std::size_t* out_bytes, std::size_t out_size) {
  auto& c = *static_cast<Context*>(ctx);
  if (c.tls12_records) {
    int made = 0;
    if (EVP_CipherFinal_ex(c.openssl, out, &made) != 1) return 0;
    *out_bytes = static_cast<std::size_t>(made);
    return 1;
  }
  (void)out_size;
  if (!ready(c)) return 0;
  start(c);
  *out_bytes = 0;
  c.finished = true;
  if (c.encrypting) {
    c.variant->seal_tag(&c.keys, &c.state, c.tag.data(), kTagBytes);
    c.tag_bytes = kTagBytes;
    return 1;
  }
  if (c.tag_bytes == 0) return 0;  // nothing to check the message against
  // A short tag is the start of the whole one.
  std::array<std::uint8_t, kTagBytes> computed{};
  c.variant->open_tag(&c.keys, &c.state, computed.data(), kTagBytes);
  // Example: a 12-byte expected tag is compared with computed[0..11], and the last four computed
  // bytes are ignored.
  return CRYPTO_memcmp(computed.data(), c.tag.data(), c.tag_bytes) == 0 ? 1 : 0;
}

// EVP_Cipher: a whole TLS 1.2 record, or else one step of a message (AAD without an
// output, the end without an input).
int cipher(void* ctx, unsigned char* out, std::size_t* out_bytes, std::size_t out_size,
           const unsigned char* in, std::size_t in_bytes) {
  auto& c = *static_cast<Context*>(ctx);
  if (c.tls12_records) {
    if (in_bytes > INT32_MAX) return 0;
    // A negative result is failure; otherwise it is taken as the number of bytes produced.
    const int made = EVP_Cipher(c.openssl, out, in, static_cast<unsigned int>(in_bytes));
    if (made < 0) return 0;
    *out_bytes = static_cast<std::size_t>(made);
    return 1;
  }
  // A null input marks the end of the message; a null output with input is AAD, which update
  // handles.
  if (in == nullptr) return final(ctx, out, out_bytes, out_size);
  return update(ctx, out, out_bytes, out_size, in, in_bytes);
}

// TLS 1.2 queries are answered by the OpenSSL context, and only after record parameters have
// switched this Context over. The lengths, tag and nonce are then answered from this Context's own
// fields.
int get_context_params(void* ctx, OSSL_PARAM params[]) {
  const auto& c = *static_cast<const Context*>(ctx);
  if (params == nullptr) return 1;
  if (OSSL_PARAM_locate(params, OSSL_CIPHER_PARAM_AEAD_TLS1_AAD_PAD) != nullptr ||
      OSSL_PARAM_locate(params, OSSL_CIPHER_PARAM_AEAD_TLS1_GET_IV_GEN) != nullptr) {
    if (!c.tls12_records) return 0;
    if (EVP_CIPHER_CTX_get_params(c.openssl, params) != 1) return 0;
  }
  OSSL_PARAM* p = OSSL_PARAM_locate(params, OSSL_CIPHER_PARAM_IVLEN);
  if (p != nullptr && OSSL_PARAM_set_size_t(p, c.iv_bytes) != 1) return 0;
  p = OSSL_PARAM_locate(params, OSSL_CIPHER_PARAM_KEYLEN);
  if (p != nullptr && OSSL_PARAM_set_size_t(p, c.variant->key_bytes) != 1) return 0;
  p = OSSL_PARAM_locate(params, OSSL_CIPHER_PARAM_AEAD_TAGLEN);
  // Before a tag exists, the full 16 bytes are reported.
  if (p != nullptr && OSSL_PARAM_set_size_t(p, c.tag_bytes == 0 ? kTagBytes : c.tag_bytes) != 1) return 0;
  if ((p = OSSL_PARAM_locate(params, OSSL_CIPHER_PARAM_AEAD_TAG)) != nullptr) {
    // The tag of a sealed message, whole or its first bytes.
    if (!c.encrypting || !c.finished || p->data_type != OSSL_PARAM_OCTET_STRING) return 0;
    // The caller may read a prefix of the sealed tag, from 1 byte up to tag_bytes, always taken
    // from the front.
    if (p->data_size == 0 || p->data_size > c.tag_bytes) return 0;
    if (OSSL_PARAM_set_octet_string(p, c.tag.data(), p->data_size) != 1) return 0;
  }
  // The nonce never advances inside this cipher, so both keys report the same bytes, and both fail
  // until a nonce is set.
  for (const char* name : {OSSL_CIPHER_PARAM_IV, OSSL_CIPHER_PARAM_UPDATED_IV}) {
    p = OSSL_PARAM_locate(params, name);
    if (p != nullptr && (!c.iv_set || OSSL_PARAM_set_octet_string(p, c.iv.data(), c.iv_bytes) != 1)) return 0;
  }
  return 1;
}

// Fixed facts about the cipher, independent of any context. Binding V at compile time gives each
// key size its own function for the dispatch table. A block size of 1 matches GCM producing
// exactly as many output bytes as input.
template <const Variant& V>
int get_params(OSSL_PARAM params[]) {
  OSSL_PARAM* p = OSSL_PARAM_locate(params, OSSL_CIPHER_PARAM_MODE);
  if (p != nullptr && OSSL_PARAM_set_uint(p, EVP_CIPH_GCM_MODE) != 1) return 0;
  p = OSSL_PARAM_locate(params, OSSL_CIPHER_PARAM_KEYLEN);
  if (p != nullptr && OSSL_PARAM_set_size_t(p, V.key_bytes) != 1) return 0;
  p = OSSL_PARAM_locate(params, OSSL_CIPHER_PARAM_IVLEN);
  if (p != nullptr && OSSL_PARAM_set_size_t(p, kIvBytes) != 1) return 0;
  p = OSSL_PARAM_locate(params, OSSL_CIPHER_PARAM_BLOCK_SIZE);
  if (p != nullptr && OSSL_PARAM_set_size_t(p, 1) != 1) return 0;
  for (const auto& [name, value] :
       {std::pair{OSSL_CIPHER_PARAM_AEAD, 1}, std::pair{OSSL_CIPHER_PARAM_CUSTOM_IV, 1},
        std::pair{OSSL_CIPHER_PARAM_CTS, 0}, std::pair{OSSL_CIPHER_PARAM_TLS1_MULTIBLOCK, 0},
        std::pair{OSSL_CIPHER_PARAM_HAS_RAND_KEY, 0}}) {
    p = OSSL_PARAM_locate(params, name);
    if (p != nullptr && OSSL_PARAM_set_int(p, value) != 1) return 0;
  }
  return 1;
}

// OpenSSL reads these static descriptions to learn which keys can be queried or set; the null data
// pointers only describe types.
const OSSL_PARAM* gettable_params(void*) {
  static const OSSL_PARAM table[] = {
      OSSL_PARAM_uint(OSSL_CIPHER_PARAM_MODE, nullptr),
      OSSL_PARAM_size_t(OSSL_CIPHER_PARAM_KEYLEN, nullptr),
      OSSL_PARAM_size_t(OSSL_CIPHER_PARAM_IVLEN, nullptr),
      OSSL_PARAM_size_t(OSSL_CIPHER_PARAM_BLOCK_SIZE, nullptr),
      OSSL_PARAM_int(OSSL_CIPHER_PARAM_AEAD, nullptr),
      OSSL_PARAM_int(OSSL_CIPHER_PARAM_CUSTOM_IV, nullptr),
      OSSL_PARAM_int(OSSL_CIPHER_PARAM_CTS, nullptr),
      OSSL_PARAM_int(OSSL_CIPHER_PARAM_TLS1_MULTIBLOCK, nullptr),
      OSSL_PARAM_int(OSSL_CIPHER_PARAM_HAS_RAND_KEY, nullptr),
      OSSL_PARAM_END,
  };
  return table;
}

const OSSL_PARAM* gettable_context_params(void*, void*) {
  static const OSSL_PARAM table[] = {
      OSSL_PARAM_size_t(OSSL_CIPHER_PARAM_KEYLEN, nullptr),
      OSSL_PARAM_size_t(OSSL_CIPHER_PARAM_IVLEN, nullptr),
      OSSL_PARAM_size_t(OSSL_CIPHER_PARAM_AEAD_TAGLEN, nullptr),
      OSSL_PARAM_octet_string(OSSL_CIPHER_PARAM_IV, nullptr, 0),
      OSSL_PARAM_octet_string(OSSL_CIPHER_PARAM_UPDATED_IV, nullptr, 0),
      OSSL_PARAM_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, nullptr, 0),
      OSSL_PARAM_size_t(OSSL_CIPHER_PARAM_AEAD_TLS1_AAD_PAD, nullptr),
      OSSL_PARAM_octet_string(OSSL_CIPHER_PARAM_AEAD_TLS1_GET_IV_GEN, nullptr, 0),
      OSSL_PARAM_END,
  };
  return table;
}

const OSSL_PARAM* settable_context_params(void*, void*) {
  static const OSSL_PARAM table[] = {
      OSSL_PARAM_size_t(OSSL_CIPHER_PARAM_KEYLEN, nullptr),
      OSSL_PARAM_size_t(OSSL_CIPHER_PARAM_AEAD_IVLEN, nullptr),
      OSSL_PARAM_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, nullptr, 0),
      OSSL_PARAM_octet_string(OSSL_CIPHER_PARAM_AEAD_TLS1_AAD, nullptr, 0),
      OSSL_PARAM_octet_string(OSSL_CIPHER_PARAM_AEAD_TLS1_IV_FIXED, nullptr, 0),
      OSSL_PARAM_octet_string(OSSL_CIPHER_PARAM_AEAD_TLS1_SET_IV_INV, nullptr, 0),
      OSSL_PARAM_END,
  };
  return table;
}

// OSSL_DISPATCH stores every function as void(*)(). OpenSSL casts each entry back according to its
// function id, so each signature here must match what its id expects.
template <typename F>
void (*entry(F* function))() {
  return reinterpret_cast<void (*)()>(function);
}

// One static table per key size, built on first use. The pointer stored in query_operation's
// static array therefore stays valid for the process.
template <void* (*NewContext)(void*), const Variant& V>
const OSSL_DISPATCH* functions() {
  static const OSSL_DISPATCH table[] = {
      {OSSL_FUNC_CIPHER_NEWCTX, entry(NewContext)},
      {OSSL_FUNC_CIPHER_FREECTX, entry(free_context)},
      {OSSL_FUNC_CIPHER_DUPCTX, entry(dup_context)},
      {OSSL_FUNC_CIPHER_ENCRYPT_INIT, entry(encrypt_init)},
      {OSSL_FUNC_CIPHER_DECRYPT_INIT, entry(decrypt_init)},
      {OSSL_FUNC_CIPHER_UPDATE, entry(update)},
      {OSSL_FUNC_CIPHER_FINAL, entry(final)},
      {OSSL_FUNC_CIPHER_CIPHER, entry(cipher)},
      {OSSL_FUNC_CIPHER_GET_PARAMS, entry(get_params<V>)},
      {OSSL_FUNC_CIPHER_GET_CTX_PARAMS, entry(get_context_params)},
      {OSSL_FUNC_CIPHER_SET_CTX_PARAMS, entry(set_context_params)},
      {OSSL_FUNC_CIPHER_GETTABLE_PARAMS, entry(gettable_params)},
      {OSSL_FUNC_CIPHER_GETTABLE_CTX_PARAMS, entry(gettable_context_params)},
      {OSSL_FUNC_CIPHER_SETTABLE_CTX_PARAMS, entry(settable_context_params)},
      {0, nullptr},
  };
  return table;
}

// no_cache 0 lets OpenSSL cache the returned algorithms. Only the cipher operation is offered;
// every other operation gets nullptr.
const OSSL_ALGORITHM* query_operation(void*, int operation, int* no_cache) {
  static const OSSL_ALGORITHM ciphers[] = {
      {"AES-128-GCM:id-aes128-GCM:2.16.840.1.101.3.4.1.6", "provider=kelvane-aes-gcm",
       functions<new_aes128, aes128>(), "AES-128-GCM on Intel's multi-buffer crypto library"},
      {"AES-256-GCM:id-aes256-GCM:2.16.840.1.101.3.4.1.46", "provider=kelvane-aes-gcm",
       functions<new_aes256, aes256>(), "AES-256-GCM on Intel's multi-buffer crypto library"},
      {nullptr, nullptr, nullptr, nullptr},
  };
  *no_cache = 0;
  return operation == OSSL_OP_CIPHER ? ciphers : nullptr;
}

// Called when try_load brings up the built-in provider. It ignores the core's functions and
// exposes only query_operation.
int provider_init(const OSSL_CORE_HANDLE*, const OSSL_DISPATCH*, const OSSL_DISPATCH** out,
                  void** provider_context) {
  static const OSSL_DISPATCH table[] = {
      {OSSL_FUNC_PROVIDER_QUERY_OPERATION, entry(query_operation)},
      {0, nullptr},
  };
  *out = table;
  *provider_context = &aes128;  // unused; the library wants a non-null context
  return 1;
}

// The multi-buffer library's AES-GCM beats OpenSSL 3.0's only with its VAES code.
bool has_vaes_code(const IMB_MGR& manager, IMB_ARCH arch) {
  constexpr std::uint64_t kNeeded = IMB_FEATURE_VAES | IMB_FEATURE_VPCLMULQDQ;
  // Both the architecture the manager selected and both feature bits are required.
  return arch == IMB_ARCH_AVX512 && (manager.features & kNeeded) == kNeeded;
}

// What the installation loaded, given back when the process ends: before OpenSSL's own
// clean-up, which was registered earlier (by the first use of the library) and so runs later.
struct Installation {
  // Stays null unless every step of the constructor succeeds, which callers read as no preference.
  const char* properties = nullptr;
  OSSL_PROVIDER* default_provider = nullptr;
  OSSL_PROVIDER* provider = nullptr;

  Installation();
  Installation(const Installation&) = delete;
  Installation& operator=(const Installation&) = delete;
  // Unloads in the reverse order of loading, then frees the fetched ciphers. Each step copes with
  // the partial state an early return from the constructor leaves, since the frees accept null.
  ~Installation() {
    if (provider != nullptr) OSSL_PROVIDER_unload(provider);
    if (default_provider != nullptr) OSSL_PROVIDER_unload(default_provider);
    EVP_CIPHER_free(aes128.openssl);
    EVP_CIPHER_free(aes256.openssl);
  }
};

// Each failing step returns early with properties still null, so OpenSSL's defaults stay in use.
// The variants must be filled before the provider is loaded, because its contexts read them.
Installation::Installation() {
  IMB_MGR* manager = alloc_mb_mgr(0);
  if (manager == nullptr) return;
  IMB_ARCH arch = IMB_ARCH_NONE;
  // Selects the best code path the processor supports and reports which one in arch.
  init_mb_mgr_auto(manager, &arch);
  if (!has_vaes_code(*manager, arch)) {
    free_mb_mgr(manager);
    return;
  }
  // Positional assignment in Variant's field order: key size, expand, start, seal, open, seal_tag,
  // open_tag, then the OpenSSL cipher.
  aes128 = {16,
            manager->gcm128_pre,
            manager->gcm128_init_var_iv,
            manager->gcm128_enc_update,
            manager->gcm128_dec_update,
            manager->gcm128_enc_finalize,
            manager->gcm128_dec_finalize,
            EVP_CIPHER_fetch(nullptr, "AES-128-GCM", "provider=default")};
  aes256 = {32,
            manager->gcm256_pre,
            manager->gcm256_init_var_iv,
            manager->gcm256_enc_update,
            manager->gcm256_dec_update,
            manager->gcm256_enc_finalize,
            manager->gcm256_dec_finalize,
            EVP_CIPHER_fetch(nullptr, "AES-256-GCM", "provider=default")};
  // The routines are plain functions of the processor; the manager is not needed again.
  free_mb_mgr(manager);
  if (aes128.openssl == nullptr || aes256.openssl == nullptr) return;
  // Loading a provider by hand ends the default one's implicit loading: it is loaded too,
  // and every fetch that asks for nothing else prefers it.
  default_provider = OSSL_PROVIDER_try_load(nullptr, "default", 1);
  // "?provider=default" as the default property makes the default provider preferred for fetches
  // that name nothing else, so loading this provider reroutes only fetches that use
  // kPreferProvider.
  if (default_provider == nullptr || OSSL_PROVIDER_add_builtin(nullptr, kProviderName, provider_init) != 1 ||
      EVP_set_default_properties(nullptr, "?provider=default") != 1) {
    return;
  }
  provider = OSSL_PROVIDER_try_load(nullptr, kProviderName, 1);
  if (provider != nullptr) properties = kPreferProvider;
}

}  // namespace

// The function-local static is initialised exactly once, even when the first calls are concurrent,
// and its destructor runs at process exit.
const char* tls_fetch_properties() {
  static const Installation installation;
  return installation.properties;
}

}  // namespace kelvane::access

#else

namespace kelvane::access {

// Without the library there is no preference, so TLS contexts fetch OpenSSL's own implementations.
const char* tls_fetch_properties() { return nullptr; }

}  // namespace kelvane::access

#endif
