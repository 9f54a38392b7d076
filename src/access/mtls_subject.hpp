#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "access/auth.hpp"
#include "access/tls_session.hpp"

namespace kelvane::access {

// The identity of a client certificate: "mtls:" + the 64 lower-case hex digits of the
// SHA-256 of its DER, no groups. Stable for one certificate; a renewed one is another.
// Absent only if the digest cannot be computed, so no two certificates share a subject.
[[nodiscard]] std::optional<AuthSubject> mtls_subject_of(std::span<const std::uint8_t> certificate_der);

// The subject of the end-entity certificate the client presented; absent without one.
[[nodiscard]] std::optional<AuthSubject> extract_mtls_subject(const TlsSession& session);

}  // namespace kelvane::access
