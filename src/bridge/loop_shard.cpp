#include "bridge/loop_shard.hpp"

#include <sys/epoll.h>
#include <sys/socket.h>

#include <cerrno>
#include <string>

#include "bridge/dds_binding.hpp"
#include "bridge/upgrade_answers.hpp"
#include "common/log.hpp"
#include "common/os_error.hpp"
#include "common/unique_fd.hpp"
#include "io/socket_options.hpp"

namespace kelvane::bridge {

namespace {

// Connections taken per readiness report of the listener, so accepting cannot starve
// the connections already open.
constexpr int kAcceptsPerWakeup = 64;
// A failing accept (descriptors exhausted, for instance) pauses accepting this long
// instead of spinning.
constexpr std::chrono::milliseconds kAcceptRetryPause{50};
// Every loop waits on the listener; the kernel wakes only one of them per connection.
constexpr std::uint32_t kListenerEvents = EPOLLIN | EPOLLEXCLUSIVE;

void refuse_busy(int fd) {
  (void)::send(fd, kServiceUnavailableResponse.data(), kServiceUnavailableResponse.size(), MSG_NOSIGNAL);
}

}  // namespace

LoopShard::LoopShard(std::shared_ptr<io::EventLoop> loop, std::shared_ptr<ServerState> state, int listener)
    : loop_(std::move(loop)), state_(std::move(state)), listener_(listener) {
  // The publishes of every connection a pass served share the DDS writers' datagrams.
  loop_->post([loop = loop_.get()] { loop->at_pass_end([] { flush_publishes(); }); });
}

LoopShard::~LoopShard() {
  // Connections left when the loop ended otherwise than by a drain are released here.
  connections_.clear();
}

void LoopShard::start_accepting() {
  if (listening_ || stopping_) return;
  if (auto added = loop_->add(listener_, kListenerEvents, this); !added) {
    log_line("accept error: " + added.error().message());
    pause_accepting();
    return;
  }
  listening_ = true;
}

void LoopShard::pause_accepting() {
  if (listening_) loop_->remove(listener_);
  listening_ = false;
  loop_->add_timer(io::Clock::now() + kAcceptRetryPause, [this] { start_accepting(); });
}

void LoopShard::on_ready(std::uint32_t /*events*/) { accept_pending(); }

void LoopShard::accept_pending() {
  for (int i = 0; i < kAcceptsPerWakeup && listening_; ++i) {
    std::unique_lock accepting(state_->accepting);
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      const int error = errno;
      accepting.unlock();
      if (error == EINTR || error == ECONNABORTED) continue;
      if (error == EAGAIN || error == EWOULDBLOCK) return;
      log_line("accept error: " + os_error_text(error));
      pause_accepting();
      return;
    }
    UniqueFd socket(fd);
    const auto id = take_slot();
    accepting.unlock();
    if (!id) {
      log_line("connection limit of " + std::to_string(state_->limits.max_connections) +
               " reached, refusing a client");
      refuse_busy(socket.get());
      continue;
    }
    LoopShard& target = least_loaded();
    target.assigned_.fetch_add(1);
    if (&target == this) {
      admit(std::move(socket), *id);
    } else {
      // Shards outlive their loops; a task dropped when the target loop has ended closes the socket.
      target.loop().post(
          [&target, socket = std::move(socket), id = *id]() mutable { target.admit(std::move(socket), id); });
    }
  }
}

std::optional<ConnectionId> LoopShard::take_slot() {
  // Only closing connections change the count meanwhile, and they lower it.
  ServerState& state = *state_;
  if (state.open_connections.load() >= state.limits.max_connections) return std::nullopt;
  state.open_connections.fetch_add(1);
  return state.next_connection_id++;
}

LoopShard& LoopShard::least_loaded() {
  LoopShard* best = this;  // on a tie the connection stays where it was accepted
  for (LoopShard* shard : shards_) {
    if (shard->assigned_.load() < best->assigned_.load()) best = shard;
  }
  return *best;
}

void LoopShard::admit(UniqueFd socket, ConnectionId id) {
  ServerState& state = *state_;
  if (stopping_) {
    state.open_connections.fetch_sub(1);
    assigned_.fetch_sub(1);
    return;
  }
  io::enable_keepalive(socket.get());
  std::shared_ptr<LoopConnection> connection;
  if (state.security->tls) {
    // A reload affects only the connections accepted after it.
    auto stream = TlsStream::accept(*state.security->tls->current(), std::move(socket));
    if (!stream) {
      state.metrics.errors->inc();
      log_line("tls handshake err conn=" + std::to_string(id) + ": " + stream.error());
      state.open_connections.fetch_sub(1);
      assigned_.fetch_sub(1);
      return;
    }
    connection = std::make_shared<LoopConnection>(*this, id, std::move(*stream));
  } else {
    connection =
        std::make_shared<LoopConnection>(*this, id, std::make_unique<io::TcpStream>(std::move(socket)));
  }
  connections_.emplace(id, connection);
  (void)connection->start();
}

void LoopShard::remove(ConnectionId id) {
  const auto it = connections_.find(id);
  if (it == connections_.end()) return;
  // Freed once the event or task that closed it has returned.
  loop_->post([doomed = std::move(it->second)] {});
  connections_.erase(it);
  assigned_.fetch_sub(1);
  if (stopping_) stop_when_drained();
}

void LoopShard::begin_shutdown() {
  if (stopping_) return;
  stopping_ = true;
  if (listening_) loop_->remove(listener_);
  listening_ = false;
  // Copied: connections remove themselves while saying goodbye.
  std::vector<std::shared_ptr<LoopConnection>> open;
  for (const auto& [id, connection] : connections_) open.push_back(connection);
  for (const auto& connection : open) connection->begin_shutdown();
  loop_->add_timer(io::Clock::now() + kConnectionDrainTimeout, [this] {
    std::vector<std::shared_ptr<LoopConnection>> left;
    for (const auto& [id, connection] : connections_) left.push_back(connection);
    connections_.clear();
    left.clear();  // released here, before the loop ends
    loop_->stop();
  });
  stop_when_drained();
}

void LoopShard::stop_when_drained() {
  if (connections_.empty()) loop_->stop();
}

}  // namespace kelvane::bridge
