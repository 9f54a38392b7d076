/*
 * Builds the twelve-byte participant GUID prefix: two vendor-id bytes, a big-endian FNV-1a hash of
 * the host name, the low two bytes of the process id, and four random bytes. unique_guid_prefix
 * gathers these parts from the running process and passes them to guid_prefix_from.
 */
#include "dcps/guid_prefix.hpp"

#include <unistd.h>

#include <array>
#include <random>

namespace kelvane::dcps {

namespace {

// FNV-1a: a stable spread of the host name over four bytes.
std::uint32_t fnv1a32(std::string_view text) {
  std::uint32_t hash = 2166136261u;
  for (const char c : text) {
    hash ^= static_cast<std::uint8_t>(c);
    hash *= 16777619u;
  }
  return hash;
}

// Fills the span with the low bytes of value, most significant first; a two-byte span given
// 0x12345678 receives 0x56 then 0x78.
void put_be(std::span<std::uint8_t> out, std::uint32_t value) {
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<std::uint8_t>(value >> (8 * (out.size() - 1 - i)));
  }
}

}  // namespace

rtps::GuidPrefix guid_prefix_from(std::string_view host_name, std::uint32_t process_id,
                                  std::uint32_t random) {
  rtps::GuidPrefix prefix;
  auto bytes = std::span(prefix.bytes);
  bytes[0] = rtps::VENDORID_KELVANE.bytes[0];
  bytes[1] = rtps::VENDORID_KELVANE.bytes[1];
  put_be(bytes.subspan(2, 4), fnv1a32(host_name));
  put_be(bytes.subspan(6, 2), process_id & 0xFFFFu);
  put_be(bytes.subspan(8, 4), random);
  return prefix;
}

rtps::GuidPrefix unique_guid_prefix() {
  std::array<char, 256> host{};
  // One byte is held back from gethostname so the zeroed last element keeps a truncated name
  // terminated; on failure the name is empty.
  if (::gethostname(host.data(), host.size() - 1) != 0) host[0] = '\0';
  std::random_device entropy;
  return guid_prefix_from(host.data(), static_cast<std::uint32_t>(::getpid()), entropy());
}

}  // namespace kelvane::dcps
