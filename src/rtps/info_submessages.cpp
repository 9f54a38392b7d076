/*
 * Decodes the bodies of the INFO_TS, INFO_SRC, INFO_DST and INFO_REPLY submessages from a span
 * that starts after the submessage header, and encodes the INFO_DST body. Multi-byte fields are
 * read in the byte order selected by the E bit of flags, while GUID prefixes and single-byte
 * fields are copied raw. Each reader fails with UnexpectedEof when the body is shorter than its
 * fixed layout and ignores any bytes past it. INFO_REPLY reads one or two locator lists back to
 * back, threading a shared offset through read_locator_list.
 */
#include "rtps/info_submessages.hpp"

#include <cstring>

#include "cdr/byte_order.hpp"

namespace kelvane::rtps {
namespace {

// Fixed body sizes: seconds plus fraction (4+4), u32 plus version, vendor and prefix (4+2+2+12),
// and a bare 12-byte prefix.
constexpr std::size_t kInfoTsBody = 8;
constexpr std::size_t kInfoSrcBody = 20;
constexpr std::size_t kInfoDstBody = 12;

}  // namespace

std::expected<InfoTimestamp, WireFormatError> InfoTimestamp::read_body(std::span<const std::uint8_t> body,
                                                                       std::uint8_t flags) {
  // The body is not read under the invalidate flag, so even an empty body yields a timestamp whose
  // time is empty.
  if ((flags & INFO_TS_FLAG_INVALIDATE) != 0) return InfoTimestamp{};
  if (body.size() < kInfoTsBody) return std::unexpected(WireFormatError::UnexpectedEof{kInfoTsBody, 0});
  const bool little = (flags & FLAG_E) != 0;
  // Seconds are loaded as u32 and reinterpreted as signed, so wire bytes decoding to 0xFFFFFFFF
  // give -1.
  return InfoTimestamp{RtpsTime{static_cast<std::int32_t>(cdr::load_u32(body.data(), little)),
                                cdr::load_u32(body.data() + 4, little)}};
}

std::expected<InfoSource, WireFormatError> InfoSource::read_body(std::span<const std::uint8_t> body,
                                                                 std::uint8_t flags) {
  if (body.size() < kInfoSrcBody) return std::unexpected(WireFormatError::UnexpectedEof{kInfoSrcBody, 0});
  const bool little = (flags & FLAG_E) != 0;
  InfoSource info;
  // Only this u32 follows the E flag; bytes 4 to 7 are single bytes and bytes 8 to 19 are the
  // prefix, copied as is.
  info.unused = cdr::load_u32(body.data(), little);
  info.protocol_version = ProtocolVersion{body[4], body[5]};
  info.vendor_id = VendorId{{body[6], body[7]}};
  std::memcpy(info.guid_prefix.bytes.data(), body.data() + 8, 12);
  return info;
}

std::expected<InfoDestination, WireFormatError> InfoDestination::read_body(
    std::span<const std::uint8_t> body) {
  // No flags parameter: the whole body is the prefix, which takes no byte-order conversion.
  if (body.size() < kInfoDstBody) return std::unexpected(WireFormatError::UnexpectedEof{kInfoDstBody, 0});
  InfoDestination info;
  std::memcpy(info.guid_prefix.bytes.data(), body.data(), kInfoDstBody);
  return info;
}

std::expected<std::vector<Locator>, WireFormatError> InfoReplySubmessage::read_locator_list(
    std::span<const std::uint8_t> body, std::size_t& offset, bool little_endian) {
  // Offset is checked before subtracting so that an offset past the end cannot wrap the
  // subtraction.
  if (offset > body.size() || body.size() - offset < 4) {
    return std::unexpected(WireFormatError::UnexpectedEof{4, offset});
  }
  // Held as u64 so count * 24 cannot wrap for any u32 count; this bound also caps the reserve
  // below at the body size.
  const std::uint64_t count = cdr::load_u32(body.data() + offset, little_endian);
  std::size_t at = offset + 4;
  // Example: a 52-byte body at offset 0 leaves 48 bytes after the count, room for two locators; a
  // count of 3 needs 72 and is rejected.
  if (count * LOCATOR_WIRE_SIZE > body.size() - at) {
    return std::unexpected(WireFormatError::ValueOutOfRange{"InfoReply.locatorList length exceeds body"});
  }
  std::vector<Locator> locators;
  locators.reserve(static_cast<std::size_t>(count));
  for (std::uint64_t i = 0; i < count; ++i) {
    auto locator = read_locator(body, at, little_endian);
    // A locator of an unaccepted kind still fails here; offset is left untouched on every failure.
    if (!locator) return std::unexpected(locator.error());
    locators.push_back(*locator);
    at += LOCATOR_WIRE_SIZE;
  }
  offset = at;
  return locators;
}

std::expected<InfoReplySubmessage, WireFormatError> InfoReplySubmessage::read_body(
    std::span<const std::uint8_t> body, std::uint8_t flags) {
  const bool little = (flags & FLAG_E) != 0;
  std::size_t offset = 0;
  InfoReplySubmessage reply;
  // The unicast list is always present; a multicast list is read only under flag 0x02 and starts
  // where the unicast list ended, otherwise multicast_locators stays empty rather than an empty
  // vector.
  auto unicast = read_locator_list(body, offset, little);
  if (!unicast) return std::unexpected(unicast.error());
  reply.unicast_locators = std::move(*unicast);
  if ((flags & INFO_REPLY_FLAG_MULTICAST) != 0) {
    auto multicast = read_locator_list(body, offset, little);
    if (!multicast) return std::unexpected(multicast.error());
    reply.multicast_locators = std::move(*multicast);
  }
  return reply;
}

std::uint8_t InfoDestination::write_body_into(std::vector<std::uint8_t>& out, bool little_endian) const {
  out.insert(out.end(), guid_prefix.bytes.begin(), guid_prefix.bytes.end());
  // The E flag is reported only for the header; the prefix bytes are the same in either order.
  return little_endian ? FLAG_E : 0;
}

SubmessageBody InfoDestination::write_body(bool little_endian) const {
  SubmessageBody body;
  body.flags = write_body_into(body.bytes, little_endian);
  return body;
}

}  // namespace kelvane::rtps
