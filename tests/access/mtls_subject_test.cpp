/*
 * Checks that mtls_subject_of names a client after the SHA-256 of its certificate DER. The fixture
 * PEM goes through parse_certs, and its single certificate must map to a fixed "mtls:" hex name
 * with no groups or attributes. Changing any byte must give a different name.
 */
#include "access/mtls_subject.hpp"

#include <gtest/gtest.h>

#include <string>

#include "access/pem_files.hpp"

namespace kelvane::access {
namespace {

// Made once with the openssl command line; its digest is what
// `openssl x509 -noout -fingerprint -sha256` printed for it.
constexpr const char* kFixtureCertificate =
    "-----BEGIN CERTIFICATE-----\n"
    "MIIBhjCCAS2gAwIBAgIUDfh8HbAChw2wISy2EX0W0dcLTokwCgYIKoZIzj0EAwIw\n"
    "GTEXMBUGA1UEAwwOZml4dHVyZSBjbGllbnQwHhcNMjYxMjEyMTQzNTQwWhcNMzYx\n"
    "MjA5MTQzNTQwWjAZMRcwFQYDVQQDDA5maXh0dXJlIGNsaWVudDBZMBMGByqGSM49\n"
    "AgEGCCqGSM49AwEHA0IABFrsODZPSizSZxNKsvuCAPJbiT7tfrM7KOANBU46IvrP\n"
    "IzpOTZuy47TPFdnXlMq7Pwo9EGX3gLzhtwK8vlj+xcijUzBRMB0GA1UdDgQWBBR7\n"
    "n2UMjqL6eUMa+WRUknpoZDrXBDAfBgNVHSMEGDAWgBR7n2UMjqL6eUMa+WRUknpo\n"
    "ZDrXBDAPBgNVHRMBAf8EBTADAQH/MAoGCCqGSM49BAMCA0cAMEQCIEJwmMl+UCMg\n"
    "DNafJu5v9l33s1GKNv1uR3rwZWh/zKKuAiAQcSRWQohA8lWKXw4yy+L2i+Rg1MK4\n"
    "2A+geiWjeNDfRg==\n"
    "-----END CERTIFICATE-----\n";

TEST(MtlsSubject, IsTheSha256OfTheCertificateDer) {
  const std::string pem = kFixtureCertificate;
  // parse_certs takes the PEM as raw bytes plus the label "fixture".
  const auto certs =
      parse_certs(std::span(reinterpret_cast<const std::uint8_t*>(pem.data()), pem.size()), "fixture");
  ASSERT_TRUE(certs);
  ASSERT_EQ(certs->size(), 1u);
  const auto subject = mtls_subject_of(certs->front());
  ASSERT_TRUE(subject);
  EXPECT_EQ(subject->name, "mtls:6865891c6fba4e7653d00c5176ba27e78518555f5afd27b1f24a69a018bc21c2");
  EXPECT_TRUE(subject->groups.empty());
  EXPECT_TRUE(subject->attributes.empty());

  // One changed byte is another subject.
  CertificateDer changed = certs->front();
  // Flips the lowest bit of the last DER byte. The name must change, so the digest covers the
  // certificate to its final byte.
  changed.back() ^= 1;
  EXPECT_NE(mtls_subject_of(changed)->name, subject->name);
}

}  // namespace
}  // namespace kelvane::access
