#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>

#include "bridge/loop_connection.hpp"
#include "bridge/server_state.hpp"
#include "common/unique_fd.hpp"
#include "io/event_loop.hpp"

namespace kelvane::bridge {

// How long the server, once it stops, waits for open connections to send their Close
// frames and end before it closes the rest.
inline constexpr std::chrono::milliseconds kConnectionDrainTimeout{2000};

// A publishing client's frames arrive faster than one small read per system call can take
// them: a 64 KiB read takes dozens of 1 KiB publishes at once.
inline constexpr std::size_t kReadBufferSize = 65536;

// The part of the server one event loop runs: its share of the accepted connections.
// Every loop waits on the one listening socket (the kernel wakes one of them per new
// connection) and hands what it accepts to the loop with the fewest connections: the
// kernel tends to wake the same loop every time, which would then serve every client
// while the other loops idle. Loop thread only, after construction, except where said.
class LoopShard final : public io::IoHandler {
 public:
  LoopShard(std::shared_ptr<io::EventLoop> loop, std::shared_ptr<ServerState> state, int listener);
  LoopShard(const LoopShard&) = delete;
  LoopShard& operator=(const LoopShard&) = delete;
  ~LoopShard() override;

  // The server's shards, this one among them; set before any of them starts accepting.
  void share_with(std::vector<LoopShard*> shards) { shards_ = std::move(shards); }
  void start_accepting();
  // Stops accepting, says goodbye to every connection and stops the loop once they are
  // gone or kConnectionDrainTimeout has passed.
  void begin_shutdown();

  void on_ready(std::uint32_t events) override;  // the listener

  // Called by a connection that closed: its object is freed after the current event.
  void remove(ConnectionId id);

  [[nodiscard]] io::EventLoop& loop() { return *loop_; }
  [[nodiscard]] const std::shared_ptr<io::EventLoop>& loop_handle() const { return loop_; }
  [[nodiscard]] ServerState& state() { return *state_; }
  [[nodiscard]] bool stopping() const { return stopping_; }
  // One read buffer for every connection of the loop.
  [[nodiscard]] std::span<std::uint8_t> read_buffer() { return read_buffer_; }

 private:
  void accept_pending();
  // A connection id and a place under the connection limit, or nothing at the limit.
  // Called with the server's accepting lock held.
  [[nodiscard]] std::optional<ConnectionId> take_slot();
  [[nodiscard]] LoopShard& least_loaded();
  void admit(UniqueFd socket, ConnectionId id);
  void pause_accepting();
  void stop_when_drained();

  std::shared_ptr<io::EventLoop> loop_;
  std::shared_ptr<ServerState> state_;
  int listener_;  // owned by the server
  bool listening_ = false;
  bool stopping_ = false;
  std::unordered_map<ConnectionId, std::shared_ptr<LoopConnection>> connections_;
  std::vector<LoopShard*> shards_;
  // Connections handed to this loop and not yet closed: read and raised by the loop that
  // accepted them, lowered by this one.
  std::atomic<std::size_t> assigned_{0};
  std::array<std::uint8_t, kReadBufferSize> read_buffer_{};
};

}  // namespace kelvane::bridge
