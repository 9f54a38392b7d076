/*
 * Names a client by the SHA-256 hex of its certificate's DER, so the identity is the certificate's
 * fingerprint, not any name inside it.
 */
#include "access/mtls_subject.hpp"

#include "access/crypto.hpp"
#include "common/encoding.hpp"

namespace kelvane::access {

std::optional<AuthSubject> mtls_subject_of(std::span<const std::uint8_t> certificate_der) {
  const auto digest = sha256(certificate_der);
  if (!digest) return std::nullopt;
  return AuthSubject::named("mtls:" + to_hex(*digest));
}

std::optional<AuthSubject> extract_mtls_subject(const TlsSession& session) {
  const auto certificates = session.peer_certificates();
  // Only the first peer certificate is used.
  if (certificates.empty()) return std::nullopt;
  return mtls_subject_of(certificates.front());
}

}  // namespace kelvane::access
