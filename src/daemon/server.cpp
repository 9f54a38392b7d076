#include "daemon/server.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <utility>

#include "access/daemon_security.hpp"
#include "admin/console.hpp"
#include "admin/start.hpp"
#include "bridge/dds_binding.hpp"
#include "common/encoding.hpp"
#include "common/log.hpp"
#include "common/os_error.hpp"
#include "daemon/listener.hpp"
#include "daemon/signals.hpp"
#include "dcps/guid_prefix.hpp"

namespace kelvane::daemon {

namespace {

std::optional<std::uint64_t> open_file_soft_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return std::nullopt;
  return static_cast<std::uint64_t>(limit.rlim_cur);
}

}  // namespace

std::size_t connection_limit(const std::optional<std::uint64_t>& configured) {
  if (configured) return static_cast<std::size_t>(*configured);
  std::uint64_t limit = bridge::kDefaultMaxConnections;
  if (const auto files = open_file_soft_limit()) {
    limit = std::min(limit, *files > kReservedDescriptors ? *files - kReservedDescriptors : 1);
  }
  return static_cast<std::size_t>(limit);
}

DaemonHandle::~DaemonHandle() { shutdown(); }

void DaemonHandle::shutdown() {
  if (!shutdown_flag) return;  // moved from
  raise_flag(shutdown_flag);
  if (ready_flag) ready_flag->exchange(false);

  if (admin_address) wake_by_connecting(*admin_address, kWakeConnectTimeout);
  if (ws_server) ws_server->shutdown();
  ws_server.reset();
  if (feed) feed->close();
  feed.reset();
  // Sends our disposal, so peers drop this participant at once.
  if (runtime) runtime->shutdown();
  runtime.reset();
  admin.reset();
  if (tls_reload) tls_reload->stop();
  tls_reload.reset();
  if (signal_watcher) stop_signal_watcher(*signal_watcher);
  signal_watcher.reset();
}

std::expected<DaemonHandle, ServerError> start(config::DaemonConfig config) {
  log_line("starting on " + config.listen + " domain=" + std::to_string(config.domain) +
           " topics=" + std::to_string(config.topics.size()));

  DaemonHandle handle;
  handle.registry = std::make_shared<observability::Registry>();
  handle.metrics = observability::BridgeMetrics::register_in(*handle.registry);

  auto security = access::ctx_from_daemon_config(config);
  if (!security) return std::unexpected(ServerError::bind("security: " + security.error().to_string()));
  if (config.tls_enabled) {
    log_line("TLS active (cert=" + config.cert_file +
             ", mtls=" + (config.client_ca_file.empty() ? "false" : "true") + ")");
  }
  log_line("auth-mode=" + config.auth_mode + " acl-entries=" + std::to_string(config.acl.size()));

  const rtps::GuidPrefix prefix = dcps::unique_guid_prefix();
  dcps::RuntimeConfig runtime_config;
  // One participant may take a quarter of it, so that a forged one cannot pin it all.
  runtime_config.reassembly.total = static_cast<std::size_t>(config.dds_reassembly_mib) << 20;
  runtime_config.reassembly.per_participant = runtime_config.reassembly.total / 4;
  auto runtime = dcps::DcpsRuntime::start(static_cast<std::uint32_t>(config.domain), prefix, runtime_config);
  if (!runtime) return std::unexpected(ServerError::dds(runtime.error().describe()));
  handle.runtime = std::move(*runtime);
  log_line("dds participant guid-prefix=" + to_hex(prefix.bytes));
  handle.ready_flag = make_flag(true);
  handle.router = std::make_shared<bridge::SharedRouter>();
  handle.feed.emplace(handle.router, handle.metrics);
  auto writers = bridge::bind_topics(handle.runtime, config.topics, *handle.feed);
  if (!writers) return std::unexpected(ServerError::dds(std::move(writers.error())));

  auto listener = bind_listener(config.listen);
  if (!listener) return std::unexpected(std::move(listener.error()));
  handle.bound_address = std::move(listener->address);
  log_line("bound on " + handle.bound_address);

  handle.shutdown_flag = make_flag(false);
  const SharedFlag reload_flag = make_flag(false);
  const std::shared_ptr<access::RotatingTlsConfig> tls = security->tls;

  auto state = std::make_shared<bridge::ServerState>();
  state->shutdown = handle.shutdown_flag;
  state->router = handle.router;
  state->topics = std::make_shared<const std::vector<config::TopicConfig>>(config.topics);
  state->writers = std::make_shared<const bridge::WriterMap>(std::move(*writers));
  state->security = std::make_shared<const access::SecurityCtx>(std::move(*security));
  state->metrics = handle.metrics;
  state->limits.max_connections = connection_limit(config.max_connections);
  auto server =
      bridge::BridgeServer::start(std::move(listener->socket), std::move(state), config.event_loops);
  if (!server) return std::unexpected(ServerError::io(server.error().message()));
  handle.ws_server.emplace(std::move(*server));

  if (const auto address = admin::admin_address(config)) {
    auto endpoint = admin::start_admin_endpoint(
        *address, handle.registry, config.topics, handle.ready_flag, handle.shutdown_flag,
        admin::render_console_page(config.tls_enabled, handle.bound_address));
    if (endpoint) {
      log_line(admin::started_message(*endpoint));
      handle.admin_address = format_socket_address(endpoint->address);
      handle.admin = std::move(*endpoint);
    } else {
      log_line(endpoint.error().message());
    }
  }

  // Without TLS, SIGHUP raises a flag nobody reads: it has no effect.
  auto watcher = install_signal_watcher(handle.shutdown_flag, reload_flag);
  if (watcher) {
    handle.signal_watcher = std::move(*watcher);
  } else {
    log_line("signal watcher init failed: " + watcher.error());
  }
  if (tls) {
    // The daemon serves on without reloads when the thread cannot start.
    if (auto reloader = TlsReloadThread::start(tls, handle.shutdown_flag, reload_flag)) {
      handle.tls_reload.emplace(std::move(*reloader));
    }
  }
  return handle;
}

}  // namespace kelvane::daemon
