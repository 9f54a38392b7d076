#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "websocket/frame.hpp"

namespace kelvane::websocket {

// What the server does with a decoded client frame.
enum class FrameAction {
  Message,  // Text or Binary: one complete client message, whatever FIN says
  Pong,     // Ping: answer at once with a Pong carrying the same payload
  Close,    // Close: end the connection without sending a Close back
  Discard,  // Continuation, Pong and reserved opcodes
};

[[nodiscard]] FrameAction server_action(Opcode opcode);

}  // namespace kelvane::websocket
