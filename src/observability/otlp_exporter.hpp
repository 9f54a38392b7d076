#pragma once

// Ships what the daemon knows about itself to an OpenTelemetry collector over OTLP/HTTP
// JSON: at every flush the metrics of its registries (the families of /metrics), and the
// events and spans recorded since the last flush. A flush thread posts every period and
// once more when it is stopped; a stop interrupts a post in progress.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/unique_fd.hpp"
#include "observability/event.hpp"
#include "observability/otlp_config.hpp"
#include "observability/otlp_json.hpp"
#include "observability/registry.hpp"
#include "observability/span.hpp"

namespace kelvane::observability {

inline constexpr std::string_view kOtlpThreadName = "kelvane-ws-otlp";
inline constexpr std::chrono::milliseconds kOtlpFlushPeriod{5000};
// Events and spans kept between two flushes; beyond, new ones are dropped and counted.
inline constexpr std::size_t kMaxPendingEvents = 8192;
inline constexpr std::size_t kMaxPendingSpans = 8192;
inline constexpr std::string_view kOtlpContentType = "application/json";

struct OtlpFlushError {
  std::string path;          // the signal's path, "/v1/metrics" …
  std::string text;          // why: the transport error, or "status N: <start of the body>"
  bool interrupted = false;  // by the stop signal: not the collector's fault
};

class OtlpExporter final : public Sink {
 public:
  // Builds the TLS contexts of https endpoints; an unreadable certificate or key is an
  // error here, so that nothing is ever sent in clear text to an https endpoint.
  [[nodiscard]] static std::expected<std::shared_ptr<OtlpExporter>, std::string> create(
      OtlpConfig config, OtlpResource resource, std::vector<std::shared_ptr<Registry>> registries);

  void record(Event event) override;
  void record_span(Span span);

  // Takes the pending spans and events and posts traces, metrics and logs, in that order;
  // the first failure ends the flush and what was not posted is dropped. A readable
  // stop_fd (when >= 0) interrupts it.
  [[nodiscard]] std::expected<void, OtlpFlushError> flush(int stop_fd = -1);

  // Events and spans dropped because the buffers were full, since the last call.
  [[nodiscard]] std::uint64_t take_dropped();

 private:
  struct Endpoint {
    OtlpSignalConfig config;
    SharedSslCtx tls;
  };

  OtlpExporter(Endpoint traces, Endpoint metrics, Endpoint logs, OtlpResource resource,
               std::vector<std::shared_ptr<Registry>> registries);
  [[nodiscard]] std::expected<void, OtlpFlushError> post(const Endpoint& endpoint, const std::string& body,
                                                         int stop_fd) const;

  const Endpoint traces_, metrics_, logs_;
  const OtlpResource resource_;
  const std::vector<std::shared_ptr<Registry>> registries_;
  const std::uint64_t start_unix_nano_;

  std::mutex mutex_;
  std::vector<Span> spans_;            // guarded by mutex_
  std::vector<BufferedEvent> events_;  // guarded by mutex_
  std::uint64_t dropped_ = 0;          // guarded by mutex_
};

// The flush thread "kelvane-ws-otlp". stop() (or the destructor) wakes it at once; it
// then flushes one last time and ends.
class OtlpFlushThread {
 public:
  [[nodiscard]] static std::expected<OtlpFlushThread, std::string> start(
      std::shared_ptr<OtlpExporter> exporter, std::chrono::milliseconds period = kOtlpFlushPeriod);
  OtlpFlushThread(OtlpFlushThread&&) noexcept = default;
  OtlpFlushThread& operator=(OtlpFlushThread&&) = delete;
  ~OtlpFlushThread() { stop(); }

  void stop();

 private:
  OtlpFlushThread() = default;

  std::shared_ptr<UniqueFd> stop_fd_;  // an eventfd, readable once stop() was called
  std::thread thread_;
};

}  // namespace kelvane::observability
