/*
 * Runs the openssl command-line tool through the shell to create keys and certificates as PEM
 * files in a per-object temporary directory, which the destructor deletes with its contents. Each
 * generator returns whether its command chain exited with status 0. issued needs the CA's .pem and
 * .key, made earlier for example by self_signed.
 */
#include "e2e/support/cert_dir.hpp"

#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <system_error>

namespace kelvane::e2e {

// Collects the command's standard output; a nonzero pclose status gives nullopt even when output
// was read.
std::optional<std::string> run(const std::string& command) {
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return std::nullopt;
  std::string out;
  char chunk[256];
  while (const std::size_t n = std::fread(chunk, 1, sizeof chunk, pipe)) out.append(chunk, n);
  if (::pclose(pipe) != 0) return std::nullopt;
  return out;
}

CertDir::CertDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "kelvane-tls-XXXXXX").string();
  // mkdtemp fills in XXXXXX in place. On failure path_ stays empty, so file() yields paths
  // directly under "/".
  if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
}

CertDir::~CertDir() {
  std::error_code ignored;
  if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
}

bool CertDir::self_signed(const std::string& name) const {
  return run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=" +
             name + " -keyout " + file(name + ".key") + " -out " + file(name + ".pem") + " 2>/dev/null")
      .has_value();
}

bool CertDir::issued(const std::string& name, const std::string& ca) const {
  return run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=" + name +
             " -keyout " + file(name + ".key") + " -out " + file(name + ".csr") +
             " 2>/dev/null && openssl x509 -req -days 2 -in " + file(name + ".csr") + " -CA " +
             file(ca + ".pem") + " -CAkey " + file(ca + ".key") + " -CAcreateserial -out " +
             file(name + ".pem") + " 2>/dev/null")
      .has_value();
}

std::string CertDir::mtls_subject(const std::string& name) const {
  // openssl dgst -r prints the hex digest first, so the first 64 characters are the SHA-256. If
  // the command fails, the subject is just "mtls:".
  const auto digest =
      run("openssl x509 -in " + file(name + ".pem") + " -outform DER | openssl dgst -sha256 -r").value_or("");
  return "mtls:" + digest.substr(0, 64);
}

bool CertDir::key_pair(const std::string& name, const std::string& genpkey_arguments) const {
  // genpkey writes the private key, then pkey -pubout takes the public half from it; "&&" skips
  // the second step if the first fails.
  return run("openssl genpkey " + genpkey_arguments + " -out " + file(name + ".key") +
             " 2>/dev/null && openssl pkey -in " + file(name + ".key") + " -pubout -out " +
             file(name + ".pub") + " 2>/dev/null")
      .has_value();
}

}  // namespace kelvane::e2e
