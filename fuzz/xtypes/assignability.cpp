// Assignability over hostile registries: the input is a list of minimal type objects,
// filed so that every hash refers to one of them (its first byte picks which), which
// makes cycles of every shape. Every check between them ends with an answer.
#include "xtypes/assignability.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace xt = kelvane::xtypes;

namespace {

constexpr std::size_t kMaxObjects = 8;

xt::TypeIdentifier id_of(std::size_t index) {
  xt::EquivalenceHash hash;
  hash.bytes.fill(static_cast<std::uint8_t>(index));
  return xt::TypeIdentifier{xt::EquivalenceMinimal{hash}};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kelvane::cdr::BufferReader reader(std::span<const std::uint8_t>(data, size), true);
  std::vector<xt::MinimalTypeObject> objects;
  while (objects.size() < kMaxObjects) {
    auto object = xt::MinimalTypeObject::decode_from(reader);
    if (!object) break;
    objects.push_back(std::move(*object));
  }
  if (objects.empty()) return 0;
  const xt::MinimalTypes types = [&](const xt::EquivalenceHash& hash) {
    return &objects[hash.bytes[0] % objects.size()];
  };
  for (const bool ignore_names : {false, true}) {
    xt::AssignabilityOptions options;
    options.ignore_member_names = ignore_names;
    for (std::size_t w = 0; w < objects.size(); ++w) {
      for (std::size_t r = 0; r < objects.size(); ++r) {
        const auto result = xt::is_assignable(id_of(w), id_of(r), types, options);
        if (result.verdict == xt::Assignability::Verdict::Unresolved)
          __builtin_trap();  // every hash resolves
        if (w == r && !result.assignable()) __builtin_trap();
      }
    }
  }
  return 0;
}
