#pragma once

#include <cstdint>
#include <expected>
#include <string_view>

#include "cdr/errors.hpp"
#include "xtypes/type_identifier.hpp"
#include "xtypes/type_object.hpp"

namespace kelvane::xtypes {

// The equivalence hash of a type object: the first 14 bytes of the MD5 digest of its
// serialized form (XCDR2, little-endian, from offset 0).
[[nodiscard]] std::expected<EquivalenceHash, cdr::EncodeError> equivalence_hash(const TypeObject& object);

// The identifier that names the object by its hash, of the object's own equivalence kind.
[[nodiscard]] std::expected<TypeIdentifier, cdr::EncodeError> hashed_identifier(const TypeObject& object);

// The hash of a member name: the first 4 bytes of the MD5 digest of the name.
[[nodiscard]] NameHash name_hash(std::string_view name);

// The hash and kind of an EK_MINIMAL or EK_COMPLETE identifier, nothing for any other.
struct HashedId {
  std::uint8_t kind = EK_MINIMAL;
  EquivalenceHash hash;
  friend auto operator<=>(const HashedId&, const HashedId&) = default;
};
[[nodiscard]] std::optional<HashedId> hashed_id_of(const TypeIdentifier& id);
[[nodiscard]] TypeIdentifier identifier_of(const HashedId& id);

}  // namespace kelvane::xtypes
