#pragma once

#include <memory>
#include <optional>

#include "bridge/client_session.hpp"
#include "bridge/outbound_queue.hpp"
#include "bridge/tls_stream.hpp"
#include "io/byte_stream.hpp"
#include "io/event_loop.hpp"
#include "io/outbound_buffer.hpp"

namespace kelvane::bridge {

class LoopShard;

// Bytes a connection may have waiting to be written before it stops taking samples
// from its queue (the queue's bound then applies) and stops reading client input (so a
// client that sends without reading its answers cannot grow them).
inline constexpr std::size_t kOutboundHighWater = std::size_t{256} << 10;

// One client connection on its event loop: the stream's readiness, its buffers and
// deadlines (upgrade, send stall), the outbound queue, and the ClientSession that
// speaks the protocol. Loop thread only, except for the queue's wake-up.
class LoopConnection final : public io::IoHandler, public std::enable_shared_from_this<LoopConnection> {
 public:
  LoopConnection(LoopShard& shard, ConnectionId id, std::unique_ptr<io::ByteStream> stream);
  // An encrypted connection: its TLS handshake comes first, within the handshake limit.
  LoopConnection(LoopShard& shard, ConnectionId id, std::unique_ptr<TlsStream> stream);
  LoopConnection(const LoopConnection&) = delete;
  LoopConnection& operator=(const LoopConnection&) = delete;
  ~LoopConnection() override;

  // Registers with the loop and arms the upgrade deadline; false when the loop refused
  // the socket (the connection is then closed).
  bool start();
  void on_ready(std::uint32_t events) override;
  // The outbound queue has something new.
  void drain_queue();
  // The server stops: an upgraded client gets the Close 1001, any other one is dropped.
  void begin_shutdown();

 private:
  enum class Phase { Handshaking, Upgrading, Open, Closing, Closed };

  void advance_handshake();
  void read_input();
  [[nodiscard]] bool reading_wanted() const;
  // Reads on a later turn of the loop what the stream holds already decrypted.
  void read_buffered_later();
  // A TLS session the server ended itself (a refused renegotiation) is reported like a
  // failed handshake: one line, one error. True when it was reported.
  bool report_tls_refusal();
  void handle_verdict(ClientSession::Verdict verdict);
  void become_open();
  void enter_closing();
  void take_from_queue();
  // Writes what can be written, refills from the queue, and settles interest and deadline.
  void progress();
  void update_interest();
  [[nodiscard]] std::optional<io::Clock::time_point> deadline() const;
  void arm_deadline();
  void on_deadline();
  void wait_for_writer();
  void retry_publish();
  // Ends the connection at once: leaves the loop and the router, closes the socket.
  void close_now();
  // After the last frame: the end of stream goes out, unread client bytes are dropped
  // (closing over unread bytes would reset the connection and could destroy the frame).
  void finish();
  void release();

  LoopShard& shard_;
  std::unique_ptr<io::ByteStream> stream_;
  TlsStream* tls_ = nullptr;  // the same stream when encrypted
  ClientSession session_;
  io::OutboundBuffer out_;
  std::optional<QueueReceiver> queue_;  // from the upgrade on
  Phase phase_ = Phase::Upgrading;
  bool registered_ = false;     // with the router
  bool released_ = false;       // counters and router are settled
  bool peer_ended_ = false;     // the client closed its side or the socket failed
  bool queue_backlog_ = false;  // items left in the queue while output was high
  bool buffered_read_posted_ = false;
  // What the last blocked handshake step, read and write waited for.
  io::Readiness handshake_waits_for_ = io::Readiness::Readable;
  io::Readiness read_waits_for_ = io::Readiness::Readable;
  io::Readiness write_waits_for_ = io::Readiness::Writable;
  std::uint32_t interest_ = 0;
  io::Clock::time_point phase_started_;  // accept, then the end of the TLS handshake
  io::Clock::time_point last_write_progress_;
  std::optional<io::TimerId> timer_;
  // A publish waits for room in its DDS writer: since when, and the next try.
  std::optional<io::Clock::time_point> publish_waiting_since_;
  std::optional<io::TimerId> retry_timer_;
  bool room_wake_asked_ = false;  // the writer will wake this connection when it has room
};

}  // namespace kelvane::bridge
