/*
 * Buffers spans and log events from any thread and, from a background thread, posts them together
 * with a metrics snapshot of the registries to the three OTLP endpoints. record and record_span
 * append under mutex_ up to fixed caps and count what does not fit. flush swaps the buffers out
 * under the same lock, then posts traces, metrics and logs in that order and stops at the first
 * failure. OtlpFlushThread owns an eventfd that both ends the wait between flushes and interrupts
 * a post in progress; a final flush then sends what remains.
 */
#include "observability/otlp_exporter.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <exception>
#include <system_error>
#include <utility>

#include "common/log.hpp"
#include "common/os_error.hpp"
#include "common/thread_name.hpp"
#include "observability/metric_families.hpp"

namespace kelvane::observability {

namespace {

// How much of a refusing collector's answer is kept for the log.
constexpr std::size_t kMaxErrorBody = 256;

// Plain http gets an empty context. Each TLS context is built once, at create, so a bad
// certificate path is reported at start.
std::expected<SharedSslCtx, std::string> tls_for(const OtlpSignalConfig& config) {
  if (!config.target.tls) return SharedSslCtx{};
  return make_tls_client_context(config.ca_file, config.client_cert_file, config.client_key_file);
}

// Waits until fd is readable or the period passed; true when it became readable.
bool wait_readable(int fd, std::chrono::milliseconds period) {
  // The deadline is fixed once, so EINTR retries do not stretch the wait.
  const auto deadline = std::chrono::steady_clock::now() + period;
  for (;;) {
    // Rounding up turns a remainder of 0.4 ms into a 1 ms poll instead of returning early; the
    // next pass then sees no time left.
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd fds{fd, POLLIN, 0};
    // poll takes its time-out as an int, hence the clamp.
    const int ready = ::poll(&fds, 1, static_cast<int>(std::min<std::int64_t>(left.count(), INT_MAX)));
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return false;
  }
}

// Logs when exports start failing and when they work again, not at every flush.
class FlushReport {
 public:
  // An interrupted flush is skipped entirely, because it only means stopping. Drops are logged
  // whenever there are any. A failure is logged only when a working state turns into a failing
  // one, and recovery only once after failing.
  void after(const std::expected<void, OtlpFlushError>& result, std::uint64_t dropped) {
    if (!result && result.error().interrupted) return;
    if (dropped != 0) {
      log_line("OTLP buffer full: " + std::to_string(dropped) +
               " events or spans dropped since the last export");
    }
    if (!result && !failing_)
      log_line("OTLP export to " + result.error().path + " failed: " + result.error().text);
    if (result && failing_) log_line("OTLP export working again");
    failing_ = !result;
  }

 private:
  bool failing_ = false;
};

void flush_loop(const std::shared_ptr<OtlpExporter>& exporter, int stop_fd,
                std::chrono::milliseconds period) {
  FlushReport report;
  // Nothing ever reads the eventfd, so it stays readable once signalled; that is why the final
  // flush below is called without it, since a post watching it would end at once.
  while (!wait_readable(stop_fd, period)) {
    const auto result = exporter->flush(stop_fd);
    report.after(result, exporter->take_dropped());
  }
  // Stopping: what came since the last flush, bounded by the post's own deadline.
  const auto result = exporter->flush();
  report.after(result, exporter->take_dropped());
}

}  // namespace

// All three TLS contexts are built before the exporter exists; the first failure is reported with
// its signal's name.
std::expected<std::shared_ptr<OtlpExporter>, std::string> OtlpExporter::create(
    OtlpConfig config, OtlpResource resource, std::vector<std::shared_ptr<Registry>> registries) {
  auto traces = tls_for(config.traces);
  if (!traces) return std::unexpected("traces endpoint: " + traces.error());
  auto metrics = tls_for(config.metrics);
  if (!metrics) return std::unexpected("metrics endpoint: " + metrics.error());
  auto logs = tls_for(config.logs);
  if (!logs) return std::unexpected("logs endpoint: " + logs.error());
  return std::shared_ptr<OtlpExporter>(new OtlpExporter(
      Endpoint{std::move(config.traces), std::move(*traces)},
      Endpoint{std::move(config.metrics), std::move(*metrics)},
      Endpoint{std::move(config.logs), std::move(*logs)}, std::move(resource), std::move(registries)));
}

OtlpExporter::OtlpExporter(Endpoint traces, Endpoint metrics, Endpoint logs, OtlpResource resource,
                           std::vector<std::shared_ptr<Registry>> registries)
    : traces_(std::move(traces)),
      metrics_(std::move(metrics)),
      logs_(std::move(logs)),
      resource_(std::move(resource)),
      registries_(std::move(registries)),
      start_unix_nano_(unix_nanos_now()) {}

void OtlpExporter::record(Event event) {
  // The event is stamped before the lock is taken, so waiting for the lock does not shift its
  // time.
  const std::uint64_t observed = unix_nanos_now();
  const std::lock_guard lock(mutex_);
  // At the cap, the newest event is the one dropped; what is already buffered stays.
  if (events_.size() >= kMaxPendingEvents) {
    bump_saturating(dropped_);
    return;
  }
  events_.push_back(BufferedEvent{std::move(event), observed});
}

void OtlpExporter::record_span(Span span) {
  const std::lock_guard lock(mutex_);
  if (spans_.size() >= kMaxPendingSpans) {
    bump_saturating(dropped_);
    return;
  }
  spans_.push_back(std::move(span));
}

std::uint64_t OtlpExporter::take_dropped() {
  const std::lock_guard lock(mutex_);
  // Reset to zero so each report counts only the drops since the last one.
  return std::exchange(dropped_, 0);
}

std::expected<void, OtlpFlushError> OtlpExporter::post(const Endpoint& endpoint, const std::string& body,
                                                       int stop_fd) const {
  // The connect time-out is the smaller of the post's time-out and the default 3000 ms: with 1000
  // ms both are 1000 ms, and with 10000 ms connecting gets 3000 ms.
  const HttpLimits limits{.timeout = endpoint.config.timeout,
                          .connect_timeout = std::min(endpoint.config.timeout, HttpLimits{}.connect_timeout)};
  auto response = http_post(endpoint.config.target, endpoint.tls, endpoint.config.headers, kOtlpContentType,
                            body, limits, stop_fd);
  if (!response) {
    // A Stopped error is marked as interrupted, which keeps FlushReport quiet.
    return std::unexpected(OtlpFlushError{endpoint.config.target.path, response.error().text,
                                          response.error().kind == HttpError::Kind::Stopped});
  }
  // Any 2xx status counts as success. Anything else, status 0 from a missing status line included,
  // becomes an error carrying at most kMaxErrorBody bytes of the body.
  if (response->status >= 200 && response->status <= 299) return {};
  std::string text = "status " + std::to_string(response->status);
  if (!response->body.empty()) text += ": " + response->body.substr(0, kMaxErrorBody);
  return std::unexpected(OtlpFlushError{endpoint.config.target.path, std::move(text)});
}

std::expected<void, OtlpFlushError> OtlpExporter::flush(int stop_fd) {
  std::vector<Span> spans;
  std::vector<BufferedEvent> events;
  {
    const std::lock_guard lock(mutex_);
    // Swapping under the lock keeps record and record_span free during the network calls. The
    // items taken out are not put back, so when a post fails they are discarded along with any
    // later signals in this flush.
    spans.swap(spans_);
    events.swap(events_);
  }
  if (!spans.empty()) {
    if (auto posted = post(traces_, render_traces_document(resource_, spans), stop_fd); !posted)
      return posted;
  }
  // Metrics are posted on every flush while there are registries, even when nothing else changed,
  // with the exporter's creation time as the start of the window.
  if (!registries_.empty()) {
    const RegistrySnapshot snapshot = snapshot_all(registries_);
    if (auto posted =
            post(metrics_, render_metrics_document(resource_, snapshot, start_unix_nano_, unix_nanos_now()),
                 stop_fd);
        !posted) {
      return posted;
    }
  }
  if (!events.empty()) return post(logs_, render_logs_document(resource_, events), stop_fd);
  return {};
}

std::expected<OtlpFlushThread, std::string> OtlpFlushThread::start(std::shared_ptr<OtlpExporter> exporter,
                                                                   std::chrono::milliseconds period) {
  OtlpFlushThread flusher;
  // The eventfd is shared with the thread through a shared_ptr, so it stays open as long as the
  // thread runs, even if the OtlpFlushThread is moved.
  flusher.stop_fd_ = std::make_shared<UniqueFd>(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!flusher.stop_fd_->valid()) return std::unexpected(os_error_text(errno));
  try {
    flusher.thread_ = std::thread([exporter = std::move(exporter), stop = flusher.stop_fd_, period] {
      set_current_thread_name(kOtlpThreadName);
      // Catching here keeps an exception from leaving the thread function, which would call
      // std::terminate.
      try {
        flush_loop(exporter, stop->get(), period);
      } catch (const std::exception& e) {
        log_line(std::string("OTLP exporter stopped: ") + e.what());
      } catch (...) {
        log_line("OTLP exporter stopped: unknown failure");
      }
    });
  } catch (const std::system_error& e) {
    return std::unexpected(os_error_text(e.code().value()));
  }
  return flusher;
}

void OtlpFlushThread::stop() {
  // Not joinable means the thread was never started or has already been stopped, so a second stop
  // does nothing.
  if (!thread_.joinable()) return;
  const std::uint64_t one = 1;
  (void)::write(stop_fd_->get(), &one, sizeof one);
  thread_.join();
}

}  // namespace kelvane::observability
