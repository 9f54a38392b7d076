// Type-lookup requests: decode or fail cleanly; what decodes round-trips, and is answered
// from a registry within the bound its size sets.
#include <cstddef>
#include <cstdint>
#include <span>

#include "discovery/type_lookup_server.hpp"
#include "xtypes/type_lookup_messages.hpp"

namespace xt = kelvane::xtypes;

namespace {

// A few types to answer from: aliases of strings of different bounds.
const xt::TypeRegistry& registry() {
  static const xt::TypeRegistry types = [] {
    xt::TypeRegistry r;
    for (std::uint32_t bound = 0; bound < 8; ++bound) {
      (void)r.add(xt::TypeObject{
          xt::MinimalTypeObject{xt::MinimalAliasType{0, {0, xt::TypeIdentifier{xt::String8Large{bound}}}}}});
    }
    return r;
  }();
  return types;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> payload(data, size);
  auto request = xt::decode_request(payload);
  if (!request) return 0;
  if (auto bytes = xt::encode_request(*request)) {
    auto again = xt::decode_request(*bytes);
    if (!again || !(*again == *request)) __builtin_trap();
  }
  const auto reply = xt::encode_reply(kelvane::discovery::answer(*request, size, registry()));
  if (reply && reply->size() > 64 + size * kelvane::discovery::REPLY_BYTES_PER_REQUEST_BYTE) __builtin_trap();
  return 0;
}
