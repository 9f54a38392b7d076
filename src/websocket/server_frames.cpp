/*
 * Maps a client frame's opcode to the server's action by opcode alone, without looking at FIN or
 * at earlier frames.
 */
#include "websocket/server_frames.hpp"

namespace kelvane::websocket {
FrameAction server_action(Opcode opcode) {
  switch (opcode) {
    case Opcode::Text:
    case Opcode::Binary:
      return FrameAction::Message;
    case Opcode::Ping:
      return FrameAction::Pong;
    case Opcode::Close:
      return FrameAction::Close;
    case Opcode::Continuation:
    case Opcode::Pong:
      return FrameAction::Discard;
  }
  return FrameAction::Discard;  // reserved opcodes
}

}  // namespace kelvane::websocket
