// End-to-end figures of the bridge: the real daemon, real WebSocket clients and a Cyclone
// DDS peer (the interop peer, type Text), beside Cyclone's own ddsperf measured in the
// same run. Starts DDS participants: run it inside a private network namespace
// (bench/load/run-dds does).
//
//   load_dds_bridge --cyclone-peer PATH --ddsperf PATH [--daemon PATH] [--domain N]
//                   [--samples N] [--fanout-samples N] [--fanout-subscribers N]
//                   [--round-trips N] [--only NAME[,NAME...]]
//
// NAME: ddsperf, peers, dds-ws, dds-ws-10, ws-dds, round-trip, fanout.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "daemon_child.hpp"
#include "ws_client.hpp"

namespace kelvane::load {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Characters of the 1 KiB Text value; its CDR adds the length and the terminator.
constexpr std::uint32_t kSampleSize = 1024;
// A string of 59 characters serializes to 64 bytes: length, characters, terminator.
constexpr std::uint32_t kPingValueSize = 59;
constexpr std::size_t kWarmUpRoundTrips = 200;
constexpr auto kStartTimeout = 10s;
constexpr auto kMatchTimeout = 30s;
constexpr auto kPingTimeout = 2s;
constexpr auto kWarmUpTimeout = 30s;
constexpr auto kExitTimeout = 10s;
// How long after the last publish a subscriber may take to report every sample.
constexpr auto kDeliveryGrace = 10s;
// Client publishing rates tried when publishing flat out loses samples.
constexpr std::array<double, 6> kPacedRates = {5000, 10000, 20000, 40000, 80000, 160000};
constexpr auto kPollPause = 2ms;
// A subscription has no answer: this is how long a subscribe frame is given to take effect.
constexpr auto kSubscribeSettle = 300ms;
// A peer's reader sees our writer before our writer has processed the peer's reader.
constexpr auto kMatchSettle = 1s;
constexpr int kDdsperfSeconds = 6;
constexpr std::size_t kReceiveBuffer = std::size_t{256} << 10;
constexpr std::size_t kFramesPerSend = 64;
constexpr rlim_t kSpareDescriptors = 64;

constexpr std::string_view kDdsToWs = "dds_to_ws";
constexpr std::string_view kWsToDds = "ws_to_dds";
constexpr std::string_view kPing = "ping";
constexpr std::string_view kPong = "pong";
// Samples a Cyclone publisher sends together (Cyclone's write batching), as a batching
// application writes; the bridge writes client publishes batched per event-loop pass.
constexpr std::uint32_t kPublisherBatch = 64;
constexpr const char* kCycloneConfig =
    "<CycloneDDS><Domain id=\"any\"><General><Interfaces><NetworkInterface name=\"lo\" multicast=\"true\"/>"
    "</Interfaces><AllowMulticast>true</AllowMulticast></General></Domain></CycloneDDS>";

struct Failure {
  std::string what;
};

struct Options {
  std::string daemon = KELVANE_DAEMON_BINARY;
  std::string cyclone_peer;
  std::string ddsperf;
  std::uint32_t domain = 40;
  std::uint32_t samples = 300000;
  std::uint32_t fanout_samples = 1000;
  std::size_t fanout_subscribers = 1000;
  std::size_t round_trips = 2000;
  std::vector<std::string> only;

  [[nodiscard]] bool runs(std::string_view name) const {
    return only.empty() || std::find(only.begin(), only.end(), name) != only.end();
  }
};

double seconds_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

// ---- Child processes --------------------------------------------------------------

// The first output line of child starting with prefix, waiting up to timeout.
std::optional<std::string> await_line(const DaemonChild& child, std::string_view prefix,
                                      Clock::duration timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    for (std::string& line : child.output_lines()) {
      if (line.starts_with(prefix)) return std::move(line);
    }
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(kPollPause);
  }
}

std::string describe(const DaemonChild& child) {
  std::string text = "its output:";
  for (const std::string& line : child.output_lines()) text += "\n  " + line;
  return text;
}

void require_line(const DaemonChild& child, std::string_view prefix, Clock::duration timeout) {
  if (!await_line(child, prefix, timeout)) {
    throw Failure{"no \"" + std::string(prefix) + "\" from a peer; " + describe(child)};
  }
}

void stop(DaemonChild& child) {
  child.terminate();
  (void)child.wait_exit(kExitTimeout);
}

// The Cyclone interop peer in one role on one topic, ready once it says so.
std::unique_ptr<DaemonChild> start_peer(const Options& options, std::vector<std::string> arguments) {
  arguments.insert(arguments.end(), {"--domain", std::to_string(options.domain), "--quiet"});
  auto peer = std::make_unique<DaemonChild>(options.cyclone_peer, std::move(arguments));
  require_line(*peer, "ready", kStartTimeout);
  return peer;
}

// The number after key in line, if any.
std::optional<double> number_after(std::string_view line, std::string_view key) {
  const std::size_t at = line.find(key);
  if (at == std::string_view::npos) return std::nullopt;
  return std::strtod(std::string(line.substr(at + key.size())).c_str(), nullptr);
}

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// ---- WebSocket client side ----------------------------------------------------------

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// The CDR of a Text sample: the string's length with its terminator (little endian), the
// characters, the terminator. Every byte is valid UTF-8, so a client can send it as text.
std::string text_cdr(std::uint32_t index, std::uint32_t size) {
  constexpr std::string_view kHex = "0123456789abcdef";
  std::string value(size, 'k');
  for (std::uint32_t i = 0; i < std::min<std::uint32_t>(size, 8); ++i)
    value[i] = kHex[(index >> (28 - 4 * i)) & 0xF];
  const std::uint32_t length = size + 1;
  std::string cdr;
  for (int shift = 0; shift < 32; shift += 8) cdr += static_cast<char>((length >> shift) & 0xFF);
  cdr += value;
  cdr += '\0';
  return cdr;
}

// A publish of a Text sample: the CDR as the raw body of the data string, which the bridge
// writes unchanged (the CDR holds no quote and no backslash).
std::string publish_frame(std::string_view topic, const std::string& cdr) {
  return masked_text_frame(R"({"op":"publish","topic":")" + std::string(topic) + R"(","data":")" + cdr +
                           "\"}");
}

std::string subscribe_frame(std::string_view topic) {
  return masked_text_frame(R"({"op":"subscribe","topic":")" + std::string(topic) + "\"}");
}

// One reading thread over many client sockets: counts every client's notify frames and
// times the first and the latest arrival.
class NotifyReceiver {
 public:
  explicit NotifyReceiver(const std::vector<UniqueFd>& clients)
      : epoll_(::epoll_create1(EPOLL_CLOEXEC)), counters_(clients.size()) {
    for (std::size_t i = 0; i < clients.size(); ++i) {
      epoll_event event{};
      event.events = EPOLLIN;
      event.data.u64 = i;
      fds_.push_back(clients[i].get());
      if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, clients[i].get(), &event) != 0) throw Failure{"epoll_ctl"};
    }
    thread_ = std::thread([this] { run(); });
  }
  NotifyReceiver(const NotifyReceiver&) = delete;
  NotifyReceiver& operator=(const NotifyReceiver&) = delete;
  ~NotifyReceiver() { stop(); }

  // Waits until total notifies have arrived over all clients; false on time-out.
  bool wait_total(std::uint64_t total, Clock::duration timeout) const {
    const auto deadline = Clock::now() + timeout;
    while (total_.load() < total) {
      if (Clock::now() >= deadline) return false;
      std::this_thread::sleep_for(kPollPause);
    }
    return true;
  }

  void stop() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
  }

  // After stop():
  [[nodiscard]] const std::vector<FrameCounter>& counters() const { return counters_; }
  [[nodiscard]] std::uint64_t total() const { return total_.load(); }
  [[nodiscard]] double seconds() const { return seconds_between(first_at_, last_at_); }

 private:
  void run() {
    std::vector<epoll_event> events(256);
    std::vector<std::uint8_t> buffer(kReceiveBuffer);
    while (!stopping_) {
      const int ready = ::epoll_wait(epoll_.get(), events.data(), static_cast<int>(events.size()), 50);
      std::uint64_t completed = 0;
      for (int i = 0; i < ready; ++i) {
        const std::size_t client = events[static_cast<std::size_t>(i)].data.u64;
        FrameCounter& counter = counters_[client];
        const std::uint64_t before = counter.frames();
        const ssize_t n = ::recv(fds_[client], buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (n > 0) counter.feed(std::span(buffer.data(), static_cast<std::size_t>(n)));
        if (n == 0) (void)::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, fds_[client], nullptr);
        completed += counter.frames() - before;
      }
      if (completed == 0) continue;
      const auto now = Clock::now();
      if (total_.load() == 0) first_at_ = now;
      last_at_ = now;
      total_.fetch_add(completed);
    }
  }

  UniqueFd epoll_;
  std::vector<int> fds_;
  std::vector<FrameCounter> counters_;  // receiving thread only until stop()
  std::atomic<std::uint64_t> total_{0};
  std::atomic<bool> stopping_{false};
  Clock::time_point first_at_;  // receiving thread only until stop()
  Clock::time_point last_at_;   // receiving thread only until stop()
  std::thread thread_;
};

// ---- The daemon --------------------------------------------------------------------

std::string daemon_config(std::uint32_t domain) {
  std::string topics;
  for (const auto& [name, type, direction] :
       {std::tuple{kDdsToWs, "Text", "in"}, std::tuple{kWsToDds, "Text", "out"},
        std::tuple{kPing, "Text", "out"}, std::tuple{kPong, "Text", "in"}}) {
    topics += "  - name: " + std::string(name) + "\n    type: " + type + "\n    direction: " + direction +
              "\n    qos:\n      reliability: reliable\n";
  }
  return "domain: " + std::to_string(domain) +
         "\nlog_level: info\nauth:\n  mode: none\nmetrics:\n  enabled: false\n" +
         "limits:\n  max_connections: 20000\ntopics:\n" + topics;
}

class Bridge {
 public:
  explicit Bridge(const Options& options) {
    char directory[] = "/tmp/load-dds-bridge-XXXXXX";
    if (::mkdtemp(directory) == nullptr) throw Failure{"mkdtemp"};
    config_path_ = std::string(directory) + "/bridge.yaml";
    std::ofstream(config_path_) << daemon_config(options.domain);
    daemon_.emplace(options.daemon,
                    std::vector<std::string>{"--config", config_path_, "--listen", "127.0.0.1:0"});
    const auto running = daemon_->wait_running(kStartTimeout);
    if (!running) throw Failure{"the daemon did not start: " + running.error()};
    auto address = resolve(*running);
    if (!address) throw Failure{address.error()};
    address_ = *address;
  }
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;
  ~Bridge() {
    stop(*daemon_);
    ::unlink(config_path_.c_str());
    ::rmdir(config_path_.substr(0, config_path_.rfind('/')).c_str());
  }

  // An upgraded client whose small frames leave at once (no Nagle wait).
  [[nodiscard]] UniqueFd connect() const {
    auto socket = open_websocket(address_, kStartTimeout);
    if (!socket) throw Failure{"WebSocket: " + socket.error()};
    const int on = 1;
    (void)::setsockopt(socket->get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return std::move(*socket);
  }
  [[nodiscard]] double cpu() const { return cpu_seconds(daemon_->pid()).value_or(0); }
  // Client writes the daemon could not hand to its DDS writer so far.
  [[nodiscard]] std::size_t refused_writes() const {
    const auto lines = daemon_->output_lines();
    return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
      return line.find("dds-write") != std::string::npos;
    }));
  }
  [[nodiscard]] const DaemonChild& process() const { return *daemon_; }

 private:
  std::string config_path_;
  std::optional<DaemonChild> daemon_;
  ServerAddress address_;
};

// ---- Scenarios ----------------------------------------------------------------------

struct Figure {
  std::string value;   // what this run measured
  std::string detail;  // how, and what else was seen
};

std::string rate_text(double rate, std::string_view unit) {
  char text[64];
  std::snprintf(text, sizeof text, "%.0f %s", rate, std::string(unit).c_str());
  return text;
}

std::string cpu_text(double cpu_seconds, double wall_seconds) {
  char text[64];
  std::snprintf(text, sizeof text, "daemon CPU %.0f %% of a core", 100 * cpu_seconds / wall_seconds);
  return text;
}

// A Cyclone publisher writes samples of 1 KiB Text to the bridge's reader; subscribers
// WebSocket clients count their notifies.
Figure dds_to_ws(const Options& options, const Bridge& bridge, std::size_t subscribers, std::uint32_t samples,
                 double* rate_out) {
  std::vector<UniqueFd> clients;
  const std::string subscribe = subscribe_frame(kDdsToWs);
  for (std::size_t i = 0; i < subscribers; ++i) {
    clients.push_back(bridge.connect());
    if (!send_all(clients.back().get(), subscribe)) throw Failure{"subscribe not sent"};
  }
  std::this_thread::sleep_for(kSubscribeSettle);
  NotifyReceiver receiver(clients);
  auto publisher = start_peer(options, {"--role", "pub", "--topic", std::string(kDdsToWs), "--count",
                                        std::to_string(samples), "--size", std::to_string(kSampleSize),
                                        "--wait-readers", "1", "--batch", std::to_string(kPublisherBatch)});
  const double cpu_before = bridge.cpu();
  const auto started = Clock::now();
  const std::uint64_t expected = subscribers * std::uint64_t{samples};
  const bool complete = receiver.wait_total(expected, 60s + std::chrono::milliseconds(expected / 50));
  const double wall = seconds_between(started, Clock::now());
  const double cpu = bridge.cpu() - cpu_before;
  receiver.stop();
  stop(*publisher);
  for (const UniqueFd& client : clients) (void)send_close(client.get());

  std::uint64_t fewest = samples;
  std::uint64_t most = 0;
  std::size_t short_clients = 0;
  for (const FrameCounter& counter : receiver.counters()) {
    fewest = std::min(fewest, counter.frames());
    most = std::max(most, counter.frames());
    if (counter.frames() < samples) ++short_clients;
  }
  const double rate = static_cast<double>(receiver.total()) / receiver.seconds();
  *rate_out = rate;
  std::string detail = std::to_string(samples) + " samples, per subscriber " + std::to_string(fewest) + ".." +
                       std::to_string(most) + " notifies" +
                       (complete ? "" : " (INCOMPLETE: " + std::to_string(short_clients) + " short)") + ", " +
                       cpu_text(cpu, wall);
  if (!receiver.counters().empty())
    detail += ", first notify starts " + receiver.counters()[0].first_frame_start();
  return {rate_text(rate, "notifies/s"), detail};
}

// What a Cyclone subscriber received of one publishing run.
struct Delivery {
  double rate = 0;          // samples/s between its first and last sample; 0: some were lost
  double send_seconds = 0;  // how long the client took to hand them to the bridge
  double cpu = 0;           // daemon CPU seconds over the run
  std::size_t refused = 0;  // writes the daemon reported as failed ("dds-write" lines)
  double wall = 0;
};

// One client publishes 1 KiB Text samples to a topic the bridge writes, paced at
// paced_rate samples/s (0: as fast as the socket takes them); a Cyclone subscriber counts them.
Delivery publish_to_cyclone(const Options& options, const Bridge& bridge, double paced_rate) {
  auto subscriber =
      start_peer(options, {"--role", "sub", "--topic", std::string(kWsToDds), "--count",
                           std::to_string(options.samples), "--size", std::to_string(kSampleSize)});
  require_line(*subscriber, "matched-writers 1", kMatchTimeout);
  std::this_thread::sleep_for(kMatchSettle);
  // The frames are made before the clock starts, so that the client's time goes to sending
  // them (it shares the machine with the daemon), as the DDS source's goes to writing.
  const std::size_t per_send =
      paced_rate > 0 ? std::max<std::size_t>(1, static_cast<std::size_t>(paced_rate / 1000)) : kFramesPerSend;
  std::vector<std::pair<std::uint32_t, std::string>> batches;  // last sample index, frames
  std::string batch;
  for (std::uint32_t i = 0; i < options.samples; ++i) {
    batch += publish_frame(kWsToDds, text_cdr(i, kSampleSize));
    if ((i + 1) % per_send != 0 && i + 1 != options.samples) continue;
    batches.emplace_back(i, std::move(batch));
    batch.clear();
  }
  const UniqueFd client = bridge.connect();
  Delivery delivery;
  const double cpu_before = bridge.cpu();
  const std::size_t refused_before = bridge.refused_writes();
  const auto started = Clock::now();
  for (const auto& [last, frames] : batches) {
    if (paced_rate > 0) {
      std::this_thread::sleep_until(started + std::chrono::duration_cast<Clock::duration>(
                                                  std::chrono::duration<double>(last / paced_rate)));
    }
    if (!send_all(client.get(), frames)) throw Failure{"the bridge closed the publishing client"};
  }
  delivery.send_seconds = seconds_between(started, Clock::now());
  const auto received = await_line(*subscriber, "received", kDeliveryGrace);
  delivery.wall = seconds_between(started, Clock::now());
  delivery.cpu = bridge.cpu() - cpu_before;
  delivery.refused = bridge.refused_writes() - refused_before;
  (void)send_close(client.get());
  stop(*subscriber);
  if (received) {
    delivery.rate =
        (options.samples - 1) / number_after(*received, std::to_string(options.samples) + " ").value_or(0);
  }
  return delivery;
}

std::string outcome(const Delivery& delivery) {
  std::string text = delivery.rate > 0 ? rate_text(delivery.rate, "samples/s") : "LOST samples";
  if (delivery.refused > 0)
    text += " (" + std::to_string(delivery.refused) + " writes refused by the daemon)";
  return text;
}

// The bridge does not hold a client back while its DDS writer's history is full of
// unacknowledged samples, so a client that publishes faster than the reader acknowledges
// loses samples. The run first publishes as fast as it can, then at rising paced rates
// until one loses samples, and reports the best rate at which the Cyclone subscriber
// received every sample.
Figure ws_to_dds(const Options& options, const Bridge& bridge, double* rate_out) {
  const Delivery unpaced = publish_to_cyclone(options, bridge, 0);
  char detail[320];
  std::snprintf(detail, sizeof detail, "%u samples; unpaced (sent in %.3f s): %s", options.samples,
                unpaced.send_seconds, outcome(unpaced).c_str());
  Delivery best = unpaced;
  double best_pace = 0;
  if (unpaced.rate == 0) {
    for (double pace : kPacedRates) {
      const Delivery paced = publish_to_cyclone(options, bridge, pace);
      std::snprintf(detail + std::strlen(detail), sizeof detail - std::strlen(detail), "; paced %.0f/s: %s",
                    pace, outcome(paced).c_str());
      if (paced.rate == 0) break;
      if (paced.rate <= best.rate) continue;
      best = paced;
      best_pace = pace;
    }
  }
  *rate_out = best.rate;
  if (best.rate == 0) return {"lost samples at every rate", detail};
  const std::string how = best_pace > 0 ? " (paced at " + rate_text(best_pace, "/s") + ")" : "";
  return {rate_text(best.rate, "samples/s") + how,
          std::string(detail) + ", " + cpu_text(best.cpu, best.wall)};
}

// Waits for the next notify on a client socket; false on time-out.
bool await_notify(int fd, FrameCounter& counter, std::vector<std::uint8_t>& buffer, Clock::duration timeout) {
  const std::uint64_t target = counter.frames() + 1;
  const auto deadline = Clock::now() + timeout;
  while (counter.frames() < target) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left < 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left) + 1) <= 0) continue;
    const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (n <= 0) return false;
    counter.feed(std::span(buffer.data(), static_cast<std::size_t>(n)));
  }
  return true;
}

// 64-byte round trips WebSocket -> DDS -> Cyclone echo -> DDS -> WebSocket.
Figure round_trip(const Options& options, const Bridge& bridge, std::array<double, 2>* percentiles_out) {
  auto echo = start_peer(options, {"--role", "echo", "--topic", std::string(kPing), "--echo-topic",
                                   std::string(kPong), "--count", "0"});
  require_line(*echo, "matched-readers 1", kMatchTimeout);
  require_line(*echo, "matched-writers 1", kMatchTimeout);
  std::this_thread::sleep_for(kMatchSettle);
  const UniqueFd client = bridge.connect();
  if (!send_all(client.get(), subscribe_frame(kPong))) throw Failure{"subscribe not sent"};
  std::this_thread::sleep_for(kSubscribeSettle);
  const std::string ping = publish_frame(kPing, text_cdr(0, kPingValueSize));
  FrameCounter counter;
  std::vector<std::uint8_t> buffer(kReceiveBuffer);
  // Warm-up: a ping written before both sides have matched is lost, so it is sent again.
  const auto warm_up_deadline = Clock::now() + kWarmUpTimeout;
  for (std::size_t done = 0; done < kWarmUpRoundTrips;) {
    if (Clock::now() >= warm_up_deadline) throw Failure{"no echo during the warm-up; " + describe(*echo)};
    if (!send_all(client.get(), ping)) throw Failure{"ping not sent"};
    if (await_notify(client.get(), counter, buffer, kPingTimeout)) ++done;
  }
  std::vector<double> times;
  for (std::size_t i = 0; i < options.round_trips; ++i) {
    const auto start = Clock::now();
    if (!send_all(client.get(), ping)) throw Failure{"ping not sent"};
    if (!await_notify(client.get(), counter, buffer, kPingTimeout)) {
      throw Failure{"no echo of ping " + std::to_string(i)};
    }
    times.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  (void)send_close(client.get());
  stop(*echo);
  std::sort(times.begin(), times.end());
  const auto at = [&](double fraction) {
    return times[std::min(times.size() - 1,
                          static_cast<std::size_t>(fraction * static_cast<double>(times.size())))];
  };
  *percentiles_out = {at(0.5), at(0.99)};
  char value[64];
  std::snprintf(value, sizeof value, "p50 %.1f / p99 %.1f us", at(0.5), at(0.99));
  return {value, std::to_string(options.round_trips) + " round trips after " +
                     std::to_string(kWarmUpRoundTrips) + " warm-up, first pong starts " +
                     counter.first_frame_start()};
}

// Cyclone's interop peer to itself, 1 KiB Text: the same program and QoS the bridge faces.
double peer_to_peer(const Options& options) {
  Options own = options;
  own.domain = options.domain + 3;
  auto subscriber = start_peer(own, {"--role", "sub", "--topic", "peer_to_peer", "--count",
                                     std::to_string(options.samples), "--size", std::to_string(kSampleSize)});
  auto publisher = start_peer(
      own, {"--role", "pub", "--topic", "peer_to_peer", "--count", std::to_string(options.samples), "--size",
            std::to_string(kSampleSize), "--wait-readers", "1", "--batch", std::to_string(kPublisherBatch)});
  const auto received = await_line(*subscriber, "received", 60s);
  stop(*publisher);
  stop(*subscriber);
  if (!received) throw Failure{"the Cyclone subscriber did not receive every sample"};
  return (options.samples - 1) / number_after(*received, std::to_string(options.samples) + " ").value_or(0);
}

// Cyclone's interop peer to itself, 64-byte ping through the echo the bridge faces, timed
// as the bridge's round trip is: p50 and p99 in µs.
std::array<double, 2> peer_round_trips(const Options& options) {
  Options own = options;
  own.domain = options.domain + 4;
  auto echo = start_peer(own, {"--role", "echo", "--topic", std::string(kPing), "--echo-topic",
                               std::string(kPong), "--count", "0"});
  auto ping = start_peer(
      own, {"--role", "ping", "--topic", std::string(kPing), "--echo-topic", std::string(kPong), "--count",
            std::to_string(options.round_trips), "--size", std::to_string(kPingValueSize)});
  const auto line = await_line(*ping, "round-trips", 60s);
  stop(*ping);
  stop(*echo);
  if (!line) throw Failure{"the Cyclone ping did not finish; " + describe(*ping)};
  return {number_after(*line, " p50 ").value_or(0), number_after(*line, " p99 ").value_or(0)};
}

// ddsperf between two Cyclone processes; returns the report lines of the one that measures.
std::vector<std::string> run_ddsperf(const Options& options, std::uint32_t domain,
                                     std::vector<std::string> serving, std::vector<std::string> measuring,
                                     bool report_serving) {
  const std::vector<std::string> common{"-i", std::to_string(domain), "-D", std::to_string(kDdsperfSeconds)};
  serving.insert(serving.begin(), common.begin(), common.end());
  measuring.insert(measuring.begin(), common.begin(), common.end());
  DaemonChild server(options.ddsperf, serving);
  DaemonChild client(options.ddsperf, measuring);
  const auto limit = std::chrono::seconds(kDdsperfSeconds + 10);
  (void)client.wait_exit(limit);
  (void)server.wait_exit(limit);
  std::vector<std::string> lines;
  for (std::string& line : (report_serving ? server : client).output_lines()) {
    if (line.starts_with("[")) lines.push_back(std::move(line));
  }
  return lines;
}

// ddsperf pub/sub of 1 KiB (samples/s), 64-byte ping/pong as ddsperf prints it (p50, p99
// in µs) and its round trips per second. ddsperf prints half of each round trip: its
// round trips per second times the time it prints come to one half of every second.
std::array<double, 4> measure_ddsperf(const Options& options) {
  std::vector<double> rates;
  for (const auto& line : run_ddsperf(options, options.domain + 1, {"sub"}, {"pub", "size", "1k"}, true)) {
    if (auto rate = number_after(line, " rate ")) rates.push_back(*rate * 1000);
  }
  if (!rates.empty()) rates.erase(rates.begin());  // the first second holds discovery
  std::vector<double> p50s;
  std::vector<double> p99s;
  std::vector<double> pings_per_second;
  for (const auto& line : run_ddsperf(options, options.domain + 2, {"pong", "waitset"},
                                      {"ping", "size", "64", "waitset"}, false)) {
    auto p50 = number_after(line, " 50% ");
    auto p99 = number_after(line, " 99% ");
    auto pings = number_after(line, " cnt ");
    if (p50 && p99 && pings) {
      p50s.push_back(*p50);
      p99s.push_back(*p99);
      pings_per_second.push_back(*pings);
    }
  }
  return {median(rates), median(p50s), median(p99s), median(pings_per_second)};
}

// ---- Report -------------------------------------------------------------------------

struct Row {
  std::string path;
  Figure figure;
  std::string goal;
};

std::string ratio_text(double ours, double theirs) {
  if (ours <= 0 || theirs <= 0) return "";
  char text[32];
  std::snprintf(text, sizeof text, " (%.0f %% of ddsperf)", 100 * ours / theirs);
  return text;
}

std::string times_text(double ours, double theirs) {
  if (ours <= 0 || theirs <= 0) return "";
  char text[32];
  std::snprintf(text, sizeof text, "%.1fx", ours / theirs);
  return text;
}

std::string load_average() {
  std::ifstream file("/proc/loadavg");
  std::string one, five, fifteen;
  file >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

template <typename Measure>
void run_row(std::vector<Row>& rows, std::string path, std::string goal, Measure measure) {
  std::fprintf(stderr, "load_dds_bridge: %s ...\n", path.c_str());
  Row row{std::move(path), {}, std::move(goal)};
  try {
    row.figure = measure();
  } catch (const Failure& failure) {
    row.figure = {"failed", failure.what};
  }
  rows.push_back(std::move(row));
}

std::optional<std::uint64_t> parse_number(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::vector<std::string> split_commas(std::string_view text) {
  std::vector<std::string> parts;
  while (!text.empty()) {
    const std::size_t comma = text.find(',');
    parts.emplace_back(text.substr(0, comma));
    text.remove_prefix(comma == std::string_view::npos ? text.size() : comma + 1);
  }
  return parts;
}

constexpr std::string_view kUsage =
    "usage: load_dds_bridge --cyclone-peer PATH --ddsperf PATH [--daemon PATH] [--domain N] [--samples N]\n"
    "                       [--fanout-samples N] [--fanout-subscribers N] [--round-trips N] [--only NAMES]\n";

std::optional<Options> parse_options(int argc, char** argv) {
  Options options;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view name = argv[i];
    const std::string_view value = argv[i + 1];
    const auto number = parse_number(value);
    if (name == "--cyclone-peer") {
      options.cyclone_peer = value;
    } else if (name == "--ddsperf") {
      options.ddsperf = value;
    } else if (name == "--daemon") {
      options.daemon = value;
    } else if (name == "--only") {
      options.only = split_commas(value);
    } else if (number && name == "--domain" && *number < 200) {
      options.domain = static_cast<std::uint32_t>(*number);
    } else if (number && name == "--samples" && *number >= 2) {
      options.samples = static_cast<std::uint32_t>(*number);
    } else if (number && name == "--fanout-samples" && *number >= 2) {
      options.fanout_samples = static_cast<std::uint32_t>(*number);
    } else if (number && name == "--fanout-subscribers" && *number >= 1) {
      options.fanout_subscribers = *number;
    } else if (number && name == "--round-trips" && *number >= 1) {
      options.round_trips = *number;
    } else {
      return std::nullopt;
    }
  }
  if (argc % 2 == 0 || options.cyclone_peer.empty() || options.ddsperf.empty()) return std::nullopt;
  return options;
}

void raise_open_file_limit(std::size_t needed) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  limit.rlim_cur =
      std::max<rlim_t>(limit.rlim_cur, std::min<rlim_t>(limit.rlim_max, needed + kSpareDescriptors));
  (void)::setrlimit(RLIMIT_NOFILE, &limit);
}

int run(const Options& options) {
  ::setenv("CYCLONEDDS_URI", kCycloneConfig, 1);
  raise_open_file_limit(options.fanout_subscribers);
  const std::string load_before = load_average();
  std::vector<Row> rows;
  // pub/sub samples/s, ping/pong p50 and p99 µs as printed (half a round trip), round trips/s
  std::array<double, 4> ddsperf{};
  if (options.runs("ddsperf")) {
    run_row(rows, "ddsperf pub -> sub, 1 KiB (Cyclone <-> Cyclone)", "reference", [&] {
      ddsperf = measure_ddsperf(options);
      char value[160];
      std::snprintf(value, sizeof value,
                    "%.0f samples/s; ping/pong 64 B round trip p50 %.1f / p99 %.1f us (printed: half)",
                    ddsperf[0], 2 * ddsperf[1], 2 * ddsperf[2]);
      char detail[160];
      std::snprintf(detail, sizeof detail,
                    "%d s each, median of the per-second reports; %.0f round trips/s, one every %.1f us",
                    kDdsperfSeconds, ddsperf[3], ddsperf[3] > 0 ? 1e6 / ddsperf[3] : 0.0);
      return Figure{value, detail};
    });
  }
  if (options.runs("peers")) {
    run_row(rows, "interop peer pub -> sub, 1 KiB Text (Cyclone <-> Cyclone)", "reference", [&] {
      return Figure{rate_text(peer_to_peer(options), "samples/s"),
                    std::to_string(options.samples) + " samples"};
    });
    run_row(rows, "interop peer ping -> echo, 64 B Text (Cyclone <-> Cyclone)", "reference", [&] {
      const auto [p50, p99] = peer_round_trips(options);
      char value[64];
      std::snprintf(value, sizeof value, "p50 %.1f / p99 %.1f us", p50, p99);
      return Figure{value, std::to_string(options.round_trips) + " round trips after the peer's warm-up"};
    });
  }
  std::optional<Bridge> bridge;
  try {
    bridge.emplace(options);
  } catch (const Failure& failure) {
    std::fprintf(stderr, "load_dds_bridge: %s\n", failure.what.c_str());
    return 1;
  }
  double rate = 0;
  if (options.runs("dds-ws")) {
    run_row(rows, "DDS -> WS, 1 KiB, 1 subscriber", ">= 50 % of ddsperf pub -> sub", [&] {
      Figure figure = dds_to_ws(options, *bridge, 1, options.samples, &rate);
      figure.value += ratio_text(rate, ddsperf[0]);
      return figure;
    });
  }
  if (options.runs("dds-ws-10")) {
    run_row(rows, "DDS -> WS, 1 KiB, 10 subscribers (total)", ">= 500 000 notifies/s",
            [&] { return dds_to_ws(options, *bridge, 10, options.samples, &rate); });
  }
  if (options.runs("ws-dds")) {
    run_row(rows, "WS -> DDS, 1 KiB (received by a Cyclone subscriber)", ">= 50 % of ddsperf pub -> sub",
            [&] {
              Figure figure = ws_to_dds(options, *bridge, &rate);
              figure.value += ratio_text(rate, ddsperf[0]);
              return figure;
            });
  }
  if (options.runs("round-trip")) {
    run_row(rows, "round trip WS -> DDS -> Cyclone echo -> WS, 64 B",
            "p50 <= 3x, p99 <= 5x ddsperf's round trip", [&] {
              std::array<double, 2> percentiles{};
              Figure figure = round_trip(options, *bridge, &percentiles);
              if (ddsperf[1] > 0) {
                figure.value += " (" + times_text(percentiles[0], 2 * ddsperf[1]) + " / " +
                                times_text(percentiles[1], 2 * ddsperf[2]) + ")";
              }
              return figure;
            });
  }
  if (options.runs("fanout")) {
    run_row(rows, "DDS -> WS, 1 KiB, " + std::to_string(options.fanout_subscribers) + " subscribers (total)",
            "none lost on a subscriber that keeps up", [&] {
              return dds_to_ws(options, *bridge, options.fanout_subscribers, options.fanout_samples, &rate);
            });
  }
  bridge.reset();

  std::printf("load average before %s, after %s; %ld cores\n\n", load_before.c_str(), load_average().c_str(),
              ::sysconf(_SC_NPROCESSORS_ONLN));
  std::printf("| path | figure | goal |\n|---|---|---|\n");
  for (const Row& row : rows)
    std::printf("| %s | %s | %s |\n", row.path.c_str(), row.figure.value.c_str(), row.goal.c_str());
  std::printf("\n");
  for (const Row& row : rows) std::printf("%s: %s\n", row.path.c_str(), row.figure.detail.c_str());
  const bool failed =
      std::any_of(rows.begin(), rows.end(), [](const Row& row) { return row.figure.value == "failed"; });
  return failed ? 1 : 0;
}

}  // namespace

}  // namespace kelvane::load

int main(int argc, char** argv) {
  const auto options = kelvane::load::parse_options(argc, argv);
  if (!options) {
    std::fputs(std::string(kelvane::load::kUsage).c_str(), stderr);
    return 2;
  }
  return kelvane::load::run(*options);
}
