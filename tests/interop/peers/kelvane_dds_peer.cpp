// Interop peer on our own runtime, with the command line and output of the other
// vendors' peers (see peer_common.h): the second participant of runtime-to-runtime tests
// and the echo of latency benchmarks.

#include <cstdio>
#include <optional>
#include <thread>

#include "peer_common.h"
#include "runtime_endpoints.hpp"
#include "text_payload.hpp"

namespace {

using namespace std::chrono_literals;
using kelvane::dcps::AliveSample;
using kelvane::dcps::DcpsRuntime;
using kelvane::dcps::UserSample;

// RuntimePeer maps the shared peer options onto the runtime's user endpoint API, going through a
// DcpsRuntime reference owned by main. create registers a reader, a writer or both according to
// role. run takes samples from the reader's queue, prints status changes and publishes. Samples
// are encoded and decoded with the text_payload helpers, and an echo writes back the received
// bytes without re-encoding them. main starts the runtime for the domain and lease, destroys the
// peer, then shuts the runtime down before printing bye.
constexpr auto kAckWait = 30s;

class RuntimePeer {
 public:
  RuntimePeer(const peer_options& options, DcpsRuntime& runtime) : options_(options), runtime_(runtime) {}

  bool create() {
    kelvane::interop::TextEndpoint endpoint{options_.topic, options_.reliable != 0,
                                            options_.transient_local != 0};
    if (options_.role != PEER_PUB) {
      // Registration returns the reader's entity id paired with the receiving end of its sample
      // queue.
      auto reader = runtime_.register_user_reader(kelvane::interop::text_reader_config(endpoint));
      if (!reader) return failed("reader", reader.error());
      reader_ = reader->first;
      samples_.emplace(std::move(reader->second));
    }
    if (options_.role != PEER_SUB) {
      // The same endpoint value is reused, so the echo writer keeps the reader's reliability and
      // durability and only changes topic.
      if (options_.role == PEER_ECHO) endpoint.topic = options_.echo_topic;
      auto writer = runtime_.register_user_writer(kelvane::interop::text_writer_config(endpoint));
      if (!writer) return failed("writer", writer.error());
      writer_ = *writer;
    }
    return true;
  }

  void run() {
    peer_say("ready");
    while (!peer_stop_requested()) {
      const bool writing = options_.role == PEER_PUB && (options_.count == 0 || written_ < options_.count);
      const auto wait = writing && options_.period_ms > 0 ? 1ms : 100ms;
      if (samples_) {
        // Handles at most one sample per pass; status reporting and publishing run after each pop
        // or timeout.
        auto popped = samples_->pop_for(wait);
        if (popped.value) handle(*popped.value);
      } else {
        std::this_thread::sleep_for(wait);
      }
      report_statuses();
      if (options_.role == PEER_PUB) publish_due();
    }
  }

 private:
  // Always returns false so create can return its result directly.
  static bool failed(const char* what, const kelvane::dcps::DdsError& error) {
    std::fprintf(stderr, "runtime peer: cannot register the %s: %s\n", what, error.describe().c_str());
    return false;
  }

  void handle(const UserSample& sample) {
    // Only alive samples carry data; other sample kinds are ignored.
    const auto* alive = std::get_if<AliveSample>(&sample);
    if (alive == nullptr) return;
    const auto value = kelvane::interop::decode_text(alive->data.span());
    // Undecodable payloads print their size and are not counted as received.
    if (!value) {
      peer_say("bad-sample %zu", alive->data.size());
      return;
    }
    if (received_++ == 0) first_sample_at_ = peer_seconds();
    peer_report_sample(&options_, value->data(), value->size());
    if (options_.role == PEER_ECHO) write(alive->data.span());
    if (received_ == options_.count)
      peer_say("received %u %.6f", received_, peer_seconds() - first_sample_at_);
  }

  // The error is printed here so callers only need the success flag.
  bool write(std::span<const std::uint8_t> payload) {
    auto written = runtime_.write_user_sample(*writer_, payload);
    if (!written) peer_say("write-failed %s", written.error().describe().c_str());
    return written.has_value();
  }

  void report_statuses() {
    if (writer_) {
      report_count("matched-readers", runtime_.matched_remote_readers(*writer_), matched_readers_);
      report_incompatible(*writer_, writer_incompatible_);
    }
    if (reader_) {
      report_count("matched-writers", runtime_.matched_remote_writers(*reader_), matched_writers_);
      report_incompatible(*reader_, reader_incompatible_);
    }
  }

  // Prints only on change; since last starts at 0, a count of 0 is never printed.
  static void report_count(const char* what, std::size_t now, std::size_t& last) {
    if (now == last) return;
    last = now;
    peer_say("%s %zu", what, now);
  }

  // Prints the last policy id whenever the runtime's total differs from the last one seen.
  void report_incompatible(const kelvane::rtps::EntityId& endpoint, std::int32_t& last_total) {
    const auto status = runtime_.incompatible_qos(endpoint);
    if (status.total == last_total) return;
    last_total = status.total;
    peer_say("incompatible %u", status.last_policy_id);
  }

  // Writes what is due now: the whole burst without a period, else one sample per period.
  void publish_due() {
    const bool endless = options_.count == 0;
    // Same pacing as the Fast DDS peer: wait for enough matched readers, send the whole burst when
    // there is no period, otherwise one sample per period. A failed write returns before counting,
    // so the same index is retried on a later pass.
    if ((!endless && written_ == options_.count) || matched_readers_ < options_.wait_readers) return;
    while ((endless || written_ < options_.count) && !peer_stop_requested()) {
      if (options_.period_ms > 0 && peer_seconds() < next_write_at_) return;
      if (!write(kelvane::interop::encode_text(kelvane::interop::sample_value(written_, options_.size))))
        return;
      ++written_;
      next_write_at_ = peer_seconds() + options_.period_ms / 1000.0;
    }
    if (endless || peer_stop_requested()) return;
    peer_say("written %u", written_);
    if (options_.reliable)
      peer_say(runtime_.wait_for_acknowledgements(*writer_, kAckWait) ? "acked" : "ack-timeout");
  }

  peer_options options_;
  DcpsRuntime& runtime_;
  // Left empty when the role needs no such endpoint; report_statuses tests them.
  std::optional<kelvane::rtps::EntityId> reader_, writer_;
  std::optional<kelvane::Mpsc<UserSample>::Receiver> samples_;
  std::size_t matched_readers_ = 0, matched_writers_ = 0;
  std::int32_t reader_incompatible_ = 0, writer_incompatible_ = 0;
  std::uint32_t written_ = 0, received_ = 0;
  double first_sample_at_ = 0, next_write_at_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  peer_options options{};
  const int status = peer_prepare(argc, argv, &options);
  if (status >= 0) return status;
  if (options.role == PEER_PING) {
    std::fputs("runtime peer: only the Cyclone peer pings\n", stderr);
    return 2;
  }
  // The lease is given in whole seconds from the options.
  auto runtime = kelvane::interop::start_runtime(options.domain, std::chrono::seconds(options.lease_s));
  if (!runtime) {
    std::fprintf(stderr, "runtime peer: cannot start the runtime: %s\n", runtime.error().describe().c_str());
    return 1;
  }
  {
    // The inner scope destroys the peer before the runtime is shut down.
    RuntimePeer peer(options, **runtime);
    if (!peer.create()) return 1;
    peer.run();
  }
  (*runtime)->shutdown();
  peer_say("bye");
  return 0;
}
