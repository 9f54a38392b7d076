#include "bridge/notify_frame.hpp"

#include <cstdint>
#include <span>

#include "bridge/protocol.hpp"
#include "websocket/frame.hpp"

namespace kelvane::bridge {

namespace {

// Scratch text a loop thread keeps between renders.
constexpr std::size_t kMaxKeptScratch = std::size_t{64} << 10;

}  // namespace

const SharedBytes& NotifyFrame::frame() const {
  // After the first subscriber, a load and no lock.
  if (!rendered_.load(std::memory_order_acquire)) render();
  return frame_;
}

void NotifyFrame::render() const {
  const std::lock_guard lock(render_mutex_);
  if (rendered_.load(std::memory_order_relaxed)) return;
  // The text is scratch work of this thread: its capacity serves every later sample.
  thread_local std::string text;
  text.clear();
  append_notify(text, *topic_, payload_.span());
  frame_ = SharedBytes::copy_of(websocket::encode_server_frame(
      websocket::Opcode::Text, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())));
  rendered_.store(true, std::memory_order_release);
  // One huge sample must not pin its size on the thread for good.
  if (text.capacity() > kMaxKeptScratch) std::string().swap(text);
}

}  // namespace kelvane::bridge
