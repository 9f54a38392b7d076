/*
 * Builds and reads the fixed-layout values carried in discovery parameter lists, and wraps a whole
 * list in a PL_CDR payload. The builders always write little-endian through append_u32 or
 * append_locator. The readers take the byte order found in the payload header, so values from
 * big-endian peers go through the same code. decode_pl_cdr yields the list together with that byte
 * order, which callers then pass to read_u32, read_duration, read_locator and udpv4_locators.
 */
#include "builtin_data/record_values.hpp"

#include "builtin_data/value_codec.hpp"
#include "cdr/byte_order.hpp"

namespace kelvane::builtin_data::detail {

namespace {

// Second byte of the four-byte encapsulation header. On decoding the first byte must be 0, and the
// last two bytes are not examined.
constexpr std::uint8_t PL_CDR_BE_ID = 0x02;
constexpr std::uint8_t PL_CDR_LE_ID = 0x03;

}  // namespace

std::vector<std::uint8_t> u32_value(std::uint32_t value) {
  std::vector<std::uint8_t> out;
  append_u32(out, value, true);
  return out;
}

std::vector<std::uint8_t> guid_value(const rtps::Guid& guid) {
  auto bytes = guid.to_bytes();
  return {bytes.begin(), bytes.end()};
}

std::vector<std::uint8_t> duration_value(Duration duration) {
  std::vector<std::uint8_t> out;
  // Eight bytes: the seconds as a u32 cast from the signed field, then the fraction. read_duration
  // casts back, so a seconds value of -1 travels as FF FF FF FF and returns as -1.
  append_u32(out, static_cast<std::uint32_t>(duration.seconds), true);
  append_u32(out, duration.fraction, true);
  return out;
}

std::vector<std::uint8_t> kind_and_duration_value(std::uint32_t kind, Duration duration) {
  // Twelve bytes in all: the kind, then the seconds and the fraction of the duration.
  std::vector<std::uint8_t> out = u32_value(kind);
  auto d = duration_value(duration);
  out.insert(out.end(), d.begin(), d.end());
  return out;
}

std::vector<std::uint8_t> locator_value(const rtps::Locator& locator) {
  std::vector<std::uint8_t> out;
  rtps::append_locator(out, locator, true);
  return out;
}

std::vector<std::uint8_t> u32_array_value(std::span<const std::uint32_t> values) {
  std::vector<std::uint8_t> out;
  for (std::uint32_t v : values) append_u32(out, v, true);
  return out;
}

std::optional<std::uint32_t> read_u32(std::span<const std::uint8_t> value, bool little_endian,
                                      std::size_t offset) {
  // Example: an 8-byte value with offset 4 passes (8 >= 8), while offset 5 returns nothing.
  if (value.size() < offset + 4) return std::nullopt;
  return cdr::load_u32(value.data() + offset, little_endian);
}

std::optional<Duration> read_duration(std::span<const std::uint8_t> value, bool little_endian,
                                      std::size_t offset) {
  if (value.size() < offset + 8) return std::nullopt;
  return Duration{static_cast<std::int32_t>(cdr::load_u32(value.data() + offset, little_endian)),
                  cdr::load_u32(value.data() + offset + 4, little_endian)};
}

std::optional<rtps::Guid> read_guid(std::span<const std::uint8_t> value) {
  if (value.size() != 16) return std::nullopt;
  return rtps::Guid::from_bytes(value.first<16>());
}

std::optional<rtps::Locator> read_locator(std::span<const std::uint8_t> value, bool little_endian) {
  // The size must match the wire size exactly; being merely large enough is not accepted.
  if (value.size() != rtps::LOCATOR_WIRE_SIZE) return std::nullopt;
  auto locator = rtps::read_locator(value, 0, little_endian);
  if (!locator) return std::nullopt;
  return *locator;
}

std::vector<rtps::Locator> udpv4_locators(const ParameterList& list, std::uint16_t pid, bool little_endian,
                                          std::size_t max) {
  std::vector<rtps::Locator> out;
  for (const Parameter& parameter : list.parameters) {
    // This is checked before the id test, so a max of 0 returns an empty vector at once. Scanning
    // stops as soon as max locators are kept, and malformed or non-UDPv4 entries do not count
    // toward max.
    if (out.size() == max) break;
    if (parameter.pid != pid) continue;
    auto locator = read_locator(parameter.value, little_endian);
    if (locator && locator->kind == rtps::LOCATOR_KIND_UDPv4) out.push_back(*locator);
  }
  return out;
}

void push_locators(ParameterList& list, std::uint16_t pid, const std::vector<rtps::Locator>& locators) {
  for (const rtps::Locator& locator : locators) list.push(pid, locator_value(locator));
}

std::optional<std::span<const std::uint8_t>> first_value(const ParameterList& list, std::uint16_t pid) {
  const Parameter* p = list.find(pid);
  if (p == nullptr) return std::nullopt;
  // The span points into the parameter held by the list, so it is valid only while the list is
  // alive and unchanged.
  return std::span<const std::uint8_t>(p->value);
}

std::expected<DecodedPayload, rtps::WireFormatError> decode_pl_cdr(std::span<const std::uint8_t> payload) {
  if (payload.size() < 4) return std::unexpected(rtps::WireFormatError::UnexpectedEof{4, 0});
  if (payload[0] != 0 || (payload[1] != PL_CDR_LE_ID && payload[1] != PL_CDR_BE_ID)) {
    return std::unexpected(rtps::WireFormatError::UnsupportedEncapsulation{{payload[0], payload[1]}});
  }
  // Only the two accepted ids reach this point, so any id other than the little-endian one means
  // big-endian.
  const bool little_endian = payload[1] == PL_CDR_LE_ID;
  // The parameter list starts right after the four-byte header, and its own decoding errors are
  // passed on unchanged.
  auto list = ParameterList::from_bytes(payload.subspan(4), little_endian);
  if (!list) return std::unexpected(list.error());
  return DecodedPayload{std::move(*list), little_endian};
}

std::expected<std::vector<std::uint8_t>, rtps::WireFormatError> encode_pl_cdr_le(const ParameterList& list) {
  // Header for little-endian PL_CDR with zero options, matching the true passed to append_to
  // below.
  std::vector<std::uint8_t> out{0x00, PL_CDR_LE_ID, 0x00, 0x00};
  if (auto r = list.append_to(out, true); !r) return std::unexpected(r.error());
  return out;
}

}  // namespace kelvane::builtin_data::detail
