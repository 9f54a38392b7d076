/*
 * Checks decoded client frames and turns each into an event. take rejects unmasked frames and
 * frames with reserved bits set, passes Ping and Close payloads straight through, and drops Pong.
 * Data frames go to take_data, which keeps started_ and assembled_ between calls until a FIN frame
 * completes the message. After a fault, the partial message stays buffered as it was.
 */
#include "websocket/message_assembler.hpp"

#include <utility>

namespace kelvane::websocket {

std::string_view frame_fault_name(FrameFault fault) {
  switch (fault) {
    case FrameFault::Unmasked:
      return "Unmasked";
    case FrameFault::ReservedBits:
      return "ReservedBits";
    case FrameFault::ContinuationWithoutStart:
      return "ContinuationWithoutStart";
    case FrameFault::MessageInterrupted:
      return "MessageInterrupted";
    case FrameFault::MessageTooBig:
      return "MessageTooBig";
  }
  // Reached only for a value outside the enumerators, such as one cast from an integer.
  return "Unknown";
}

// The mask is checked before the reserved bits, so an unmasked frame that also has RSV1 set
// reports Unmasked.
std::expected<ClientEvent, FrameFault> MessageAssembler::take(Frame frame) {
  if (!frame.mask) return std::unexpected(FrameFault::Unmasked);
  if (frame.rsv1 || frame.rsv2 || frame.rsv3) return std::unexpected(FrameFault::ReservedBits);
  switch (frame.opcode) {
    case Opcode::Text:
    case Opcode::Binary:
    case Opcode::Continuation:
      return take_data(frame);
    case Opcode::Ping:
      return ClientEvent{ClientEvent::Kind::Ping, frame.opcode, std::move(frame.payload)};
    case Opcode::Close:
      return ClientEvent{ClientEvent::Kind::Close, frame.opcode, std::move(frame.payload)};
    case Opcode::Pong:
      break;
  }
  return ClientEvent{};  // Pong and reserved opcodes are discarded
}

std::expected<ClientEvent, FrameFault> MessageAssembler::take_data(Frame& frame) {
  const bool continuation = frame.opcode == Opcode::Continuation;
  // A Continuation needs a message in progress, and a new Text or Binary frame is refused while
  // one is open.
  if (continuation && !started_) return std::unexpected(FrameFault::ContinuationWithoutStart);
  if (!continuation && started_) return std::unexpected(FrameFault::MessageInterrupted);
  // The check uses the room left after the bytes already joined: with a limit of 100 and 60
  // assembled, a 41-byte fragment is refused and a 40-byte one fits.
  if (frame.payload.size() > room()) return std::unexpected(FrameFault::MessageTooBig);

  if (!continuation && frame.fin) {
    // A whole message in one frame, the common case: its payload is handed on as it is.
    return ClientEvent{ClientEvent::Kind::Message, frame.opcode, std::move(frame.payload)};
  }
  // Only the first fragment records the opcode, so the finished message takes the opcode of its
  // first frame.
  if (!continuation) started_ = frame.opcode;
  assembled_.insert(assembled_.end(), frame.payload.begin(), frame.payload.end());
  if (!frame.fin) return ClientEvent{};
  // The exchange moves the bytes out and leaves assembled_ empty for the next message.
  ClientEvent message{ClientEvent::Kind::Message, *started_, std::exchange(assembled_, {})};
  started_.reset();
  return message;
}

}  // namespace kelvane::websocket
