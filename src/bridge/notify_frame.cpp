#include "bridge/notify_frame.hpp"

#include <string>
#include <vector>

#include "bridge/protocol.hpp"
#include "websocket/frame.hpp"

namespace kelvane::bridge {

const SharedBytes& NotifyFrame::get(std::string_view topic, const SharedBytes& payload) {
  std::call_once(rendered_, [&] {
    const std::string text = render_notify(topic, payload.span());
    const std::vector<std::uint8_t> frame = websocket::encode_server_frame(
        websocket::Opcode::Text, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    frame_ = SharedBytes::copy_of(frame);
  });
  return frame_;
}

}  // namespace kelvane::bridge
