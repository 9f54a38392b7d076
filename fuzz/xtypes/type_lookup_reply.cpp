// Type-lookup replies: decode or fail cleanly; what decodes round-trips, and a client that
// asked for every type in it files only those that hash to their identifiers.
#include <cstddef>
#include <cstdint>
#include <span>

#include "discovery/type_lookup_client.hpp"
#include "xtypes/type_hash.hpp"
#include "xtypes/type_lookup_messages.hpp"

namespace xt = kelvane::xtypes;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto reply = xt::decode_reply(std::span<const std::uint8_t>(data, size));
  if (!reply) return 0;
  if (auto bytes = xt::encode_reply(*reply)) {
    auto again = xt::decode_reply(*bytes);
    if (!again || !(*again == *reply)) __builtin_trap();
  }
  auto* types = std::get_if<xt::GetTypesReply>(&reply->result);
  if (types == nullptr) return 0;
  xt::TypeRegistry registry;
  kelvane::discovery::TypeLookupClient client;
  const kelvane::rtps::GuidPrefix peer{};
  std::vector<xt::TypeIdentifier> asked;
  for (const auto& pair : types->types) asked.push_back(pair.type_identifier);
  client.want(peer, asked, std::chrono::nanoseconds{0}, registry);
  const auto copy = *types;
  client.handle_reply(peer, std::move(*types), std::chrono::nanoseconds{0}, registry);
  for (const auto& pair : copy.types) {
    const auto* filed = registry.find(pair.type_identifier);
    if (filed != nullptr && xt::hashed_identifier(*filed) != pair.type_identifier) __builtin_trap();
  }
  return 0;
}
