/*
 * Builds OpenSSL server contexts from DER certificate chains and keys, and keeps a replaceable
 * current context for new sessions. load_server_config reads the PEM files and hands them to
 * make_server_config, which creates the SSL_CTX, sets the protocol floor, options and non-blocking
 * modes, installs chain and key through use_chain and, when client CAs are given, requires client
 * certificates. Every failure becomes a TlsConfigError whose text carries the drained OpenSSL
 * error queue. RotatingTlsConfig keeps its files and the current shared context under a shared
 * mutex; reload builds a complete new context before swapping it in.
 */
#include "access/tls_config.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <mutex>
#include <utility>

#include "access/aes_gcm_provider.hpp"
#include "access/openssl_errors.hpp"

namespace kelvane::access {

namespace {

// Names this server's sessions, so sessions resumed with a client certificate stay valid.
constexpr unsigned char kSessionIdContext[] = "kelvane-ws-bridged";

// Drains the thread's OpenSSL error queue into the text, so each error names the library reasons
// behind the failed step.
TlsConfigError build_error(const std::string& what) {
  return TlsConfigError{TlsConfigError::Kind::Build, {}, what + ": " + take_openssl_errors()};
}

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct Pkcs8Free {
  void operator()(PKCS8_PRIV_KEY_INFO* p) const { PKCS8_PRIV_KEY_INFO_free(p); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

// The certificate of exactly these bytes, or null.
X509Ptr parse_certificate(const CertificateDer& der) {
  // d2i_X509 moves the cursor past what it parsed; a cursor short of the end means trailing bytes,
  // which are refused with an error pushed onto the queue for build_error to report.
  const unsigned char* cursor = der.data();
  X509Ptr cert(d2i_X509(nullptr, &cursor, static_cast<long>(der.size())));
  if (cert && cursor != der.data() + der.size()) {
    ERR_raise_data(ERR_LIB_X509, ERR_R_NESTED_ASN1_ERROR, "bytes after the certificate");
    cert.reset();
  }
  return cert;
}

// The parser is picked by the declared format; the PKCS#8 wrapper is freed on return, while the
// key EVP_PKCS82PKEY builds from it is owned by the returned pointer.
PkeyPtr parse_key(const PrivateKeyDer& key) {
  const unsigned char* cursor = key.der.data();
  const auto length = static_cast<long>(key.der.size());
  switch (key.format) {
    case PrivateKeyDer::Format::Pkcs8: {
      std::unique_ptr<PKCS8_PRIV_KEY_INFO, Pkcs8Free> info(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &cursor, length));
      return PkeyPtr(info ? EVP_PKCS82PKEY(info.get()) : nullptr);
    }
    case PrivateKeyDer::Format::Pkcs1Rsa:
      return PkeyPtr(d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &cursor, length));
    case PrivateKeyDer::Format::Sec1Ec:
      return PkeyPtr(d2i_PrivateKey(EVP_PKEY_EC, nullptr, &cursor, length));
  }
  return nullptr;
}

std::expected<void, TlsConfigError> use_chain(SSL_CTX* ctx, std::span<const CertificateDer> chain,
                                              const PrivateKeyDer& key) {
  // Entry 0 is installed as the end-entity certificate and the rest as chain certificates. Errors
  // count from 1, so a bad second entry reports "certificate 2".
  for (std::size_t i = 0; i < chain.size(); ++i) {
    X509Ptr cert = parse_certificate(chain[i]);
    if (!cert) return std::unexpected(build_error("certificate " + std::to_string(i + 1)));
    const int ok =
        i == 0 ? SSL_CTX_use_certificate(ctx, cert.get()) : SSL_CTX_add1_chain_cert(ctx, cert.get());
    if (ok != 1) return std::unexpected(build_error("certificate " + std::to_string(i + 1)));
  }
  PkeyPtr pkey = parse_key(key);
  // The key check compares the key with the end-entity certificate, so it must follow the chain's
  // installation.
  if (!pkey || SSL_CTX_use_PrivateKey(ctx, pkey.get()) != 1 || SSL_CTX_check_private_key(ctx) != 1) {
    return std::unexpected(build_error("private key"));
  }
  return {};
}

// Each CA is both trusted for verification and advertised to clients; the verify flags make a
// handshake without a client certificate fail.
std::expected<void, TlsConfigError> require_client_certificates(SSL_CTX* ctx,
                                                                const std::vector<CertificateDer>& cas) {
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  for (const CertificateDer& der : cas) {
    X509Ptr ca = parse_certificate(der);
    if (!ca || X509_STORE_add_cert(store, ca.get()) != 1)
      return std::unexpected(build_error("client CA add"));
    // Named in the certificate request, so clients can pick a matching certificate.
    if (SSL_CTX_add_client_CA(ctx, ca.get()) != 1) return std::unexpected(build_error("client verifier"));
  }
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  return {};
}

}  // namespace

TlsServerConfig::~TlsServerConfig() { SSL_CTX_free(ctx_); }

std::expected<SharedTlsConfig, TlsConfigError> make_server_config(
    std::span<const CertificateDer> chain, const PrivateKeyDer& key,
    const std::vector<CertificateDer>* client_cas) {
  const char* properties = tls_fetch_properties();
  // Clears stale errors so build_error reports only what this build pushes.
  ERR_clear_error();
  SSL_CTX* raw = SSL_CTX_new_ex(nullptr, properties, TLS_server_method());
  if (raw == nullptr) return std::unexpected(build_error("context"));
  // Owning the context at once means every early return below frees it through the destructor.
  auto config = std::make_shared<const TlsServerConfig>(raw);
  SSL_CTX_set_min_proto_version(raw, TLS1_2_VERSION);
  SSL_CTX_set_options(raw, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
  // Sessions are driven on non-blocking sockets by event loops: a write may stop after
  // any record and be resumed from a moved buffer, and idle sessions give their buffers
  // back.
  SSL_CTX_set_mode(
      raw, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_RELEASE_BUFFERS);
  // Without auto-retry, a read that meets only non-application records returns WANT_READ to the
  // event loop instead of reading the socket again.
  SSL_CTX_clear_mode(raw, SSL_MODE_AUTO_RETRY);
  // The length leaves out the array's terminating NUL.
  SSL_CTX_set_session_id_context(raw, kSessionIdContext, sizeof kSessionIdContext - 1);
  // Checked after creation; the already-owning config frees the context on this return.
  if (chain.empty()) return std::unexpected(TlsConfigError{TlsConfigError::Kind::NoCertificate, {}, {}});
  if (auto used = use_chain(raw, chain, key); !used) return std::unexpected(used.error());
  if (client_cas != nullptr) {
    if (auto required = require_client_certificates(raw, *client_cas); !required) {
      return std::unexpected(required.error());
    }
  }
  return config;
}

std::expected<SharedTlsConfig, TlsConfigError> load_server_config(const std::string& cert_path,
                                                                  const std::string& key_path) {
  return load_server_config(TlsFiles{cert_path, key_path, std::nullopt});
}

std::expected<SharedTlsConfig, TlsConfigError> load_server_config_with_client_auth(
    const std::string& cert_path, const std::string& key_path, const std::string& client_ca_path) {
  return load_server_config(TlsFiles{cert_path, key_path, client_ca_path});
}

std::expected<SharedTlsConfig, TlsConfigError> load_server_config(const TlsFiles& files) {
  const auto chain = read_certs(files.cert_file);
  if (!chain) return std::unexpected(chain.error());
  const auto key = read_private_key(files.key_file);
  if (!key) return std::unexpected(key.error());
  // Without a client CA file, client certificates are not requested.
  if (!files.client_ca_file) return make_server_config(*chain, *key);
  const auto cas = read_certs(*files.client_ca_file);
  if (!cas) return std::unexpected(cas.error());
  return make_server_config(*chain, *key, &*cas);
}

std::expected<std::shared_ptr<RotatingTlsConfig>, TlsConfigError> RotatingTlsConfig::load(TlsFiles files) {
  auto config = load_server_config(files);
  if (!config) return std::unexpected(config.error());
  return std::make_shared<RotatingTlsConfig>(std::move(files), std::move(*config));
}

// The files are read and parsed outside the lock, so readers are never blocked by the disk; on any
// failure current_ stays as it was.
std::expected<void, TlsConfigError> RotatingTlsConfig::reload() {
  auto config = load_server_config(files_);
  if (!config) return std::unexpected(config.error());
  SharedTlsConfig old;
  {
    std::unique_lock lock(mutex_);
    old = std::exchange(current_, std::move(*config));
  }
  // The old context is released here, outside the lock, once no session holds it.
  return {};
}

// The shared lock lets many threads read at once; the returned copy keeps its context alive across
// later reloads.
SharedTlsConfig RotatingTlsConfig::current() const {
  std::shared_lock lock(mutex_);
  return current_;
}

}  // namespace kelvane::access
