#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "access/security_error.hpp"

// Certificates and private keys from PEM files, as DER.
namespace kelvane::access {

// Larger files are refused: a CA bundle is a few hundred KiB, and nothing else comes close.
inline constexpr std::size_t kMaxPemFileBytes = 4 * 1024 * 1024;

using CertificateDer = std::vector<std::uint8_t>;

// A private key in one of the three PEM encodings accepted. Its bytes are wiped when it
// goes away.
struct PrivateKeyDer {
  enum class Format { Pkcs8, Pkcs1Rsa, Sec1Ec };  // PRIVATE KEY, RSA PRIVATE KEY, EC PRIVATE KEY

  PrivateKeyDer(Format f, std::vector<std::uint8_t> bytes) : format(f), der(std::move(bytes)) {}
  PrivateKeyDer(PrivateKeyDer&&) noexcept = default;
  PrivateKeyDer& operator=(PrivateKeyDer&&) noexcept = default;
  PrivateKeyDer(const PrivateKeyDer&) = delete;
  PrivateKeyDer& operator=(const PrivateKeyDer&) = delete;
  ~PrivateKeyDer();

  Format format;
  std::vector<std::uint8_t> der;
};

// Every CERTIFICATE section of the file, in file order; other sections are skipped.
// A PEM reading error is a certificate file read error; no certificate at all is
// NoCertificate.
[[nodiscard]] std::expected<std::vector<CertificateDer>, TlsConfigError> read_certs(const std::string& path);

// The first PRIVATE KEY, RSA PRIVATE KEY or EC PRIVATE KEY section of the file; later
// sections are not read. None: NoPrivateKey.
[[nodiscard]] std::expected<PrivateKeyDer, TlsConfigError> read_private_key(const std::string& path);

// The public keys of every PUBLIC KEY (SubjectPublicKeyInfo), RSA PUBLIC KEY (PKCS#1) and
// CERTIFICATE section of the file, in file order, as DER (a certificate's as its
// SubjectPublicKeyInfo); other sections are skipped. The error text says why none could
// be read.
[[nodiscard]] std::expected<std::vector<std::vector<std::uint8_t>>, std::string> read_public_keys(
    const std::string& path);
[[nodiscard]] std::expected<std::vector<std::vector<std::uint8_t>>, std::string> parse_public_keys(
    std::span<const std::uint8_t> pem);

// The same over a file's contents; `path` only names the file in errors.
[[nodiscard]] std::expected<std::vector<CertificateDer>, TlsConfigError> parse_certs(
    std::span<const std::uint8_t> pem, const std::string& path);
[[nodiscard]] std::expected<PrivateKeyDer, TlsConfigError> parse_private_key(
    std::span<const std::uint8_t> pem, const std::string& path);

}  // namespace kelvane::access
