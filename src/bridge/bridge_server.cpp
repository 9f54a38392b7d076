/*
 * Starts and stops the WebSocket server: there is one shard per event loop, and every shard
 * accepts from the same non-blocking listener and shares ServerState. Shutdown raises the shared
 * flag, tells the router, has each shard begin shutting down on its own loop thread, and joins the
 * loops before the shards and the listener are released.
 */
#include "bridge/bridge_server.hpp"

#include <fcntl.h>

#include <cerrno>
#include <string>
#include <utility>

#include "bridge/loop_shard.hpp"

namespace kelvane::bridge {

std::expected<BridgeServer, std::error_code> BridgeServer::start(UniqueFd listener,
                                                                 std::shared_ptr<ServerState> state,
                                                                 std::size_t loops) {
  const int flags = ::fcntl(listener.get(), F_GETFL);
  // With several loops polling one listener, a blocking accept could stall a loop after another
  // loop has already taken the connection.
  if (flags < 0 || ::fcntl(listener.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
    return std::unexpected(std::error_code(errno, std::system_category()));
  }
  auto group = io::LoopGroup::start(loops, std::string(kLoopThreadPrefix));
  if (!group) return std::unexpected(group.error());
  std::vector<std::shared_ptr<LoopShard>> shards;
  std::vector<LoopShard*> siblings;
  for (std::size_t i = 0; i < group->size(); ++i) {
    shards.push_back(std::make_shared<LoopShard>(group->loop(i), state, listener.get()));
    siblings.push_back(shards.back().get());
  }
  for (std::size_t i = 0; i < shards.size(); ++i) {
    shards[i]->share_with(siblings);
    // Each shard gets the sibling list before its start is posted; accepting begins on the shard's
    // own loop thread, and the captured shared_ptr keeps the shard alive until the task runs.
    group->loop(i)->post([shard = shards[i]] { shard->start_accepting(); });
  }
  return BridgeServer(std::move(listener), std::move(state), std::move(*group), std::move(shards));
}

BridgeServer::BridgeServer(UniqueFd listener, std::shared_ptr<ServerState> state, io::LoopGroup group,
                           std::vector<std::shared_ptr<LoopShard>> shards)
    : listener_(std::move(listener)),
      state_(std::move(state)),
      group_(std::move(group)),
      shards_(std::move(shards)) {}

BridgeServer::BridgeServer(BridgeServer&& other) noexcept
    : listener_(std::move(other.listener_)),
      state_(std::move(other.state_)),
      group_(std::exchange(other.group_, std::nullopt)),
      shards_(std::move(other.shards_)) {}

BridgeServer::~BridgeServer() { shutdown(); }

void BridgeServer::shutdown() {
  // No group means the server was moved from or has already shut down.
  if (!group_) return;
  state_->shutdown->store(true);
  broadcast_shutdown(*state_->router);
  for (const auto& shard : shards_) {
    shard->loop().post([shard] { shard->begin_shutdown(); });
  }
  group_->join();
  group_.reset();
  shards_.clear();
  listener_.reset();
}

}  // namespace kelvane::bridge
