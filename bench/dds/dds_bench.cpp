// Throughput and latency of our runtime against Cyclone DDS, beside Cyclone's own ddsperf
// between two Cyclone processes, measured in the same run. Starts DDS participants: run
// it inside a private network namespace (bench/dds/run does).
//
//   kelvane-dds-bench [SAMPLES [ROUND_TRIPS]]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "peer_process.hpp"
#include "runtime_endpoints.hpp"
#include "text_payload.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using kelvane::interop::PeerProcess;

constexpr std::uint32_t kSampleSize = 1024;
// A string of 59 characters serializes to 64 bytes: length, characters, terminator.
constexpr std::uint32_t kPingValueSize = 59;
constexpr std::uint32_t kWarmUpRoundTrips = 200;
// Samples written between two waits for acknowledgement, as a blocking DDS writer's flow
// control would pace them: beyond a few hundred in flight, a reader's socket buffer
// overflows and repairs dominate.
constexpr std::uint32_t kWriteWindow = 256;
// Samples the Cyclone writer sends together (Cyclone's write batching): a batching
// application's traffic, as our writer's window is written deferred and flushed.
constexpr std::uint32_t kPublisherBatch = 64;
constexpr auto kWait = 60s;
constexpr int kDdsperfSeconds = 6;
constexpr const char* kCycloneConfig =
    "<CycloneDDS><Domain id=\"any\"><General><Interfaces><NetworkInterface name=\"lo\" multicast=\"true\"/>"
    "</Interfaces><AllowMulticast>true</AllowMulticast></General></Domain></CycloneDDS>";

struct Failure {
  std::string what;
};

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

std::shared_ptr<kelvane::dcps::DcpsRuntime> start_runtime(std::uint32_t domain) {
  auto runtime = kelvane::interop::start_runtime(domain, 10s);
  if (!runtime) throw Failure{"runtime did not start: " + runtime.error().describe()};
  return *runtime;
}

std::unique_ptr<PeerProcess> start_peer(const char* program, std::vector<std::string> args) {
  auto peer = std::make_unique<PeerProcess>(program, std::move(args));
  if (!peer->await_line("ready", 10s)) throw Failure{"peer never ready; " + peer->describe()};
  return peer;
}

void await(bool ok, const char* what, const PeerProcess& peer) {
  if (!ok) throw Failure{std::string(what) + "; " + peer.describe()};
}

std::vector<std::string> peer_args(const char* role, const char* topic, std::uint32_t domain,
                                   std::uint32_t count, std::uint32_t size) {
  return {"--role",   role,
          "--topic",  topic,
          "--domain", std::to_string(domain),
          "--count",  std::to_string(count),
          "--size",   std::to_string(size),
          "--quiet"};
}

// Reliable 1 KiB samples from our writer to a Cyclone reader: first write to last
// acknowledgement.
double runtime_to_cyclone(std::uint32_t samples) {
  constexpr std::uint32_t kDomain = 80;
  auto runtime = start_runtime(kDomain);
  auto writer = runtime->register_user_writer(kelvane::interop::text_writer_config({"throughput"}));
  if (!writer) throw Failure{writer.error().describe()};
  auto peer = start_peer(KELVANE_CYCLONE_PEER, peer_args("sub", "throughput", kDomain, samples, kSampleSize));
  await(runtime->wait_for_matches(*writer, 1, kWait), "no match", *peer);
  // A volatile reader takes only what is written after it matched the writer itself.
  await(peer->await_line("matched-writers 1", kWait).has_value(), "the peer never matched our writer", *peer);
  // Cyclone's volatile reader starts where the first heartbeat it takes in says; when the
  // datagrams before it are dropped (a busy machine overflows its socket buffer), it skips
  // those samples. So the writing starts once the reader has answered our first heartbeat.
  await(runtime->wait_for_acknowledgements(*writer, kWait), "the peer never answered our heartbeat", *peer);
  const auto payload = kelvane::interop::encode_text(kelvane::interop::sample_value(0, kSampleSize));
  const auto start = Clock::now();
  // Written as a batching application writes: deferred, so that samples share datagrams,
  // and flushed before waiting.
  const auto flush = [&] {
    if (!runtime->flush_user_writer(*writer)) throw Failure{"flush failed"};
    await(runtime->wait_for_acknowledgements(*writer, kWait), "no acks", *peer);
  };
  for (std::uint32_t i = 0; i < samples; ++i) {
    if (!runtime->write_user_sample(*writer, payload, kelvane::dcps::Send::Deferred))
      throw Failure{"write failed"};
    if ((i + 1) % kWriteWindow == 0) flush();
  }
  flush();
  const double took = seconds_since(start);
  await(peer->await_line("received", kWait).has_value(), "the peer missed samples", *peer);
  return samples / took;
}

// Reliable 1 KiB samples from a batching Cyclone writer to our reader: first to last sample.
double cyclone_to_runtime(std::uint32_t samples) {
  constexpr std::uint32_t kDomain = 81;
  auto runtime = start_runtime(kDomain);
  auto reader = runtime->register_user_reader(kelvane::interop::text_reader_config({"throughput"}));
  if (!reader) throw Failure{reader.error().describe()};
  auto args = peer_args("pub", "throughput", kDomain, samples, kSampleSize);
  args.insert(args.end(), {"--batch", std::to_string(kPublisherBatch)});
  auto peer = start_peer(KELVANE_CYCLONE_PEER, std::move(args));
  std::optional<Clock::time_point> first;
  std::uint32_t received = 0;
  const auto deadline = Clock::now() + kWait;
  while (received < samples && Clock::now() < deadline) {
    auto popped = reader->second.pop_for(100ms);
    if (!popped.value || !std::holds_alternative<kelvane::dcps::AliveSample>(*popped.value)) continue;
    if (received++ == 0) first = Clock::now();
  }
  await(received == samples, "our reader missed samples", *peer);
  return (samples - 1) / seconds_since(*first);
}

// 64-byte round trips through an echo peer; returns the sorted round-trip times in µs.
std::vector<double> round_trips(const char* echo_program, std::uint32_t domain, std::uint32_t count) {
  auto runtime = start_runtime(domain);
  auto writer = runtime->register_user_writer(kelvane::interop::text_writer_config({"ping"}));
  auto reader = runtime->register_user_reader(kelvane::interop::text_reader_config({"pong"}));
  if (!writer || !reader) throw Failure{"endpoints not registered"};
  auto args = peer_args("echo", "ping", domain, 0, 0);
  args.insert(args.end(), {"--echo-topic", "pong"});
  auto peer = start_peer(echo_program, std::move(args));
  await(runtime->wait_for_matches(*writer, 1, kWait) && runtime->wait_for_matches(reader->first, 1, kWait),
        "no match", *peer);
  await(peer->await_line("matched-readers 1", kWait).has_value(), "the echo never matched our reader", *peer);
  const auto payload = kelvane::interop::encode_text(kelvane::interop::sample_value(0, kPingValueSize));
  std::vector<double> times;
  for (std::uint32_t i = 0; i < kWarmUpRoundTrips + count; ++i) {
    const auto start = Clock::now();
    if (!runtime->write_user_sample(*writer, payload)) throw Failure{"write failed"};
    auto popped = reader->second.pop_for(kWait);
    if (!popped.value) throw Failure{"no echo of ping " + std::to_string(i) + "; " + peer->describe()};
    if (i >= kWarmUpRoundTrips) times.push_back(seconds_since(start) * 1e6);
  }
  std::sort(times.begin(), times.end());
  return times;
}

// The number after `key` in `line`, if any.
std::optional<double> number_after(const std::string& line, const std::string& key) {
  const auto at = line.find(key);
  if (at == std::string::npos) return std::nullopt;
  return std::strtod(line.c_str() + at + key.size(), nullptr);
}

// The same round trips between two Cyclone processes, timed as ours are (write to the
// take of the echo, the waiting thread woken by a waitset): the reference for ours.
std::pair<double, double> cyclone_round_trips(std::uint32_t domain, std::uint32_t count) {
  auto echo_args = peer_args("echo", "ping", domain, 0, 0);
  echo_args.insert(echo_args.end(), {"--echo-topic", "pong"});
  auto echo = start_peer(KELVANE_CYCLONE_PEER, std::move(echo_args));
  auto ping_args = peer_args("ping", "ping", domain, count, kPingValueSize);
  ping_args.insert(ping_args.end(), {"--echo-topic", "pong"});
  auto ping = start_peer(KELVANE_CYCLONE_PEER, std::move(ping_args));
  const auto line = ping->await_line("round-trips", kWait);
  await(line.has_value(), "the Cyclone ping never finished", *ping);
  return {number_after(*line, " p50 ").value_or(0), number_after(*line, " p99 ").value_or(0)};
}

double percentile(const std::vector<double>& sorted, double fraction) {
  return sorted[std::min(sorted.size() - 1, static_cast<std::size_t>(fraction * sorted.size()))];
}

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// ddsperf between two Cyclone processes: `second` runs for the measurement while `first`
// serves it; returns `second`'s per-second report lines (or `first`'s when `report_first`).
std::vector<std::string> run_ddsperf(std::uint32_t domain, std::vector<std::string> first,
                                     std::vector<std::string> second, bool report_first) {
  const std::vector<std::string> common{"-i", std::to_string(domain), "-D", std::to_string(kDdsperfSeconds)};
  first.insert(first.begin(), common.begin(), common.end());
  second.insert(second.begin(), common.begin(), common.end());
  PeerProcess serving(KELVANE_DDSPERF, first);
  PeerProcess measuring(KELVANE_DDSPERF, second);
  PeerProcess& reporting = report_first ? serving : measuring;
  const auto deadline = std::chrono::seconds(kDdsperfSeconds + 10);
  static_cast<void>(measuring.wait_exit(deadline));
  static_cast<void>(serving.wait_exit(deadline));
  return reporting.lines("[");
}

void print_rate(const char* what, double rate) { std::printf("  %-34s %10.0f samples/s\n", what, rate); }

void print_latency(const char* what, double p50, double p99) {
  std::printf("  %-34s p50 %8.1f us   p99 %8.1f us\n", what, p50, p99);
}

void measure_ddsperf() {
  std::vector<double> rates;
  for (const auto& line : run_ddsperf(90, {"sub"}, {"pub", "size", "1k"}, true)) {
    if (auto rate = number_after(line, " rate ")) rates.push_back(*rate * 1000);
  }
  if (!rates.empty()) rates.erase(rates.begin());  // the first second holds discovery
  print_rate("Cyclone -> Cyclone (ddsperf)", median(rates));
  // ddsperf prints half of each round trip: its pings per second times the time it prints
  // come to one half of every second, however fast the machine runs.
  std::vector<double> p50s, p99s, pings_per_second;
  for (const auto& line : run_ddsperf(91, {"pong", "waitset"}, {"ping", "size", "64", "waitset"}, false)) {
    auto p50 = number_after(line, " 50% ");
    auto p99 = number_after(line, " 99% ");
    auto pings = number_after(line, " cnt ");
    if (p50 && p99 && pings) {
      p50s.push_back(*p50);
      p99s.push_back(*p99);
      pings_per_second.push_back(*pings);
    }
  }
  print_latency("Cyclone <-> Cyclone (ddsperf prints)", median(p50s), median(p99s));
  print_latency("  so its round trip (2x)", 2 * median(p50s), 2 * median(p99s));
  const double rate = median(pings_per_second);
  std::printf("  %-34s %10.0f round trips/s, one every %.1f us\n", "  ddsperf's pace", rate,
              rate > 0 ? 1e6 / rate : 0.0);
}

}  // namespace

int main(int argc, char** argv) {
  const auto samples = static_cast<std::uint32_t>(argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 300000);
  const auto count = static_cast<std::uint32_t>(argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 5000);
  if (samples < 2 || count < 1) {
    std::fputs("usage: kelvane-dds-bench [SAMPLES>=2 [ROUND_TRIPS>=1]]\n", stderr);
    return 2;
  }
  setenv("CYCLONEDDS_URI", kCycloneConfig, 1);
  try {
    std::printf("reliable %u-character Text samples (1 KiB), %u samples\n", kSampleSize, samples);
    print_rate("runtime -> Cyclone", runtime_to_cyclone(samples));
    print_rate("Cyclone -> runtime", cyclone_to_runtime(samples));
    std::printf("64-byte round trips, %u after %u warm-up\n", count, kWarmUpRoundTrips);
    for (auto [what, program, domain] : {std::tuple{"runtime <-> Cyclone echo", KELVANE_CYCLONE_PEER, 82u},
                                         std::tuple{"runtime <-> runtime echo", KELVANE_RUNTIME_PEER, 83u}}) {
      const auto times = round_trips(program, domain, count);
      print_latency(what, percentile(times, 0.5), percentile(times, 0.99));
    }
    const auto [p50, p99] = cyclone_round_trips(84, count);
    print_latency("Cyclone ping <-> Cyclone echo", p50, p99);
    std::printf("Cyclone DDS's own ddsperf, %d s each (1 KiB is its sample size)\n", kDdsperfSeconds);
    measure_ddsperf();
  } catch (const Failure& failure) {
    std::fprintf(stderr, "kelvane-dds-bench: %s\n", failure.what.c_str());
    return 1;
  }
  return 0;
}
