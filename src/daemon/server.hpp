#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "admin/server.hpp"
#include "bridge/bridge_server.hpp"
#include "bridge/router.hpp"
#include "bridge/topic_feed.hpp"
#include "config/daemon_config.hpp"
#include "daemon/flags.hpp"
#include "daemon/server_error.hpp"
#include "daemon/tls_reload.hpp"
#include "dcps/runtime.hpp"
#include "observability/bridge_metrics.hpp"
#include "observability/otlp_exporter.hpp"
#include "observability/registry.hpp"

namespace kelvane::daemon {

// How long a shutdown wake-up connection may take before it is given up.
inline constexpr std::chrono::milliseconds kWakeConnectTimeout{200};

// Descriptors kept back from client connections when the connection limit is sized to
// the open-file limit: listeners, DDS sockets, the admin endpoint's clients, files.
inline constexpr std::uint64_t kReservedDescriptors = 256;

// The connection limit: the configured one, else kDefaultMaxConnections bounded by the
// open-file limit less kReservedDescriptors.
[[nodiscard]] std::size_t connection_limit(const std::optional<std::uint64_t>& configured);

// The running bridge, owned by the main thread. Destroying it runs shutdown() first.
class DaemonHandle {
 public:
  DaemonHandle() = default;
  DaemonHandle(DaemonHandle&&) noexcept = default;
  DaemonHandle& operator=(DaemonHandle&&) = delete;
  DaemonHandle(const DaemonHandle&) = delete;
  DaemonHandle& operator=(const DaemonHandle&) = delete;
  ~DaemonHandle();

  // Idempotent teardown: raises the shutdown flag and clears the ready flag, says
  // goodbye to every client (Close 1001) and joins the event loops, stops feeding DDS
  // samples to the router, stops the DDS participant (which says goodbye to its peers),
  // wakes the admin thread with a loop-back connection and joins it, stops the OTLP
  // exporter (which exports one last time), then the TLS reload thread and the signal
  // watcher.
  void shutdown();

  std::string bound_address;                          // the WebSocket listener's local address
  std::optional<std::string> admin_address;           // the admin endpoint's, while it runs
  SharedFlag shutdown_flag;                           // raised by SIGTERM/SIGINT and by shutdown()
  SharedFlag ready_flag;                              // true once started, cleared by shutdown()
  std::shared_ptr<bridge::SharedRouter> router;       // subscriptions and connection queues
  std::optional<bridge::BridgeServer> ws_server;      // the WebSocket event loops
  std::optional<bridge::TopicFeed> feed;              // DDS reader samples to the router
  std::shared_ptr<dcps::DcpsRuntime> runtime;         // the DDS participant
  std::optional<admin::AdminEndpoint> admin;          // its thread is joined when it is reset
  std::optional<std::thread> signal_watcher;          // absent when it could not be installed
  std::optional<TlsReloadThread> tls_reload;          // TLS only; absent when it could not start
  std::shared_ptr<observability::Registry> registry;  // the bridge's own metrics
  observability::BridgeMetrics metrics;
  std::optional<observability::OtlpFlushThread> otlp;  // with an OTLP endpoint configured
};

// Starts the bridge: logs "starting on …" and a warning per configuration value it does
// not know, registers the bridge metrics, builds the
// client security context, starts the DDS participant with a prefix unique to this
// process (logging it), creates the router and binds the configured topics to the
// participant (its readers feeding the router), binds the WebSocket listener (logging
// "bound on …"), creates the flags, starts the event loops and the optional admin endpoint,
// installs the signal watcher, with TLS starts the certificate reload thread that acts on
// SIGHUP, and with an OTLP endpoint in the environment the OTLP exporter (whose sink
// takes the participant's events). The ready flag is raised last. A failure releases
// everything created so far.
[[nodiscard]] std::expected<DaemonHandle, ServerError> start(config::DaemonConfig config);

}  // namespace kelvane::daemon
