#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <system_error>
#include <vector>

#include "bridge/server_state.hpp"
#include "common/unique_fd.hpp"
#include "io/loop_group.hpp"

namespace kelvane::bridge {

class LoopShard;

// Thread name prefix of the event loops; the index follows ("kelvane-ws-io-0").
inline constexpr std::string_view kLoopThreadPrefix = "kelvane-ws-io-";

// The WebSocket server: event loops that accept from one listening socket and serve
// every client connection, without a thread per connection.
class BridgeServer {
 public:
  // Starts loops event loops (0: one per processor) on a bound, listening socket.
  [[nodiscard]] static std::expected<BridgeServer, std::error_code> start(UniqueFd listener,
                                                                          std::shared_ptr<ServerState> state,
                                                                          std::size_t loops);

  BridgeServer(BridgeServer&&) noexcept;
  BridgeServer& operator=(BridgeServer&&) = delete;
  BridgeServer(const BridgeServer&) = delete;
  BridgeServer& operator=(const BridgeServer&) = delete;
  ~BridgeServer();

  // Raises the shutdown flag, sends every upgraded client the Close 1001, waits for the
  // connections to end (at most kConnectionDrainTimeout) and joins the loops. Idempotent.
  void shutdown();

  [[nodiscard]] std::size_t loop_count() const { return group_ ? group_->size() : 0; }

 private:
  BridgeServer(UniqueFd listener, std::shared_ptr<ServerState> state, io::LoopGroup group,
               std::vector<std::shared_ptr<LoopShard>> shards);

  UniqueFd listener_;
  std::shared_ptr<ServerState> state_;
  std::optional<io::LoopGroup> group_;
  std::vector<std::shared_ptr<LoopShard>> shards_;
};

}  // namespace kelvane::bridge
