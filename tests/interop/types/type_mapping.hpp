#pragma once

// Reads the type information and type mapping Cyclone DDS's idlc generates for a type:
// the mapping lists every type object of the type, minimal and complete, under its
// identifier (XCDR2: two lists of identifier and object, then the complete-to-minimal
// pairs).

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "xtypes/declared_type.hpp"
#include "xtypes/type_information.hpp"
#include "xtypes/type_object.hpp"

namespace kelvane::interop {

struct MappedType {
  xtypes::TypeIdentifier id;
  xtypes::TypeObject object;
  std::vector<std::uint8_t> bytes;  // the object as idlc serialized it
};

[[nodiscard]] std::expected<std::vector<MappedType>, std::string> decode_type_mapping(
    std::span<const std::uint8_t> mapping);

// The type the information announces, with its objects from the mapping.
[[nodiscard]] std::expected<xtypes::DeclaredType, std::string> declared_type(
    std::span<const std::uint8_t> information, std::span<const std::uint8_t> mapping);

// Bytes from hexadecimal text.
[[nodiscard]] std::vector<std::uint8_t> from_hex(std::string_view text);

}  // namespace kelvane::interop
