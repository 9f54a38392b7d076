#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "cdr/buffer.hpp"
#include "xtypes/type_identifier.hpp"

namespace kelvane::xtypes {

// A type with the types it depends on (appendable): dependent_typeid_count is how many
// there are in all, the list may hold fewer.
struct TypeIdentifierWithDependencies {
  TypeIdentifierWithSize typeid_with_size;
  std::int32_t dependent_typeid_count = 0;
  std::vector<TypeIdentifierWithSize> dependent_typeids;

  friend bool operator==(const TypeIdentifierWithDependencies&,
                         const TypeIdentifierWithDependencies&) = default;
};

// What endpoint announcements say of their type (mutable: members 0x1001 and 0x1002).
struct TypeInformation {
  TypeIdentifierWithDependencies minimal;
  TypeIdentifierWithDependencies complete;

  // XCDR2 little-endian from offset 0, as the announcement parameter carries it.
  [[nodiscard]] std::expected<std::vector<std::uint8_t>, cdr::EncodeError> to_bytes_le() const;
  // Both members are required; unknown members are skipped unless they must be understood.
  [[nodiscard]] static std::expected<TypeInformation, cdr::DecodeError> decode_from(
      cdr::BufferReader& reader);
  [[nodiscard]] static std::expected<TypeInformation, cdr::DecodeError> from_bytes(
      std::span<const std::uint8_t> bytes, bool little_endian = true);

  friend bool operator==(const TypeInformation&, const TypeInformation&) = default;
};

inline constexpr std::uint32_t TYPE_INFORMATION_MINIMAL_ID = 0x1001;
inline constexpr std::uint32_t TYPE_INFORMATION_COMPLETE_ID = 0x1002;

}  // namespace kelvane::xtypes
