#pragma once

// Keys and certificates made with the openssl command in a temporary directory.

#include <optional>
#include <string>

namespace kelvane::e2e {

// Runs a shell command; its standard output, or nullopt when it failed.
[[nodiscard]] std::optional<std::string> run(const std::string& command);

// A temporary directory of PEM files, removed at the end.
class CertDir {
 public:
  CertDir();
  ~CertDir();
  CertDir(const CertDir&) = delete;
  CertDir& operator=(const CertDir&) = delete;

  [[nodiscard]] std::string file(const std::string& name) const { return path_ + "/" + name; }

  // A self-signed certificate and its key (ECDSA P-256), as name.pem and name.key.
  bool self_signed(const std::string& name) const;
  // A certificate for name signed by the certificate authority ca.
  bool issued(const std::string& name, const std::string& ca) const;
  // "mtls:" and the SHA-256 of the certificate's DER, as openssl computes it.
  [[nodiscard]] std::string mtls_subject(const std::string& name) const;
  // A private key made by `openssl genpkey` with its arguments (as name.key) and its
  // public key (as name.pub).
  bool key_pair(const std::string& name, const std::string& genpkey_arguments) const;

 private:
  std::string path_;
};

}  // namespace kelvane::e2e
