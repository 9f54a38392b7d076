// Certificate and key files: PEM sections -> DER certificates and keys -> a server
// configuration built from them (certificates, key and client CAs parsed by the library);
// and JWT key files: PEM sections -> public keys.
#include "access/pem_files.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "access/crypto.hpp"
#include "access/tls_config.hpp"

namespace {

using namespace kelvane::access;

void consume(const TlsConfigError& error) {
  volatile std::size_t sink = error.to_string().size();
  (void)sink;
}

}  // namespace

// The first byte picks what the rest is: a certificate file, a key file, or a certificate
// file, a NUL and a key file, built into a configuration (with the certificates also as
// client CAs when the byte is odd).
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::span<const std::uint8_t> input(data + 1, size - 1);
  const std::string path = "fuzz.pem";
  switch (data[0] % 4) {
    case 0: {
      const auto certs = parse_certs(input, path);
      if (!certs) consume(certs.error());
      // The same text as a JWT key file: every public key it holds, parsed as the JWT mode does.
      const auto keys = parse_public_keys(input);
      if (!keys) break;
      for (const auto& der : *keys) {
        const auto key = JwtPublicKey::from_der(der);
        volatile std::size_t sink = key ? 1 : key.error().size();
        (void)sink;
      }
      break;
    }
    case 1: {
      const auto key = parse_private_key(input, path);
      if (!key) consume(key.error());
      break;
    }
    default: {
      std::size_t split = 0;
      while (split < input.size() && input[split] != 0) ++split;
      const auto certs = parse_certs(input.first(split), path);
      const auto key = parse_private_key(input.subspan(split < input.size() ? split + 1 : split), path);
      if (!certs || !key) break;
      const auto config = make_server_config(*certs, *key, data[0] % 2 == 1 ? &*certs : nullptr);
      if (!config) consume(config.error());
      break;
    }
  }
  return 0;
}
