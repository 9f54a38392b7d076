/*
 * Derives XTypes hashes with OpenSSL's MD5. Equivalence hashes are taken from a type object's
 * little-endian serialized bytes, and name hashes from a member name's raw bytes. Both truncate
 * the 16-byte digest to the width of their hash type. hashed_id_of and identifier_of convert
 * between an EK_MINIMAL/EK_COMPLETE TypeIdentifier and the kind-plus-hash pair HashedId.
 */
#include "xtypes/type_hash.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <span>

namespace kelvane::xtypes {

namespace {

std::array<std::uint8_t, 16> md5(std::span<const std::uint8_t> bytes) {
  std::array<std::uint8_t, 16> digest{};
  unsigned int length = 0;
  // MD5 is in every OpenSSL provider set this daemon runs with; a failure would leave zeros.
  (void)EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_md5(), nullptr);
  return digest;
}

}  // namespace

std::expected<EquivalenceHash, cdr::EncodeError> equivalence_hash(const TypeObject& object) {
  // Serialization errors are passed through, and then no hash is computed.
  auto bytes = object.to_bytes_le();
  if (!bytes) return std::unexpected(bytes.error());
  const auto digest = md5(*bytes);
  EquivalenceHash hash;
  // Only the first hash.bytes.size() digest bytes are kept, 14 of the 16.
  std::copy_n(digest.begin(), hash.bytes.size(), hash.bytes.begin());
  return hash;
}

std::expected<TypeIdentifier, cdr::EncodeError> hashed_identifier(const TypeObject& object) {
  auto hash = equivalence_hash(object);
  if (!hash) return std::unexpected(hash.error());
  return identifier_of(HashedId{object.equivalence_kind(), *hash});
}

NameHash name_hash(std::string_view name) {
  // The name's bytes are hashed as they are, with no terminator and no case folding.
  const auto digest = md5(std::span(reinterpret_cast<const std::uint8_t*>(name.data()), name.size()));
  NameHash hash{};
  std::copy_n(digest.begin(), hash.size(), hash.begin());
  return hash;
}

std::optional<HashedId> hashed_id_of(const TypeIdentifier& id) {
  if (const auto* m = std::get_if<EquivalenceMinimal>(&id.value)) return HashedId{EK_MINIMAL, m->hash};
  if (const auto* c = std::get_if<EquivalenceComplete>(&id.value)) return HashedId{EK_COMPLETE, c->hash};
  // Every other identifier shape, such as primitives, strings, collections, SCC or opaque
  // identifiers, has no HashedId.
  return std::nullopt;
}

TypeIdentifier identifier_of(const HashedId& id) {
  // Any kind other than EK_COMPLETE yields a minimal identifier, including values that are neither
  // kind.
  if (id.kind == EK_COMPLETE) return TypeIdentifier{EquivalenceComplete{id.hash}};
  return TypeIdentifier{EquivalenceMinimal{id.hash}};
}

}  // namespace kelvane::xtypes
