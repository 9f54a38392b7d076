#pragma once

// Runs the bridge server in-process on a loop-back listener with port 0.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>

#include <array>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bridge/bridge_server.hpp"
#include "observability/registry.hpp"
#include "ws_client.hpp"

namespace kelvane::wstest {

// Records every payload written to one topic; fails when told to.
struct RecordingWriter {
  std::mutex mutex;
  std::vector<std::string> payloads;           // guarded by mutex
  std::vector<std::string> threads;            // guarded by mutex: the thread that wrote each payload
  bool fail = false;                           // guarded by mutex
  bool full = false;                           // guarded by mutex: refuses as a writer without room
  std::size_t refusals = 0;                    // guarded by mutex: the writes refused while full
  std::vector<std::function<void()>> waiters;  // guarded by mutex: when_writable wake-ups

  std::vector<std::string> taken() {
    const std::lock_guard lock(mutex);
    return payloads;
  }

  // Room again, and the wake-ups a DDS writer sends when an acknowledgement makes room.
  void make_room() {
    std::vector<std::function<void()>> woken;
    {
      const std::lock_guard lock(mutex);
      full = false;
      woken.swap(waiters);
    }
    for (const auto& wake : woken) wake();
  }
};

inline access::SecurityConfig open_security() {
  access::SecurityConfig config;
  config.auth_mode = "none";
  return config;
}

struct ServerOptions {
  access::SecurityConfig security = open_security();
  std::vector<config::TopicConfig> topics;
  std::vector<std::string> writer_topics;  // topics that get a RecordingWriter
  bridge::ServerLimits limits;
  std::size_t loops = 2;  // more than one, so connections spread over loops
};

class InProcessServer {
 public:
  explicit InProcessServer(ServerOptions options) {
    state_ = std::make_shared<bridge::ServerState>();
    state_->shutdown = std::make_shared<std::atomic<bool>>(false);
    state_->router = std::make_shared<bridge::SharedRouter>();
    state_->topics = std::make_shared<const std::vector<config::TopicConfig>>(options.topics);
    auto writers = std::make_shared<bridge::WriterMap>();
    for (const auto& topic : options.writer_topics) {
      auto recorder = std::make_shared<RecordingWriter>();
      recorders_[topic] = recorder;
      (*writers)[topic].write =
          [recorder](std::span<const std::uint8_t> payload) -> std::expected<void, bridge::WriteRefusal> {
        const std::lock_guard lock(recorder->mutex);
        if (recorder->fail) return std::unexpected(bridge::WriteRefusal{false, "Timeout"});
        if (recorder->full) {
          ++recorder->refusals;
          return std::unexpected(bridge::WriteRefusal{true, "OutOfResources"});
        }
        recorder->payloads.emplace_back(payload.begin(), payload.end());
        std::array<char, 16> name{};
        ::pthread_getname_np(::pthread_self(), name.data(), name.size());
        recorder->threads.emplace_back(name.data());
        return {};
      };
      (*writers)[topic].when_writable = [recorder](std::function<void()> wake) {
        {
          const std::lock_guard lock(recorder->mutex);
          if (recorder->full) {
            recorder->waiters.push_back(std::move(wake));
            return;
          }
        }
        wake();
      };
    }
    state_->writers = std::move(writers);
    state_->security =
        std::make_shared<const access::SecurityCtx>(access::build_ctx(options.security).value());
    state_->metrics = observability::BridgeMetrics::register_in(registry_);
    state_->limits = options.limits;

    UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    ::listen(listener.get(), 128);
    socklen_t len = sizeof addr;
    ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    server_.emplace(bridge::BridgeServer::start(std::move(listener), state_, options.loops).value());
  }
  InProcessServer(const InProcessServer&) = delete;
  InProcessServer& operator=(const InProcessServer&) = delete;
  ~InProcessServer() { shutdown(); }

  // What the daemon's shutdown does: flag, goodbye to every client, join the loops.
  void shutdown() {
    if (!server_) return;
    state_->shutdown->store(true);
    server_->shutdown();
    server_.reset();
  }

  std::size_t dispatch(std::string_view topic, const SharedBytes& payload) {
    return bridge::dispatch(*state_->router, topic, payload);
  }

  // Waits until the router knows the connection (its 101 was written just before).
  bool wait_registered(bridge::ConnectionId id) {
    for (int i = 0; i < 500; ++i) {
      {
        const std::lock_guard lock(state_->router->mutex);
        if (state_->router->router.is_registered(id)) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
  }

  template <typename Done>
  bool wait_until(Done done) {
    for (int i = 0; i < 1000; ++i) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return done();
  }

  // Waits until a counter or gauge reaches a value; returns the last value seen.
  template <typename Handle>
  auto wait_value(const Handle& handle, decltype(handle->get()) expected) {
    for (int i = 0; i < 1000 && handle->get() != expected; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return handle->get();
  }

  [[nodiscard]] std::uint16_t port() const { return port_; }
  [[nodiscard]] bridge::ServerState& state() { return *state_; }
  [[nodiscard]] const observability::BridgeMetrics& metrics() const { return state_->metrics; }
  [[nodiscard]] RecordingWriter& writer(const std::string& topic) { return *recorders_.at(topic); }

 private:
  observability::Registry registry_;
  std::shared_ptr<bridge::ServerState> state_;
  std::map<std::string, std::shared_ptr<RecordingWriter>> recorders_;
  std::uint16_t port_ = 0;
  std::optional<bridge::BridgeServer> server_;
};

inline SharedBytes bytes(std::string_view text) {
  return SharedBytes::copy_of(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

inline std::string close_frame_bytes(std::uint16_t status, std::string_view reason) {
  std::string out{'\x88', static_cast<char>(2 + reason.size()), static_cast<char>(status >> 8),
                  static_cast<char>(status & 0xFF)};
  return out.append(reason);
}

inline config::TopicConfig topic(std::string name, std::string ws_path = {}) {
  config::TopicConfig t;
  t.name = std::move(name);
  t.ws_path = std::move(ws_path);
  return t;
}

// A client that completed the upgrade on path and is registered with the router.
struct OpenClient {
  WsClient client;
  OpenClient(InProcessServer& server, std::string_view path, bridge::ConnectionId id)
      : client(server.port()) {
    EXPECT_EQ(client.upgrade(path), kSwitchingProtocols);
    EXPECT_TRUE(server.wait_registered(id));
  }
};

}  // namespace kelvane::wstest
