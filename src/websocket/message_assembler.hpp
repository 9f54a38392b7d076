#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include "websocket/frame.hpp"

namespace kelvane::websocket {

// Why a client's frame stream cannot go on (RFC 6455 sections 5.1 to 5.4 for a server
// that negotiated no extension).
enum class FrameFault {
  Unmasked,                  // a client frame without a masking key
  ReservedBits,              // RSV1-3 set, with no extension to give them a meaning
  ContinuationWithoutStart,  // a Continuation frame outside a fragmented message
  MessageInterrupted,        // a Text or Binary frame inside a fragmented message
  MessageTooBig,             // the message's fragments together exceed its limit
};

[[nodiscard]] std::string_view frame_fault_name(FrameFault fault);

// 1009 for a message over its limit, 1002 for every broken rule.
[[nodiscard]] constexpr std::uint16_t close_status_for(FrameFault fault) {
  return fault == FrameFault::MessageTooBig ? kCloseMessageTooBig : kCloseProtocolError;
}

// What one client frame amounts to.
struct ClientEvent {
  enum class Kind {
    None,     // a fragment kept for later, or a frame the server discards (Pong, reserved opcodes)
    Message,  // a whole Text or Binary message
    Ping,     // to be answered with a Pong carrying the payload
    Close,    // the client closes; the payload holds its status and reason
  };
  Kind kind = Kind::None;
  Opcode opcode = Opcode::Text;  // Message: Text or Binary
  std::vector<std::uint8_t> payload;
};

// Checks each decoded client frame and joins fragmented messages: a Text or Binary frame
// without FIN starts a message that Continuation frames extend up to the one with FIN,
// and control frames may come in between. No I/O; one per connection.
class MessageAssembler {
 public:
  explicit MessageAssembler(std::uint64_t max_message = kMaxMessageSize) : max_message_(max_message) {}

  // Payload bytes the next data frame may carry: the bound to decode it with, so that a
  // frame that cannot fit is refused before its payload is buffered.
  [[nodiscard]] std::uint64_t room() const { return max_message_ - assembled_.size(); }

  [[nodiscard]] std::expected<ClientEvent, FrameFault> take(Frame frame);

 private:
  std::expected<ClientEvent, FrameFault> take_data(Frame& frame);

  std::uint64_t max_message_;
  std::optional<Opcode> started_;        // the opcode of the fragmented message in progress
  std::vector<std::uint8_t> assembled_;  // its payload so far
};

}  // namespace kelvane::websocket
