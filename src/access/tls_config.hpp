#pragma once

#include <openssl/types.h>

#include <expected>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <vector>

#include "access/pem_files.hpp"
#include "access/security_error.hpp"

// The TLS server configuration: certificate chain, key and optional client-certificate
// requirement, and its replacement on reload.
namespace kelvane::access {

// The PEM files the TLS server configuration is loaded from, and reloaded from on SIGHUP.
struct TlsFiles {
  std::string cert_file;
  std::string key_file;
  std::optional<std::string> client_ca_file;  // present: clients must show a certificate

  bool operator==(const TlsFiles&) const = default;
};

// One immutable OpenSSL server context: TLS 1.2 and 1.3 with the library's default
// cipher suites, no compression, no renegotiation, and with a client CA the requirement
// of a client certificate chained to it. Sessions made from it keep it alive.
class TlsServerConfig {
 public:
  explicit TlsServerConfig(SSL_CTX* ctx) : ctx_(ctx) {}
  TlsServerConfig(const TlsServerConfig&) = delete;
  TlsServerConfig& operator=(const TlsServerConfig&) = delete;
  ~TlsServerConfig();

  [[nodiscard]] SSL_CTX* native_handle() const { return ctx_; }

 private:
  SSL_CTX* ctx_;
};

using SharedTlsConfig = std::shared_ptr<const TlsServerConfig>;

// The chain (end-entity certificate first) and its key; with client CAs every one of
// them becomes a trust anchor for client certificates.
[[nodiscard]] std::expected<SharedTlsConfig, TlsConfigError> make_server_config(
    std::span<const CertificateDer> chain, const PrivateKeyDer& key,
    const std::vector<CertificateDer>* client_cas = nullptr);

[[nodiscard]] std::expected<SharedTlsConfig, TlsConfigError> load_server_config(const std::string& cert_path,
                                                                                const std::string& key_path);
[[nodiscard]] std::expected<SharedTlsConfig, TlsConfigError> load_server_config_with_client_auth(
    const std::string& cert_path, const std::string& key_path, const std::string& client_ca_path);

// The configuration of the files, with client authentication when a client CA is named.
[[nodiscard]] std::expected<SharedTlsConfig, TlsConfigError> load_server_config(const TlsFiles& files);

// The server configuration of a set of files, replaced as a whole by reload(): new
// sessions take the current one, established sessions keep the one they started with.
class RotatingTlsConfig {
 public:
  [[nodiscard]] static std::expected<std::shared_ptr<RotatingTlsConfig>, TlsConfigError> load(TlsFiles files);

  RotatingTlsConfig(TlsFiles files, SharedTlsConfig initial)
      : files_(std::move(files)), current_(std::move(initial)) {}

  // Loads the files again; only a complete new configuration replaces the current one,
  // so on failure the old certificate stays in use.
  [[nodiscard]] std::expected<void, TlsConfigError> reload();

  [[nodiscard]] SharedTlsConfig current() const;
  [[nodiscard]] const TlsFiles& files() const { return files_; }

 private:
  const TlsFiles files_;
  mutable std::shared_mutex mutex_;
  SharedTlsConfig current_;  // guarded by mutex_
};

}  // namespace kelvane::access
