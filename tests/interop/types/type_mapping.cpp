/*
 * Decodes an XCDR2 type mapping into identifier and object pairs, keeping each object's bytes
 * exactly as they appear in the input. declared_type decodes the type information first and then
 * the mapping. It sorts the mapped objects into the announced minimal and complete type, and
 * everything else becomes a dependency. from_hex turns printed hexadecimal into bytes.
 */
#include "type_mapping.hpp"

namespace kelvane::interop {

std::expected<std::vector<MappedType>, std::string> decode_type_mapping(
    std::span<const std::uint8_t> mapping) {
  const auto failed = [](const cdr::DecodeError& e) {
    return std::unexpected("type mapping: " + cdr::to_string(e));
  };
  std::vector<MappedType> out;
  cdr::BufferReader reader(mapping, true);
  // Only the two identifier and object lists are read. Any bytes after them are left undecoded.
  for (int form = 0; form < 2; ++form) {
    auto length = reader.read_u32();  // the list's DHEADER
    auto count = reader.read_u32();
    // Whichever of the two reads failed supplies the error.
    if (!length || !count) return failed(length ? count.error() : length.error());
    for (std::uint32_t i = 0; i < *count; ++i) {
      auto id = xtypes::TypeIdentifier::decode_with_depth(reader, 0);
      if (!id) return failed(id.error());
      // A position of 13 rounds up to 16, so the kept bytes start at the object's DHEADER and run
      // to where decoding stopped.
      const std::size_t start = (reader.position() + 3) / 4 * 4;  // the object's DHEADER is aligned to 4
      auto object = xtypes::TypeObject::decode_from(reader);
      if (!object) return failed(object.error());
      out.push_back({std::move(*id),
                     std::move(*object),
                     {mapping.begin() + static_cast<std::ptrdiff_t>(start),
                      mapping.begin() + static_cast<std::ptrdiff_t>(reader.position())}});
    }
  }
  return out;
}

std::expected<xtypes::DeclaredType, std::string> declared_type(std::span<const std::uint8_t> information,
                                                               std::span<const std::uint8_t> mapping) {
  auto info = xtypes::TypeInformation::from_bytes(information);
  if (!info) return std::unexpected("type information: " + cdr::to_string(info.error()));
  auto mapped = decode_type_mapping(mapping);
  if (!mapped) return std::unexpected(mapped.error());
  xtypes::DeclaredType type;
  bool has_minimal = false;
  bool has_complete = false;
  for (auto& entry : *mapped) {
    // An entry matching neither announced identifier is kept as a dependency, in mapping order.
    if (entry.id == info->minimal.typeid_with_size.type_id) {
      type.minimal = std::move(entry.object);
      has_minimal = true;
    } else if (entry.id == info->complete.typeid_with_size.type_id) {
      type.complete = std::move(entry.object);
      has_complete = true;
    } else {
      type.dependencies.push_back(std::move(entry.object));
    }
  }
  // Both forms of the announced type must be present, or no type is returned.
  if (!has_minimal || !has_complete) return std::unexpected("type mapping lacks the announced type");
  return type;
}

std::vector<std::uint8_t> from_hex(std::string_view text) {
  // OR-ing with 0x20 lowercases letters, so 'B' and 'b' both give 11. Characters that are not hex
  // digits are not rejected.
  const auto nibble = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  std::vector<std::uint8_t> out;
  // An odd final character is dropped, so "abc" yields the single byte 0xab.
  for (std::size_t i = 0; i + 1 < text.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(nibble(text[i]) << 4 | nibble(text[i + 1])));
  return out;
}

}  // namespace kelvane::interop
