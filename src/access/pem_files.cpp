/*
 * Reads PEM files into DER for TLS certificates, private keys and JWT public keys. read_file loads
 * at most kMaxPemFileBytes into a buffer that is wiped on release. SectionReader walks the PEM
 * sections through an OpenSSL memory BIO, and each parse_* function keeps the sections whose
 * labels it wants. Decoded section bytes and private key bytes are cleansed when their owners are
 * destroyed. The read_* wrappers add the file read and map failures to TlsConfigError kinds or to
 * error text.
 */
#include "access/pem_files.hpp"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>

#include "access/openssl_errors.hpp"
#include "common/os_error.hpp"
#include "common/unique_fd.hpp"

namespace kelvane::access {

namespace {

// File contents that are wiped when released: a key file's bytes are as secret as the key.
struct FileBytes {
  std::vector<std::uint8_t> bytes;
  FileBytes() = default;
  FileBytes(FileBytes&&) noexcept = default;
  FileBytes(const FileBytes&) = delete;
  FileBytes& operator=(const FileBytes&) = delete;
  // The wipe runs on every exit path, including a return after a partial read.
  ~FileBytes() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

std::string too_large_text() { return "file larger than " + std::to_string(kMaxPemFileBytes) + " bytes"; }

// The whole file, or the text of why it cannot be read.
std::expected<FileBytes, std::string> read_file(const std::string& path) {
  // O_CLOEXEC keeps the descriptor out of any child process started while the file is open.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return std::unexpected(os_error_text(errno));
  FileBytes file;
  // The buffer is one byte over the limit, so a file of exactly the limit fits, and a larger one
  // fills the extra byte and is caught below: a 4194304-byte file passes and a 4194305-byte file
  // fails.
  file.bytes.resize(kMaxPemFileBytes + 1);
  std::size_t filled = 0;
  while (filled < file.bytes.size()) {
    const ssize_t n = ::read(fd.get(), file.bytes.data() + filled, file.bytes.size() - filled);
    // A read interrupted by a signal is retried.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(os_error_text(errno));
    // End of file ends the loop; a short read just continues filling.
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  if (filled > kMaxPemFileBytes) return std::unexpected(too_large_text());
  file.bytes.resize(filled);
  return file;
}

struct OpenSslFree {
  void operator()(char* p) const { OPENSSL_free(p); }
  void operator()(unsigned char* p) const { OPENSSL_free(p); }
};

// One PEM section: its label and decoded contents.
struct Section {
  // The name and data come from PEM_read_bio, so they are released with OPENSSL_free.
  std::unique_ptr<char, OpenSslFree> name;
  std::unique_ptr<unsigned char, OpenSslFree> data;
  long length = 0;

  Section(char* n, unsigned char* d, long l) : name(n), data(d), length(l) {}
  Section(Section&&) noexcept = default;
  Section(const Section&) = delete;
  Section& operator=(const Section&) = delete;
  ~Section() {
    // The data is wiped before it is freed, since a section may hold key material.
    if (data) OPENSSL_cleanse(data.get(), static_cast<std::size_t>(length));
  }
};

struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};

// Walks the sections of PEM text one after another; text between sections is skipped.
class SectionReader {
 public:
  // The text is at most kMaxPemFileBytes long.
  explicit SectionReader(std::span<const std::uint8_t> pem)
      : bio_(BIO_new_mem_buf(pem.empty() ? "" : static_cast<const void*>(pem.data()),
                             static_cast<int>(pem.size()))) {}

  // The next section; absent at the end of the text; the error text for malformed PEM.
  std::expected<std::optional<Section>, std::string> next() {
    // If BIO_new_mem_buf failed, bio_ is null and the failure is reported on the first call.
    if (!bio_) return std::unexpected(take_openssl_errors());
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long length = 0;
    // The queue is cleared so that the last error inspected below belongs to this read.
    ERR_clear_error();
    const int ok = PEM_read_bio(bio_.get(), &name, &header, &data, &length);
    // PEM headers are not used, only freed.
    OPENSSL_free(header);
    // The section is wrapped before ok is checked, so whatever PEM_read_bio allocated is released
    // on every path.
    Section section(name, data, length);
    if (ok == 1) return std::optional<Section>(std::move(section));
    const unsigned long last = ERR_peek_last_error();
    // "No start line" means no further section: the normal end for empty input or for trailing
    // text after the last section.
    if (ERR_GET_LIB(last) == ERR_LIB_PEM && ERR_GET_REASON(last) == PEM_R_NO_START_LINE) {
      ERR_clear_error();
      return std::optional<Section>{};
    }
    // Any other failure, such as bad base64 or a truncated section, is an error.
    return std::unexpected(take_openssl_errors());
  }

 private:
  std::unique_ptr<BIO, BioFree> bio_;
};

std::vector<std::uint8_t> contents(const Section& section) {
  return {section.data.get(), section.data.get() + section.length};
}

std::optional<PrivateKeyDer::Format> key_format(std::string_view label) {
  if (label == "PRIVATE KEY") return PrivateKeyDer::Format::Pkcs8;
  if (label == "RSA PRIVATE KEY") return PrivateKeyDer::Format::Pkcs1Rsa;
  if (label == "EC PRIVATE KEY") return PrivateKeyDer::Format::Sec1Ec;
  return std::nullopt;
}

// The SubjectPublicKeyInfo of a DER certificate; empty when it is not one.
std::vector<std::uint8_t> certificate_public_key(const Section& section) {
  const unsigned char* cursor = section.data.get();
  // d2i_X509 advances a copy of the pointer, so section.data is unchanged.
  X509* cert = d2i_X509(nullptr, &cursor, section.length);
  std::vector<std::uint8_t> der;
  if (cert != nullptr) {
    // Two passes: the first call only measures the length, and the second encodes into the sized
    // buffer.
    const int length = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert), nullptr);
    if (length > 0) {
      der.resize(static_cast<std::size_t>(length));
      unsigned char* out = der.data();
      i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert), &out);
    }
  }
  X509_free(cert);
  // A failed parse leaves errors on the queue; clearing them keeps them out of later error
  // reports.
  ERR_clear_error();
  return der;
}

}  // namespace

PrivateKeyDer::~PrivateKeyDer() { OPENSSL_cleanse(der.data(), der.size()); }

std::expected<std::vector<CertificateDer>, TlsConfigError> parse_certs(std::span<const std::uint8_t> pem,
                                                                       const std::string& path) {
  // The size check also keeps the int cast in SectionReader in range.
  if (pem.size() > kMaxPemFileBytes) {
    return std::unexpected(TlsConfigError{TlsConfigError::Kind::CertFileRead, path, too_large_text()});
  }
  std::vector<CertificateDer> certs;
  SectionReader reader(pem);
  while (true) {
    auto section = reader.next();
    if (!section)
      return std::unexpected(TlsConfigError{TlsConfigError::Kind::CertFileRead, path, section.error()});
    if (!*section) break;
    // Other sections, such as a key in the same file, are skipped.
    if (std::strcmp((*section)->name.get(), "CERTIFICATE") == 0) certs.push_back(contents(**section));
  }
  // NoCertificate carries no path or text.
  if (certs.empty()) return std::unexpected(TlsConfigError{TlsConfigError::Kind::NoCertificate, {}, {}});
  return certs;
}

std::expected<PrivateKeyDer, TlsConfigError> parse_private_key(std::span<const std::uint8_t> pem,
                                                               const std::string& path) {
  if (pem.size() > kMaxPemFileBytes) {
    return std::unexpected(TlsConfigError{TlsConfigError::Kind::KeyFileRead, path, too_large_text()});
  }
  SectionReader reader(pem);
  while (true) {
    auto section = reader.next();
    if (!section)
      return std::unexpected(TlsConfigError{TlsConfigError::Kind::KeyFileRead, path, section.error()});
    if (!*section) break;
    // The first key section is returned, so malformed PEM after it is never read or reported.
    if (const auto format = key_format((*section)->name.get()))
      return PrivateKeyDer(*format, contents(**section));
  }
  return std::unexpected(TlsConfigError{TlsConfigError::Kind::NoPrivateKey, {}, {}});
}

std::expected<std::vector<std::vector<std::uint8_t>>, std::string> parse_public_keys(
    std::span<const std::uint8_t> pem) {
  if (pem.size() > kMaxPemFileBytes) return std::unexpected(too_large_text());
  std::vector<std::vector<std::uint8_t>> keys;
  SectionReader reader(pem);
  while (true) {
    auto section = reader.next();
    if (!section) return std::unexpected(section.error());
    if (!*section) break;
    const std::string_view label = (*section)->name.get();
    // SubjectPublicKeyInfo and PKCS#1 bodies are passed on as they are; JwtPublicKey::from_der
    // accepts both.
    if (label == "PUBLIC KEY" || label == "RSA PUBLIC KEY") {
      keys.push_back(contents(**section));
    } else if (label == "CERTIFICATE") {
      auto key = certificate_public_key(**section);
      // A CERTIFICATE section that does not parse fails the whole file instead of being skipped.
      if (key.empty()) return std::unexpected(std::string("a CERTIFICATE section is not a certificate"));
      keys.push_back(std::move(key));
    }
  }
  if (keys.empty())
    return std::unexpected(std::string("PEM had no PUBLIC KEY, RSA PUBLIC KEY or CERTIFICATE block"));
  return keys;
}

std::expected<std::vector<std::vector<std::uint8_t>>, std::string> read_public_keys(const std::string& path) {
  const auto file = read_file(path);
  if (!file) return std::unexpected(file.error());
  // parse_public_keys repeats the size check, which read_file has already enforced.
  return parse_public_keys(file->bytes);
}

std::expected<std::vector<CertificateDer>, TlsConfigError> read_certs(const std::string& path) {
  const auto file = read_file(path);
  if (!file) return std::unexpected(TlsConfigError{TlsConfigError::Kind::CertFileRead, path, file.error()});
  return parse_certs(file->bytes, path);
}

std::expected<PrivateKeyDer, TlsConfigError> read_private_key(const std::string& path) {
  const auto file = read_file(path);
  if (!file) return std::unexpected(TlsConfigError{TlsConfigError::Kind::KeyFileRead, path, file.error()});
  return parse_private_key(file->bytes, path);
}

}  // namespace kelvane::access
