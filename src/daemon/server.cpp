/*
 * Builds the running bridge and takes it down again. start creates each part in dependency order
 * inside one DaemonHandle and returns early on a fatal failure, so the handle's destructor
 * releases whatever already exists. The optional parts (admin endpoint, signal watcher, TLS
 * reload, OTLP) only log when they fail. The shutdown flag is shared with the event loops, the
 * admin endpoint and the helper threads, and DaemonHandle::shutdown tells clients and DDS peers
 * before it joins the remaining threads.
 */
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
#include "config/config_warnings.hpp"
#include "daemon/listener.hpp"
#include "daemon/signals.hpp"
#include "dcps/guid_prefix.hpp"

namespace kelvane::daemon {

namespace {

constexpr std::string_view kServiceName = "kelvane-ws-bridged";
constexpr std::string_view kServiceVersion = "1.0.0-rc.1";

// Reads the current soft RLIMIT_NOFILE and gives no value when the call fails or the limit is
// unlimited, so the caller keeps its own bound.
std::optional<std::uint64_t> open_file_soft_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return std::nullopt;
  return static_cast<std::uint64_t>(limit.rlim_cur);
}

// The exporter the environment asks for, not started yet; or why there is none.
struct OtlpSetup {
  std::shared_ptr<observability::OtlpExporter> exporter;
  std::vector<std::string> lines;  // logged when the exporter would start
};

// There are three outcomes. A configuration error gives no exporter and one line saying so; an
// environment without OTLP settings gives an empty setup; otherwise it gives an exporter over both
// registries, with the configuration notes kept for start_otlp to log.
OtlpSetup otlp_exporter(const rtps::GuidPrefix& prefix,
                        std::vector<std::shared_ptr<observability::Registry>> registries) {
  auto config =
      observability::otlp_config_from_env(observability::process_env, kServiceName, kServiceVersion);
  if (!config) return {nullptr, {"OTLP configuration error: " + config.error() + " (no OTLP export)"}};
  if (!*config) return {};
  std::vector<std::string> lines = (*config)->notes;
  observability::OtlpResource resource{(*config)->resource, std::string(kServiceVersion)};
  // Tells the bridges of one deployment apart, as the participant's prefix does on DDS.
  resource.attributes.emplace_back("service.instance.id", to_hex(prefix.bytes));
  auto exporter =
      observability::OtlpExporter::create(std::move(**config), std::move(resource), std::move(registries));
  if (!exporter) return {nullptr, {"OTLP configuration error: " + exporter.error() + " (no OTLP export)"}};
  return {std::move(*exporter), std::move(lines)};
}

// Logs the collected lines even when there is no exporter; if the flush thread fails to start,
// this is logged and handle.otlp stays empty, and start does not fail.
void start_otlp(const OtlpSetup& otlp, DaemonHandle& handle) {
  for (const std::string& line : otlp.lines) log_line(line);
  if (!otlp.exporter) return;
  auto thread = observability::OtlpFlushThread::start(otlp.exporter);
  if (!thread) {
    log_line("OTLP spawn failed: " + thread.error());
    return;
  }
  handle.otlp.emplace(std::move(*thread));
  log_line("OTLP exporter active");
}

}  // namespace

// With a soft limit of 1024 the bound is 1024 - 256 = 768, and the result is the smaller of that
// and kDefaultMaxConnections; a soft limit of 256 or less gives a bound of 1. A configured value
// is used as given, even zero.
std::size_t connection_limit(const std::optional<std::uint64_t>& configured) {
  if (configured) return static_cast<std::size_t>(*configured);
  std::uint64_t limit = bridge::kDefaultMaxConnections;
  if (const auto files = open_file_soft_limit()) {
    limit = std::min(limit, *files > kReservedDescriptors ? *files - kReservedDescriptors : 1);
  }
  return static_cast<std::size_t>(limit);
}

DaemonHandle::~DaemonHandle() { shutdown(); }

// Until start sets shutdown_flag (for example after a move, or when start failed before binding
// the listener), this returns at once and the members are released by their own destructors. Each
// part is reset right after it is stopped.
void DaemonHandle::shutdown() {
  if (!shutdown_flag) return;  // moved from
  raise_flag(shutdown_flag);
  // Cleared before anything stops, so readiness reads false for the whole teardown.
  if (ready_flag) ready_flag->exchange(false);

  // The wake-up connection is made first, so the admin thread has left accept by the time admin is
  // reset and joined below.
  if (admin_address) wake_by_connecting(*admin_address, kWakeConnectTimeout);
  if (ws_server) ws_server->shutdown();
  ws_server.reset();
  if (feed) feed->close();
  feed.reset();
  // Sends our disposal, so peers drop this participant at once.
  if (runtime) runtime->shutdown();
  runtime.reset();
  admin.reset();
  otlp.reset();
  if (tls_reload) tls_reload->stop();
  tls_reload.reset();
  if (signal_watcher) stop_signal_watcher(*signal_watcher);
  signal_watcher.reset();
}

std::expected<DaemonHandle, ServerError> start(config::DaemonConfig config) {
  log_line("starting on " + config.listen + " domain=" + std::to_string(config.domain) +
           " topics=" + std::to_string(config.topics.size()));
  for (const std::string& warning : config::config_warnings(config)) log_line(warning);

  DaemonHandle handle;
  handle.registry = std::make_shared<observability::Registry>();
  handle.metrics = observability::BridgeMetrics::register_in(*handle.registry);

  auto security = access::ctx_from_daemon_config(config);
  // A failure to build the security context is reported as a Bind error prefixed with "security:
  // ".
  if (!security) return std::unexpected(ServerError::bind("security: " + security.error().to_string()));
  if (config.tls_enabled) {
    log_line("TLS active (cert=" + config.cert_file +
             ", mtls=" + (config.client_ca_file.empty() ? "false" : "true") + ")");
  }
  log_line("auth-mode=" + config.auth_mode + " acl-entries=" + std::to_string(config.acl.size()));

  const rtps::GuidPrefix prefix = dcps::unique_guid_prefix();
  // Read before the participant starts, so that its events reach the exporter.
  auto otlp = otlp_exporter(prefix, {handle.registry, observability::DEFAULT_REGISTRY()});
  dcps::RuntimeConfig runtime_config;
  if (otlp.exporter) runtime_config.sink = otlp.exporter;
  // One participant may take a quarter of it, so that a forged one cannot pin it all.
  runtime_config.reassembly.total = static_cast<std::size_t>(config.dds_reassembly_mib) << 20;
  // With dds_reassembly_mib = 64, the total is 64 << 20 = 67108864 bytes and each participant may
  // hold 16777216 of them.
  runtime_config.reassembly.per_participant = runtime_config.reassembly.total / 4;
  auto runtime = dcps::DcpsRuntime::start(static_cast<std::uint32_t>(config.domain), prefix, runtime_config);
  if (!runtime) return std::unexpected(ServerError::dds(runtime.error().describe()));
  handle.runtime = std::move(*runtime);
  log_line("dds participant guid-prefix=" + to_hex(prefix.bytes));
  // Created false before the admin endpoint receives it, and raised only as the last step of
  // start.
  handle.ready_flag = make_flag(false);
  handle.router = std::make_shared<bridge::SharedRouter>();
  handle.feed.emplace(handle.router, handle.metrics);
  auto writers = bridge::bind_topics(handle.runtime, config.topics, *handle.feed, *handle.registry);
  if (!writers) return std::unexpected(ServerError::dds(std::move(writers.error())));

  auto listener = bind_listener(config.listen);
  if (!listener) return std::unexpected(std::move(listener.error()));
  handle.bound_address = std::move(listener->address);
  log_line("bound on " + handle.bound_address);

  // From here on the flag exists, so a later failure gets the full teardown from the handle's
  // destructor.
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

  // The admin endpoint is optional. If it fails to start, the failure is logged and start
  // continues; admin_address then stays empty, so shutdown makes no wake-up connection.
  if (const auto address = admin::admin_address(config)) {
    auto endpoint = admin::start_admin_endpoint(
        *address, {handle.registry, observability::DEFAULT_REGISTRY()}, config.topics, handle.ready_flag,
        handle.shutdown_flag, admin::render_console_page(config.tls_enabled, handle.bound_address));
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
  // The OTLP lines are logged and the flush thread started only after everything else, even though
  // the exporter was already made the participant's sink.
  start_otlp(otlp, handle);
  handle.ready_flag->store(true);
  return handle;
}

}  // namespace kelvane::daemon
