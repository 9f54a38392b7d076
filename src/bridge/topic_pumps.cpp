/*
 * Runs one thread per topic reader; each thread pops samples from its reader's channel and
 * dispatches the alive ones to the shared router. All threads share the pumps' stop flag and the
 * daemon's shutdown flag, and re-read both between pops. Each pop waits at most kPumpPollInterval.
 * stop(), which the destructor also calls, raises the stop flag and joins every thread.
 */
#include "bridge/topic_pumps.hpp"

#include <string>
#include <utility>
#include <variant>

#include "common/log.hpp"

namespace kelvane::bridge {

namespace {

using Status = Mpsc<dcps::UserSample>::PopStatus;

void pump(TopicReader& reader, SharedRouter& router, const std::atomic<bool>& shutdown,
          const std::atomic<bool>& stop, const observability::BridgeMetrics& metrics) {
  while (!shutdown.load() && !stop.load()) {
    auto next = reader.samples.pop_for(kPumpPollInterval);
    // A disconnected channel ends the pump for good; a timeout only loops back so the flags are
    // read again.
    if (next.status == Status::Disconnected) return;
    if (next.status == Status::Timeout) continue;
    const auto* alive = std::get_if<dcps::AliveSample>(&*next.value);
    if (alive == nullptr) continue;  // a disposal or unregistration has no data to show
    metrics.dds_samples_out->inc();
    dispatch(router, reader.topic, alive->data);
  }
}

}  // namespace

std::expected<TopicPumps, std::error_code> TopicPumps::start(
    std::vector<TopicReader> readers, const std::shared_ptr<SharedRouter>& router,
    const std::shared_ptr<std::atomic<bool>>& shutdown, const observability::BridgeMetrics& metrics) {
  TopicPumps pumps;
  pumps.threads_.reserve(readers.size());
  for (TopicReader& reader : readers) {
    // std::thread's constructor throws std::system_error when no thread can be started.
    try {
      pumps.threads_.emplace_back(
          [reader = std::move(reader), router, shutdown, stop = pumps.stop_, metrics]() mutable {
            // An exception thrown by pumping is logged and ends only this thread; one that escaped
            // the thread's function would call std::terminate.
            try {
              pump(reader, *router, *shutdown, *stop, metrics);
            } catch (const std::exception& e) {
              log_line(std::string("topic pump failed: ") + e.what());
            }
          });
    } catch (const std::system_error& e) {
      return std::unexpected(e.code());  // `pumps` stops the threads already running
    }
  }
  return pumps;
}

TopicPumps::~TopicPumps() { stop(); }

void TopicPumps::stop() {
  // A moved-from object holds a null stop_, since the defaulted move takes the shared pointer.
  // This test keeps its destructor from dereferencing null.
  if (stop_) stop_->store(true);
  for (std::thread& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
  // Clearing the list makes a second call join nothing.
  threads_.clear();
}

}  // namespace kelvane::bridge
