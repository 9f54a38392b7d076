#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "access/security_ctx.hpp"
#include "access/tls_session.hpp"
#include "bridge/outbound_queue.hpp"
#include "bridge/router.hpp"
#include "config/daemon_config.hpp"
#include "observability/bridge_metrics.hpp"
#include "websocket/frame.hpp"

namespace kelvane::bridge {

// Why a topic's DDS writer did not take a payload.
struct WriteRefusal {
  bool full = false;  // the writer holds all the unacknowledged samples it may: try again soon
  std::string text;   // the DDS error's diagnostic form
};

// The DDS writer of a topic, as the connections use it.
struct TopicWriter {
  // Writes one client payload as a DDS sample of the topic.
  std::function<std::expected<void, WriteRefusal>(std::span<const std::uint8_t> payload)> write;
  // After a refusal as full: calls the wake-up once (from any thread) when there is room
  // again. May be empty: a waiting publish also retries every publish_retry_interval.
  std::function<void(std::function<void()> wake)> when_writable;
  // Counts the samples written; may be empty.
  observability::CounterHandle samples_in;
};

// Topic name -> the DDS writer of that topic. Read-only once the server runs.
using WriterMap = std::map<std::string, TopicWriter, std::less<>>;

// Concurrent connections served at once unless configured otherwise; beyond it new
// sockets get a 503 answer. The daemon bounds it further by its open-file limit.
inline constexpr std::size_t kDefaultMaxConnections = 65536;

// How long a client has from its accept to a complete upgrade request: a client that
// connects and sends nothing must not hold a connection slot for ever.
inline constexpr std::chrono::milliseconds kUpgradeDeadline{10000};

// How long a write to a client may make no progress at all before the client is
// dropped: a client that stops reading must not hold its queue and buffers forever.
inline constexpr std::chrono::milliseconds kSendStallLimit{5000};

// How long a client's publish may wait for room in a full DDS writer (its readers have
// not acknowledged enough yet) before it is dropped with an error. The connection is not
// read meanwhile, so the client is slowed down instead of losing samples.
inline constexpr std::chrono::milliseconds kPublishWaitLimit{5000};
// How often a waiting publish tries the writer again when no wake-up came: room can also
// come from a reader leaving, which wakes no one.
inline constexpr std::chrono::milliseconds kPublishRetryInterval{1};

struct ServerLimits {
  std::size_t max_connections = kDefaultMaxConnections;
  std::chrono::milliseconds tls_handshake_limit = access::kTlsHandshakeLimit;  // from accept
  std::chrono::milliseconds upgrade_deadline = kUpgradeDeadline;
  std::chrono::milliseconds send_stall_limit = kSendStallLimit;
  std::chrono::milliseconds publish_wait_limit = kPublishWaitLimit;
  std::chrono::milliseconds publish_retry_interval = kPublishRetryInterval;
  std::size_t max_queued_bytes = kMaxQueuedBytes;
  std::size_t max_queued_messages = kMaxQueuedMessages;
  std::uint64_t max_message_size = websocket::kMaxMessageSize;  // a client message, fragments together
};

// State shared by every event loop.
struct ServerState {
  std::shared_ptr<std::atomic<bool>> shutdown;
  std::shared_ptr<SharedRouter> router;
  std::shared_ptr<const std::vector<config::TopicConfig>> topics;
  std::shared_ptr<const WriterMap> writers;
  std::shared_ptr<const access::SecurityCtx> security;
  observability::BridgeMetrics metrics;
  ServerLimits limits;
  // Held by a loop from accepting a connection to numbering it: loops that accept at the
  // same time would otherwise number their connections out of the order they came in.
  std::mutex accepting;
  std::uint64_t next_connection_id = 1;
  std::atomic<std::size_t> open_connections{0};  // accepted and not yet closed
};

}  // namespace kelvane::bridge
