/*
 * Assembles outgoing RTPS datagrams under an MTU. MessageBuilder grows one buffer: the constructor
 * writes the 20-byte header and an optional INFO_DST, then each submessage goes through
 * begin_submessage (a 4-byte header with zeroed flags and length), the body bytes, and
 * end_submessage (zero padding to a multiple of 4, then flags and octetsToNextHeader).
 * DatagramPacker holds one builder and, when a submessage does not fit, finishes it and opens a
 * fresh builder with the same prefix, vendor, targets and destination, queuing finished datagrams.
 * single_submessage_datagram and encode_data_datagram are one-shot paths, the latter without any
 * MTU limit.
 */
#include "rtps/message_builder.hpp"

#include "cdr/byte_order.hpp"
#include "common/log.hpp"
#include "rtps/info_submessages.hpp"
#include "rtps/submessage_ids.hpp"

namespace kelvane::rtps {
namespace {

constexpr std::size_t kMinMtu = RTPS_HEADER_SIZE;

// Appends the zero padding after a body that ends at out.size(), starting at body_at.
void pad_body(std::vector<std::uint8_t>& out, std::size_t body_at) {
  // Example: body_at 24 with the buffer at 29 is a 5-byte body, padded to 8, so the buffer grows
  // to 32 with three zero bytes.
  out.resize(body_at + padded_body_size(out.size() - body_at), 0);
}

// Fills in the flag byte and octetsToNextHeader (in the order the E flag gives) of the
// submessage whose header starts at header_at and whose padded body ends the buffer.
void write_submessage_header_fields(std::vector<std::uint8_t>& out, std::size_t header_at,
                                    std::uint8_t flags) {
  out[header_at + 1] = flags;
  // Measured after padding, so the length includes the pad bytes; the u16 cast relies on callers
  // keeping the padded body at or below 0xFFFF.
  const auto length = static_cast<std::uint16_t>(out.size() - header_at - SUBMESSAGE_HEADER_SIZE);
  // The length is stored in the byte order the E bit in flags announces, so a reader decodes it
  // the same way as the body.
  cdr::store_u16(out.data() + header_at + 2, length, (flags & FLAG_E) != 0);
}

std::string_view too_large_text(std::uint8_t id) {
  switch (id) {
    case SUBMESSAGE_DATA:
      return "DATA body exceeds u16::MAX";
    case SUBMESSAGE_HEARTBEAT:
      return "HEARTBEAT body exceeds u16::MAX";
    case SUBMESSAGE_GAP:
      return "GAP body exceeds u16::MAX";
    default:
      return "submessage body exceeds u16::MAX";
  }
}

}  // namespace

MessageBuilder::MessageBuilder(const GuidPrefix& prefix, VendorId vendor_id, std::size_t mtu,
                               std::shared_ptr<const LocatorList> targets,
                               const std::optional<GuidPrefix>& destination)
    : targets_(std::move(targets)), mtu_(mtu) {
  if (mtu < kMinMtu) {
    panic("MTU must accommodate at least the 20-byte RTPS header");
  }
  buffer_.reserve(mtu);
  MessageHeader{PROTOCOLVERSION_2_5, vendor_id, prefix}.append_to(buffer_);
  if (destination) {
    // 20 header bytes plus a 4-byte submessage header plus the 12-byte prefix, so at least 36.
    if (mtu < kMinMtu + SUBMESSAGE_HEADER_SIZE + GuidPrefix{}.bytes.size()) {
      panic("MTU must accommodate the RTPS header and an INFO_DST");
    }
    const std::size_t header_at = begin_submessage(SUBMESSAGE_INFO_DST);
    // The INFO_DST body is written little-endian; end_submessage counts it, so the count is reset
    // next so that finish still returns nothing when no other submessage follows.
    end_submessage(header_at, InfoDestination{*destination}.write_body_into(buffer_, true));
    submessage_count_ = 0;
  }
}

bool MessageBuilder::fits(std::size_t body_length) const {
  const std::size_t padded = padded_body_size(body_length);
  // Both limits use the padded size: with mtu 1500 and 1480 bytes written, a 13-byte body pads to
  // 16 and fits exactly, a 17-byte body pads to 20 and does not.
  return padded <= MAX_SUBMESSAGE_BODY && buffer_.size() + SUBMESSAGE_HEADER_SIZE + padded <= mtu_;
}

std::size_t MessageBuilder::begin_submessage(std::uint8_t id) {
  const std::size_t header_at = buffer_.size();
  // Flag and length bytes are placeholders until end_submessage fills them.
  buffer_.insert(buffer_.end(), {id, 0, 0, 0});
  return header_at;
}

void MessageBuilder::end_submessage(std::size_t header_at, std::uint8_t flags) {
  const std::size_t body_at = header_at + SUBMESSAGE_HEADER_SIZE;
  pad_body(buffer_, body_at);
  write_submessage_header_fields(buffer_, header_at, flags);
  ++submessage_count_;
}

bool MessageBuilder::append(std::uint8_t id, std::uint8_t flags, std::span<const std::uint8_t> body) {
  if (!fits(body.size())) return false;
  const std::size_t header_at = begin_submessage(id);
  buffer_.insert(buffer_.end(), body.begin(), body.end());
  // Bodies handed in as bytes are little-endian.
  end_submessage(header_at, static_cast<std::uint8_t>(flags | FLAG_E));
  return true;
}

std::optional<OutboundDatagram> MessageBuilder::finish() && {
  // The buffer and targets are moved out, which is why finish needs an rvalue builder.
  if (submessage_count_ == 0) return std::nullopt;
  return OutboundDatagram{std::move(buffer_), std::move(targets_)};
}

DatagramPacker::DatagramPacker(const GuidPrefix& prefix, VendorId vendor_id, std::size_t mtu,
                               std::shared_ptr<const LocatorList> targets,
                               const std::optional<GuidPrefix>& destination)
    : prefix_(prefix),
      vendor_id_(vendor_id),
      mtu_(mtu),
      targets_(std::move(targets)),
      destination_(destination),
      current_(prefix_, vendor_id_, mtu_, targets_, destination_) {}

std::expected<void, WireFormatError> DatagramPacker::check_size(std::uint8_t id, std::size_t body) const {
  // Checked before any append so an oversized body fails with its per-kind text and leaves the
  // current datagram open.
  if (padded_body_size(body) > MAX_SUBMESSAGE_BODY)
    return std::unexpected(WireFormatError::ValueOutOfRange{too_large_text(id)});
  return {};
}

void DatagramPacker::start_fresh_datagram() {
  // A builder with no submessages is dropped instead of queued; the spent builder is then replaced
  // by assignment.
  if (auto datagram = std::move(current_).finish()) done_.push_back(std::move(*datagram));
  current_ = MessageBuilder(prefix_, vendor_id_, mtu_, targets_, destination_);
}

std::expected<void, WireFormatError> DatagramPacker::append(std::uint8_t id, std::uint8_t flags,
                                                            std::span<const std::uint8_t> body) {
  if (auto ok = check_size(id, body.size()); !ok) return ok;
  if (current_.append(id, flags, body)) return {};
  // A second failure means the body exceeds even an empty datagram's room after the header and any
  // INFO_DST.
  start_fresh_datagram();
  if (current_.append(id, flags, body)) return {};
  return std::unexpected(WireFormatError::ValueOutOfRange{"submessage does not fit into fresh datagram"});
}

std::vector<OutboundDatagram> DatagramPacker::finish() && {
  // Datagrams come out in the order they were filled; an empty last builder adds nothing.
  if (auto datagram = std::move(current_).finish()) done_.push_back(std::move(*datagram));
  return std::move(done_);
}

std::expected<OutboundDatagram, WireFormatError> single_submessage_datagram(
    const GuidPrefix& prefix, VendorId vendor_id, std::size_t mtu, std::shared_ptr<const LocatorList> targets,
    const std::optional<GuidPrefix>& destination, std::uint8_t id, std::uint8_t flags,
    std::span<const std::uint8_t> body, std::string_view does_not_fit) {
  MessageBuilder builder(prefix, vendor_id, mtu, std::move(targets), destination);
  // False covers both an oversized body and an mtu too small for it, so one error text serves
  // both.
  if (!builder.append(id, flags, body))
    return std::unexpected(WireFormatError::ValueOutOfRange{does_not_fit});
  auto datagram = std::move(builder).finish();
  if (!datagram) return std::unexpected(WireFormatError::ValueOutOfRange{kFinishReturnedNothingText});
  return std::move(*datagram);
}

std::expected<std::vector<std::uint8_t>, WireFormatError> encode_data_datagram(
    const MessageHeader& header, std::span<const DataSubmessage> submessages) {
  // The total only sizes the reservation; there is no MTU check on this path.
  std::size_t total = RTPS_HEADER_SIZE;
  for (const auto& data : submessages) total += SUBMESSAGE_HEADER_SIZE + padded_body_size(data.body_size());
  std::vector<std::uint8_t> out;
  out.reserve(total);
  header.append_to(out);
  for (const auto& data : submessages) {
    // This check runs inside the loop, so a failure after earlier submessages discards everything
    // already written to out.
    if (padded_body_size(data.body_size()) > MAX_SUBMESSAGE_BODY) {
      return std::unexpected(WireFormatError::ValueOutOfRange{"DATA submessage body exceeds u16::MAX"});
    }
    const std::size_t header_at = out.size();
    out.insert(out.end(), {SUBMESSAGE_DATA, 0, 0, 0});
    // The flags returned by the record decide the byte order of the length field written below.
    const std::uint8_t flags = data.write_body_into(out, true);
    pad_body(out, header_at + SUBMESSAGE_HEADER_SIZE);
    write_submessage_header_fields(out, header_at, flags);
  }
  return out;
}

}  // namespace kelvane::rtps
