// Type objects: any input decodes or fails cleanly; what decodes encodes to a canonical
// form that decodes to the same object and encodes to the same bytes again.
#include "xtypes/type_object.hpp"

#include <cstddef>
#include <cstdint>
#include <span>

#include "xtypes/type_hash.hpp"

using kelvane::xtypes::TypeObject;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  for (bool little_endian : {true, false}) {
    kelvane::cdr::BufferReader reader(std::span<const std::uint8_t>(data, size), little_endian);
    auto object = TypeObject::decode_from(reader);
    if (!object) continue;
    const TypeObject copy = *object;
    if (!(copy == *object)) __builtin_trap();
    kelvane::cdr::BufferWriter writer(little_endian);
    if (!object->encode_into(writer)) continue;  // e.g. a component identifier the encoder refuses
    const auto bytes = writer.take();
    kelvane::cdr::BufferReader again_reader(bytes, little_endian);
    auto again = TypeObject::decode_from(again_reader);
    if (!again || !(*again == *object) || again_reader.remaining() != 0) __builtin_trap();
    kelvane::cdr::BufferWriter again_writer(little_endian);
    if (!again->encode_into(again_writer) || again_writer.take() != bytes) __builtin_trap();
    if (!kelvane::xtypes::equivalence_hash(*object)) __builtin_trap();
  }
  return 0;
}
