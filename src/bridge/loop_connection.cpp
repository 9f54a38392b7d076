/*
 * Drives one client connection on its shard's event loop through an optional TLS handshake, the
 * upgrade request, open WebSocket traffic and then closing. Readiness reports come into on_ready,
 * which feeds the bytes it reads to the ClientSession and acts on each verdict. progress() then
 * flushes the OutboundBuffer, refills it from the router queue, recomputes the epoll interest and
 * the phase deadline, and posts a read for input the stream already holds. Timers, posts and queue
 * wake-ups capture a weak pointer, so they do nothing once the connection is gone. close_now()
 * ends the connection, and release() undoes registration and the gauges exactly once.
 */
#include "bridge/loop_connection.hpp"

#include <sys/epoll.h>

#include <chrono>
#include <mutex>
#include <string>

#include "access/tls_session.hpp"
#include "bridge/loop_shard.hpp"
#include "common/log.hpp"
#include "websocket/frame.hpp"

namespace kelvane::bridge {

namespace {

// Reads per readiness report, so one busy client cannot starve the others of the loop.
constexpr int kReadsPerWakeup = 16;

std::uint32_t events_for(io::Readiness readiness) {
  // Readable interest includes EPOLLRDHUP, so a peer's half-close also wakes the reader.
  return readiness == io::Readiness::Readable ? EPOLLIN | EPOLLRDHUP : EPOLLOUT;
}

// Uses wall-clock seconds rather than io::Clock, because token expiry is compared with Unix time.
std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

LoopConnection::LoopConnection(LoopShard& shard, ConnectionId id, std::unique_ptr<io::ByteStream> stream)
    : shard_(shard),
      stream_(std::move(stream)),
      session_(id, shard.state()),
      phase_started_(io::Clock::now()) {
  shard_.state().metrics.connections_total->inc();
  shard_.state().metrics.connections_active->inc();
}

// Delegates with an empty stream, then installs the TLS stream. stream_ owns it, and tls_ keeps a
// non-owning typed pointer to it.
LoopConnection::LoopConnection(LoopShard& shard, ConnectionId id, std::unique_ptr<TlsStream> stream)
    : LoopConnection(shard, id, std::unique_ptr<io::ByteStream>()) {
  tls_ = stream.get();
  stream_ = std::move(stream);
  phase_ = Phase::Handshaking;
}

// The destructor undoes registration and the gauges even when close_now() never ran.
LoopConnection::~LoopConnection() { release(); }

bool LoopConnection::start() {
  interest_ = EPOLLIN | EPOLLRDHUP;
  if (!shard_.loop().add(stream_->fd(), interest_, this)) {
    close_now();
    return false;
  }
  arm_deadline();
  return true;
}

void LoopConnection::on_ready(std::uint32_t events) {
  if (phase_ == Phase::Closed) return;
  const auto self = shared_from_this();  // close_now() must not free this mid-call
  if (phase_ == Phase::Handshaking) {
    advance_handshake();
  } else if (reading_wanted()) {
    // A TLS read may wait for writability; a read that finds nothing costs one call.
    const bool readable = (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0;
    if (readable || read_waits_for_ == io::Readiness::Writable) read_input();
  }
  // Runs after every readiness report, including write-only ones, so queued output is flushed.
  if (phase_ != Phase::Closed) progress();
}

// The handshake runs on the loop: the server's part is one signature and one key
// exchange (well under a millisecond), cheaper than handing the connection to a pool.
void LoopConnection::advance_handshake() {
  const access::TlsIo step = tls_->handshake();
  switch (step.status) {
    case access::TlsIo::Status::Done:
      session_.set_mtls_subject(tls_->mtls_subject());
      phase_ = Phase::Upgrading;
      phase_started_ = io::Clock::now();
      read_input();  // the request may have come with the handshake's last flight
      return;
    case access::TlsIo::Status::WantRead:
      handshake_waits_for_ = io::Readiness::Readable;
      return;
    case access::TlsIo::Status::WantWrite:
      handshake_waits_for_ = io::Readiness::Writable;
      return;
    case access::TlsIo::Status::Closed:
    case access::TlsIo::Status::Failed:
      break;
  }
  // Closed and Failed both count an error and close. An empty error text means the peer ended
  // during the handshake.
  shard_.state().metrics.errors->inc();
  log_line("tls handshake err conn=" + std::to_string(session_.id()) + ": " +
           (step.error.empty() ? std::string("tls handshake eof") : step.error));
  close_now();
}

bool LoopConnection::reading_wanted() const {
  // Reading pauses while a publish waits or the output is above high water. The unread input then
  // slows the client down through TCP.
  return phase_ != Phase::Closed && phase_ != Phase::Handshaking && !peer_ended_ && !publish_waiting_since_ &&
         out_.pending_bytes() < kOutboundHighWater;
}

void LoopConnection::read_buffered_later() {
  // Input the stream already holds raises no epoll report, so at most one posted read picks it up.
  if (buffered_read_posted_ || !reading_wanted() || !stream_->has_buffered_input()) return;
  buffered_read_posted_ = true;
  shard_.loop().post([weak = weak_from_this()] {
    const auto self = weak.lock();
    if (!self) return;
    self->buffered_read_posted_ = false;
    // Conditions are checked again because they may have changed between the post and its run.
    if (!self->reading_wanted()) return;
    self->read_input();
    if (self->phase_ != Phase::Closed) self->progress();
  });
}

void LoopConnection::read_input() {
  for (int i = 0; i < kReadsPerWakeup && phase_ != Phase::Closed; ++i) {
    // Checked before every read, because the previous chunk's verdict may have stalled a publish
    // or filled the output.
    if (out_.pending_bytes() >= kOutboundHighWater || publish_waiting_since_) return;
    const std::span<std::uint8_t> buffer = shard_.read_buffer();
    const io::IoResult read = stream_->read(buffer);
    if (read.status == io::IoResult::Status::WouldBlock) {
      read_waits_for_ = read.wait_for;
      return;
    }
    // Any read that completes resets the wait to Readable, so an earlier wait for writability no
    // longer applies.
    read_waits_for_ = io::Readiness::Readable;
    if (read.status != io::IoResult::Status::Done) {
      // End of stream or a read error ends the connection quietly, after what is queued;
      // a TLS session the server refused to go on with can send nothing more.
      peer_ended_ = true;
      // Closes at once when nothing is left to send or the output already failed. Otherwise
      // Closing lets progress() write the rest before finish().
      if (report_tls_refusal() || out_.empty() || out_.failed()) {
        close_now();
      } else {
        enter_closing();
      }
      return;
    }
    const auto bytes = buffer.first(read.bytes);
    switch (phase_) {
      case Phase::Upgrading:
        handle_verdict(session_.on_request_bytes(bytes, unix_now(), out_));
        break;
      case Phase::Open:
        handle_verdict(session_.on_frame_bytes(bytes, out_));
        break;
      case Phase::Handshaking:
      case Phase::Closing:
      case Phase::Closed:
        break;  // the client's last words are not read any more
    }
  }
}

bool LoopConnection::report_tls_refusal() {
  if (tls_ == nullptr) return false;
  const auto refusal = tls_->take_refusal();
  if (!refusal) return false;
  shard_.state().metrics.errors->inc();
  log_line("tls err conn=" + std::to_string(session_.id()) + ": " + *refusal);
  return true;
}

void LoopConnection::handle_verdict(ClientSession::Verdict verdict) {
  switch (verdict) {
    case ClientSession::Verdict::Continue:
      break;
    case ClientSession::Verdict::Upgraded:
      become_open();
      break;
    case ClientSession::Verdict::Close:
      enter_closing();
      break;
    case ClientSession::Verdict::Stalled:
      wait_for_writer();
      break;
  }
}

// The client is not read while its publish waits, so TCP slows it down. The writer wakes
// the connection as soon as an acknowledgement makes room: waiting for the next retry
// instead left a publishing client idle for up to a millisecond at every full history.
void LoopConnection::wait_for_writer() {
  // The first stall time is kept, so give_up measures the whole wait across retries.
  if (!publish_waiting_since_) publish_waiting_since_ = io::Clock::now();
  if (!room_wake_asked_) {
    // If when_writable returns false, room_wake_asked_ stays false and the next stall asks again.
    // Until then only the timer retries.
    room_wake_asked_ = session_.when_writable([loop = shard_.loop_handle(), weak = weak_from_this()] {
      loop->post([weak] {
        const auto self = weak.lock();
        if (!self) return;
        self->room_wake_asked_ = false;
        if (self->publish_waiting_since_) self->retry_publish();
      });
    });
  }
  // There is at most one retry timer, which is the fallback when no wake-up comes.
  if (retry_timer_) return;
  retry_timer_ = shard_.loop().add_timer(io::Clock::now() + shard_.state().limits.publish_retry_interval,
                                         [weak = weak_from_this()] {
                                           if (const auto self = weak.lock()) {
                                             self->retry_timer_.reset();
                                             self->retry_publish();
                                           }
                                         });
}

void LoopConnection::retry_publish() {
  // Whichever of the wake-up or the timer comes first cancels the pending timer, so a retry runs
  // only once per stall step.
  if (retry_timer_) shard_.loop().cancel_timer(*retry_timer_);
  retry_timer_.reset();
  if (phase_ != Phase::Open) return;
  // For example, with a 5 s limit, a publish stalled since t=0 and retried at t=5.2 is given up,
  // so the session drops it with an error.
  const bool give_up = io::Clock::now() - *publish_waiting_since_ >= shard_.state().limits.publish_wait_limit;
  const ClientSession::Verdict verdict = session_.retry_publish(give_up, out_);
  // Any verdict other than Stalled ends the wait, and reading_wanted() may allow reads again.
  if (verdict != ClientSession::Verdict::Stalled) publish_waiting_since_.reset();
  handle_verdict(verdict);
  if (phase_ != Phase::Closed) progress();
}

void LoopConnection::become_open() {
  phase_ = Phase::Open;
  ServerState& state = shard_.state();
  // The wake-up may come from any thread and after this connection has gone.
  auto wake = [loop = shard_.loop_handle(), weak = weak_from_this()] {
    io::EventLoop::post_after_pass(loop, [weak] {
      if (const auto self = weak.lock()) self->drain_queue();
    });
  };
  ConnectionQueue queue =
      make_connection_queue(std::move(wake), state.limits.max_queued_bytes, state.limits.max_queued_messages);
  {
    // Registration and the path-topic subscription happen under one lock, so other threads see
    // both together.
    const std::lock_guard lock(state.router->mutex);
    state.router->router.register_connection(session_.id(), std::move(queue.sender));
    if (session_.path_topic()) (void)state.router->router.subscribe(session_.id(), *session_.path_topic());
  }
  registered_ = true;
  queue_ = std::move(queue.receiver);
  // A connection that finishes upgrading while the shard is stopping gets a going-away Close
  // straight away.
  if (shard_.stopping()) begin_shutdown();
}

void LoopConnection::enter_closing() {
  if (phase_ == Phase::Closed) return;
  phase_ = Phase::Closing;
}

void LoopConnection::drain_queue() {
  if (phase_ != Phase::Open) return;
  queue_->wake->disarm();
  take_from_queue();
  progress();
}

void LoopConnection::take_from_queue() {
  queue_backlog_ = false;
  // Overflow is checked before popping, so a slow client gets the policy Close instead of its
  // backlog.
  if (queue_->budget->overflowed()) {
    session_.close_slow_consumer(out_);
    enter_closing();
    return;
  }
  while (phase_ == Phase::Open) {
    if (out_.pending_bytes() >= kOutboundHighWater) {
      queue_backlog_ = true;  // taken up again once the client has read some
      return;
    }
    auto item = queue_->channel.try_pop();
    if (!item) return;
    if (!item->is_shutdown()) {
      // Shutdown items carry no sample, so only sample items return their payload size to the
      // budget.
      queue_->budget->release(item->sample->payload().size());
    }
    handle_verdict(session_.on_item(*item, out_));
  }
}

void LoopConnection::begin_shutdown() {
  const auto self = shared_from_this();
  switch (phase_) {
    case Phase::Handshaking:
    case Phase::Upgrading:
      close_now();
      return;
    case Phase::Open:
      session_.send_close(websocket::kCloseGoingAway, out_);
      enter_closing();
      break;
    case Phase::Closing:
      break;
    case Phase::Closed:
      return;
  }
  progress();
}

void LoopConnection::progress() {
  const auto now = io::Clock::now();
  for (;;) {
    if (!out_.empty()) {
      const auto flushed = out_.flush(*stream_);
      if (flushed.counted_frames > 0) shard_.state().metrics.frames_out->add(flushed.counted_frames);
      if (flushed.bytes > 0) last_write_progress_ = now;
      if (flushed.last.status == io::IoResult::Status::WouldBlock) write_waits_for_ = flushed.last.wait_for;
      if (out_.failed()) {
        // A frame may have been cut short: nothing more can be framed on this stream.
        if (!report_tls_refusal() && registered_) shard_.state().metrics.errors->inc();
        close_now();
        return;
      }
    }
    // Once a flush brings pending output below high water, more is taken from the queue and
    // flushed again, until the write blocks or the queue is empty.
    if (phase_ == Phase::Open && queue_backlog_ && out_.pending_bytes() < kOutboundHighWater) {
      take_from_queue();
      continue;
    }
    break;
  }
  // Closing finishes only once every queued byte is written.
  if (phase_ == Phase::Closing && out_.empty()) {
    finish();
    return;
  }
  update_interest();
  if (phase_ == Phase::Closed) return;
  arm_deadline();
  read_buffered_later();
}

void LoopConnection::update_interest() {
  std::uint32_t wanted = 0;
  if (phase_ == Phase::Handshaking) {
    wanted = events_for(handshake_waits_for_);
  } else {
    if (reading_wanted()) wanted |= events_for(read_waits_for_);
    if (!out_.empty()) wanted |= events_for(write_waits_for_);
  }
  // Skips the epoll modify call when the interest has not changed. The interest may be zero.
  if (wanted == interest_) return;
  interest_ = wanted;
  if (!shard_.loop().modify(stream_->fd(), interest_, this)) close_now();
}

std::optional<io::Clock::time_point> LoopConnection::deadline() const {
  const auto& limits = shard_.state().limits;
  if (phase_ == Phase::Handshaking) return phase_started_ + limits.tls_handshake_limit;
  if (phase_ == Phase::Upgrading) return phase_started_ + limits.upgrade_deadline;
  // An open connection with no pending output has no deadline. With pending output, the stall
  // limit counts from the last write that moved bytes: with a 10 s limit and progress at t=3, the
  // deadline is t=13.
  if (!out_.empty()) return last_write_progress_ + limits.send_stall_limit;
  return std::nullopt;
}

void LoopConnection::arm_deadline() {
  if (phase_ == Phase::Closed) return;
  const auto due = deadline();
  if (!due) return;
  // A timer already due earlier stays: it re-arms itself for the later time.
  if (timer_ && timer_->first <= *due) return;
  if (timer_) shard_.loop().cancel_timer(*timer_);
  timer_ = shard_.loop().add_timer(*due, [weak = weak_from_this()] {
    if (const auto self = weak.lock()) self->on_deadline();
  });
}

void LoopConnection::on_deadline() {
  timer_.reset();
  if (phase_ == Phase::Closed) return;
  const auto due = deadline();
  if (!due) return;
  // The deadline has moved later since the timer was armed, for example after write progress, so
  // the timer is re-armed instead of closing.
  if (*due > io::Clock::now()) {
    arm_deadline();
    return;
  }
  ServerState& state = shard_.state();
  const std::string conn = "conn=" + std::to_string(session_.id());
  if (phase_ == Phase::Handshaking) {
    state.metrics.errors->inc();
    log_line("tls handshake err " + conn + ": " + access::tls_handshake_timeout_text());
  } else if (phase_ == Phase::Upgrading) {
    state.metrics.errors->inc();
    log_line("upgrade timeout " + conn + ": no complete request within " +
             std::to_string(state.limits.upgrade_deadline.count()) + " ms, closing");
  } else if (!out_.empty()) {
    state.metrics.errors->inc();
    log_line("send stalled " + conn + ": client not reading, closing");
  }
  close_now();
}

void LoopConnection::finish() {
  stream_->shutdown_write();
  // Reads and discards up to kReadsPerWakeup chunks the client still sends, stopping at the first
  // read that is not Done.
  for (int i = 0; i < kReadsPerWakeup && !peer_ended_; ++i) {
    if (stream_->read(shard_.read_buffer()).status != io::IoResult::Status::Done) break;
  }
  close_now();
}

void LoopConnection::close_now() {
  if (phase_ == Phase::Closed) return;
  phase_ = Phase::Closed;
  if (timer_) shard_.loop().cancel_timer(*timer_);
  timer_.reset();
  if (retry_timer_) shard_.loop().cancel_timer(*retry_timer_);
  retry_timer_.reset();
  // The descriptor leaves epoll before stream_.reset() destroys the stream.
  shard_.loop().remove(stream_->fd());
  release();
  stream_.reset();
  // Runs last, because removal from the shard may drop the last owner. on_ready and begin_shutdown
  // hold their own reference.
  shard_.remove(session_.id());
}

void LoopConnection::release() {
  if (released_) return;
  // released_ keeps the destructor and close_now() from deregistering or decrementing twice.
  released_ = true;
  ServerState& state = shard_.state();
  if (registered_) {
    const std::lock_guard lock(state.router->mutex);
    state.router->router.deregister_connection(session_.id());
  }
  queue_.reset();
  state.metrics.connections_active->dec();
  state.open_connections.fetch_sub(1);
}

}  // namespace kelvane::bridge
