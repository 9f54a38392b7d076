// Notify throughput over wss:// beside ws:// in the same run: the daemon is started once
// per scheme with a bidir topic, N clients subscribe to it, and one more client publishes
// 1 KiB samples that the bridge hands back to its own subscribers through its DDS
// participant. The daemon takes part in DDS, so run this inside scripts/in-netns.
//
//   load_wss_throughput [--daemon PATH] [--subscribers N] [--seconds S] [--rounds R]
//                       [--window W] [--receivers T] [--daemon-cpus C]
//
// The publisher keeps at most W samples ahead of the slowest subscriber, so no queue in
// the daemon overflows and the figure is what the daemon sustains. Rounds alternate
// ws and wss so that a change in the machine's load touches both alike. The daemon runs
// on the first C of the processors this program may use (half of them unless told) and
// the load client on the others: a client sharing the daemon's processors would charge
// its own decryption of every notify to the daemon's wss figure, while in use clients
// decrypt on their own machines. C = 0 lets both share every processor.

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/epoll.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <mutex>
#include <numeric>
#include <sstream>
#include <thread>
#include <vector>

#include "daemon_child.hpp"
#include "program_main.hpp"
#include "ws_client.hpp"

namespace kelvane::load {

namespace {

using Clock = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;

constexpr std::chrono::milliseconds kStartTimeout{10000};
constexpr std::chrono::milliseconds kConnectTimeout{10000};
constexpr std::chrono::milliseconds kExitTimeout{10000};
// Until every subscriber has seen a first sample, one is published this often.
constexpr std::chrono::milliseconds kProbePeriod{200};
constexpr std::chrono::milliseconds kReadyTimeout{10000};
constexpr std::chrono::seconds kWarmUp{1};
// The publisher gives up when the slowest subscriber makes no progress for this long.
constexpr std::chrono::seconds kStallLimit{5};
constexpr std::size_t kSampleBytes = 1024;
constexpr std::size_t kReadBytes = 64 * 1024;
constexpr int kEventsPerWait = 256;
constexpr double kGoalRatio = 0.70;
constexpr std::string_view kTopic = "Load";
constexpr std::string_view kNotifyStart = R"({"op":"notify","topic":"Load","data":{"seq":)";

struct Options {
  std::string daemon = KELVANE_DAEMON_BINARY;
  std::size_t subscribers = 50;
  std::chrono::seconds seconds{5};
  std::size_t rounds = 2;
  // Deep enough that the figure is the daemon's pace, not the round trip's: at 256 the
  // daemon on a processor of its own waited on wss (busy 77 % of the time, the client 62 %);
  // at 1 024 it is busy on both schemes, and 4 096 gives the same.
  std::size_t window = 1024;
  std::size_t receivers = 2;
  std::optional<std::size_t> daemon_cpus;  // half of the processors when not given
};

constexpr std::string_view kUsage =
    "usage: load_wss_throughput [--daemon PATH] [--subscribers N] [--seconds S] [--rounds R] [--window W] "
    "[--receivers T] [--daemon-cpus C]";

std::expected<void, std::string> take_option(Options& options, std::string_view flag,
                                             std::string_view value) {
  if (flag == "--daemon") {
    options.daemon = value;
    return {};
  }
  if (flag == "--daemon-cpus" && value == "0") {  // shared processors
    options.daemon_cpus = 0;
    return {};
  }
  const auto count = parse_count(flag, value);
  if (!count) return std::unexpected(count.error());
  if (flag == "--subscribers") {
    options.subscribers = *count;
  } else if (flag == "--seconds") {
    options.seconds = std::chrono::seconds(*count);
  } else if (flag == "--rounds") {
    options.rounds = *count;
  } else if (flag == "--window") {
    options.window = *count;
  } else if (flag == "--receivers") {
    options.receivers = *count;
  } else if (flag == "--daemon-cpus") {
    options.daemon_cpus = *count;
  } else {
    return std::unexpected("unknown option " + std::string(flag));
  }
  return {};
}

// A temporary directory for the configuration and the certificate, removed at the end.
class WorkDir {
 public:
  WorkDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kelvane-wss-load-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~WorkDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  WorkDir(const WorkDir&) = delete;
  WorkDir& operator=(const WorkDir&) = delete;

  [[nodiscard]] std::string file(std::string_view name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// Which processors the daemon runs on; the client's threads run on the others.
struct CpuSplit {
  std::optional<cpu_set_t> daemon;  // absent: daemon and client share every processor
  std::string description;
};

std::string cpu_list(const std::vector<int>& cpus) {
  std::string text;
  for (const int cpu : cpus) text += (text.empty() ? "" : ",") + std::to_string(cpu);
  return text;
}

// Splits the processors this program may use and moves its own thread, whose threads
// started later inherit them, onto the client's share.
std::expected<CpuSplit, std::string> split_cpus(std::optional<std::size_t> daemon_count) {
  cpu_set_t allowed{};
  if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0)
    return std::unexpected("sched_getaffinity failed");
  std::vector<int> cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &allowed)) cpus.push_back(cpu);
  }
  const std::size_t count = daemon_count.value_or(cpus.size() / 2);
  if (count == 0) return CpuSplit{std::nullopt, "daemon and client share processors " + cpu_list(cpus)};
  if (count >= cpus.size()) {
    return std::unexpected("--daemon-cpus " + std::to_string(count) + " leaves the client none of the " +
                           std::to_string(cpus.size()) + " processors");
  }
  const std::vector<int> daemon(cpus.begin(), cpus.begin() + static_cast<std::ptrdiff_t>(count));
  const std::vector<int> client(cpus.begin() + static_cast<std::ptrdiff_t>(count), cpus.end());
  cpu_set_t daemon_set{};
  cpu_set_t client_set{};
  for (const int cpu : daemon) CPU_SET(cpu, &daemon_set);
  for (const int cpu : client) CPU_SET(cpu, &client_set);
  if (::sched_setaffinity(0, sizeof client_set, &client_set) != 0)
    return std::unexpected("sched_setaffinity failed");
  return CpuSplit{daemon_set, "daemon on processors " + cpu_list(daemon) + ", client on " + cpu_list(client)};
}

// A self-signed ECDSA P-256 certificate for localhost and its key, as PEM files.
bool write_certificate(const std::string& cert_path, const std::string& key_path) {
  const std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  const std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
  if (!key || !cert) return false;
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 60 * 60);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"),
                             -1, -1, 0);
  X509_set_issuer_name(cert.get(), name);
  X509_set_pubkey(cert.get(), key.get());
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) return false;
  const auto write = [](const std::string& path, auto&& emit) {
    FILE* file = std::fopen(path.c_str(), "w");
    if (file == nullptr) return false;
    const bool ok = emit(file) == 1;
    return std::fclose(file) == 0 && ok;
  };
  return write(cert_path, [&](FILE* f) { return PEM_write_X509(f, cert.get()); }) &&
         write(key_path, [&](FILE* f) {
           return PEM_write_PrivateKey(f, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
         });
}

// The publish operation of one sample: a JSON object of exactly kSampleBytes.
std::string publish_text(std::uint64_t seq) {
  std::string data = R"({"seq":)" + std::to_string(seq) + R"(,"pad":")";
  data.append(kSampleBytes - data.size() - 2, 'x');
  data += "\"}";
  return R"({"op":"publish","topic":")" + std::string(kTopic) + R"(","data":)" + data + "}";
}

std::optional<double> process_cpu_seconds() {
  rusage usage{};
  if (::getrusage(RUSAGE_SELF, &usage) != 0) return std::nullopt;
  const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

std::string load_average() {
  std::ifstream file("/proc/loadavg");
  std::string one, five, fifteen;
  file >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

struct RoundResult {
  bool tls = false;
  double notifies_per_second = 0;
  double samples_per_second = 0;
  double megabytes_per_second = 0;  // WebSocket bytes the subscribers received
  double daemon_cpu_share = 0;      // of one core
  double client_cpu_share = 0;
  std::string security;
  std::string failure;  // empty when the round ran
};

// The subscribers' side: a few threads (so that reading is not what limits a run) each
// read their share of the subscribers and publish the lowest count of samples any of them
// has seen, for the publisher's window.
class Receivers {
 public:
  Receivers(std::vector<ClientStream> streams, std::size_t threads)
      : streams_(std::move(streams)), counters_(streams_.size()), groups_(threads) {
    for (std::size_t i = 0; i < streams_.size(); ++i) groups_[i % threads].members.push_back(i);
    for (Group& group : groups_) {
      group.epoll.reset(::epoll_create1(EPOLL_CLOEXEC));
      for (const std::size_t i : group.members) {
        epoll_event event{EPOLLIN, {.u64 = i}};
        if (::epoll_ctl(group.epoll.get(), EPOLL_CTL_ADD, streams_[i].fd(), &event) != 0) {
          throw std::runtime_error("epoll_ctl failed");
        }
      }
    }
    for (Group& group : groups_) group.thread = std::thread([this, &group] { run(group); });
  }
  ~Receivers() {
    stop_.store(true);
    for (Group& group : groups_) group.thread.join();
  }
  Receivers(const Receivers&) = delete;
  Receivers& operator=(const Receivers&) = delete;

  [[nodiscard]] std::uint64_t total() const { return total_.load(); }
  [[nodiscard]] std::uint64_t bytes() const { return bytes_.load(); }
  [[nodiscard]] std::uint64_t slowest() const {
    std::uint64_t lowest = UINT64_MAX;
    for (const Group& group : groups_) lowest = std::min(lowest, group.slowest.load());
    return lowest;
  }
  [[nodiscard]] std::string failure() const {
    const std::lock_guard lock(mutex_);
    return failure_;
  }

  // Waits until the slowest subscriber has seen more than `count` samples, or the stall
  // limit passed; false then.
  bool wait_beyond(std::uint64_t count) {
    std::unique_lock lock(mutex_);
    return progressed_.wait_for(lock, kStallLimit, [&] { return slowest() > count || !failure_.empty(); }) &&
           failure_.empty();
  }

  // Once every subscriber has a sample: the first frame each got must be a notify of ours.
  [[nodiscard]] std::string check_first_frames() const {
    for (const FrameCounter& counter : counters_) {
      if (!counter.first_frame_start().starts_with(kNotifyStart)) {
        return "unexpected first frame: " + counter.first_frame_start();
      }
    }
    return {};
  }

 private:
  struct Group {
    std::vector<std::size_t> members;
    UniqueFd epoll;
    std::atomic<std::uint64_t> slowest{0};
    std::thread thread;
  };

  void run(Group& group) {
    std::vector<std::uint8_t> buffer(kReadBytes);
    std::array<epoll_event, kEventsPerWait> events{};
    constexpr int kWaitMs = 50;
    while (!stop_.load()) {
      const int ready = ::epoll_wait(group.epoll.get(), events.data(), kEventsPerWait, kWaitMs);
      for (int e = 0; e < ready; ++e) {
        if (!drain(events[static_cast<std::size_t>(e)].data.u64, buffer)) return;
      }
      update_slowest(group);
    }
  }

  // Reads the subscriber until the socket is empty; false (with the failure) when it ended.
  bool drain(std::size_t i, std::span<std::uint8_t> buffer) {
    while (true) {
      const auto n = streams_[i].read(buffer);
      if (!n) {
        const std::lock_guard lock(mutex_);
        failure_ = "subscriber " + std::to_string(i) + ": " + n.error();
        progressed_.notify_all();
        return false;
      }
      if (*n == 0) return true;  // the socket and the session are empty
      bytes_.fetch_add(*n);
      const std::uint64_t before = counters_[i].frames();
      counters_[i].feed(buffer.first(*n));
      total_.fetch_add(counters_[i].frames() - before);
    }
  }

  void update_slowest(Group& group) {
    std::uint64_t lowest = UINT64_MAX;
    for (const std::size_t i : group.members) lowest = std::min(lowest, counters_[i].frames());
    if (lowest == group.slowest.load()) return;
    {
      const std::lock_guard lock(mutex_);
      group.slowest.store(lowest);
    }
    progressed_.notify_all();
  }

  std::vector<ClientStream> streams_;
  std::vector<FrameCounter> counters_;  // each read and written by its group's thread
  std::vector<Group> groups_;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> total_{0};
  std::atomic<std::uint64_t> bytes_{0};  // WebSocket bytes, frame headers included
  mutable std::mutex mutex_;
  std::condition_variable progressed_;
  std::string failure_;  // guarded by mutex_
};

std::string config_text(bool tls, const WorkDir& dir) {
  std::string text = "topics:\n  - name: " + std::string(kTopic) + "\n    direction: bidir\n";
  if (tls) {
    text += "tls:\n  enabled: true\n  cert_file: " + dir.file("server.pem") +
            "\n  key_file: " + dir.file("server.key") + "\n";
  }
  return text;
}

RoundResult run_round(const Options& options, bool tls, const WorkDir& dir,
                      const std::optional<cpu_set_t>& daemon_cpus) {
  RoundResult result;
  result.tls = tls;
  const std::string config_path = dir.file(tls ? "wss.yaml" : "ws.yaml");
  std::ofstream(config_path) << config_text(tls, dir);
  DaemonChild daemon(options.daemon, {"--config", config_path, "--listen", "127.0.0.1:0"}, daemon_cpus);
  const auto address = daemon.wait_running(kStartTimeout);
  if (!address) {
    result.failure = "daemon did not start: " + address.error();
    return result;
  }
  const auto server = resolve(*address);
  if (!server) {
    result.failure = server.error();
    return result;
  }
  const std::shared_ptr<SSL_CTX> context = tls ? tls_client_context() : nullptr;
  const std::string subscribe =
      masked_text_frame(R"({"op":"subscribe","topic":")" + std::string(kTopic) + "\"}");
  std::vector<ClientStream> streams;
  for (std::size_t i = 0; i < options.subscribers; ++i) {
    auto stream = ClientStream::open(*server, context.get(), kConnectTimeout);
    if (!stream || !stream->write_all(subscribe)) {
      result.failure =
          "subscriber " + std::to_string(i) + ": " + (stream ? "subscribe not sent" : stream.error());
      return result;
    }
    streams.push_back(std::move(*stream));
  }
  auto publisher = ClientStream::open(*server, context.get(), kConnectTimeout);
  if (!publisher) {
    result.failure = "publisher: " + publisher.error();
    return result;
  }
  result.security = publisher->security();
  Receivers receivers(std::move(streams), std::min(options.receivers, options.subscribers));

  // Samples go out until every subscriber has one: subscriptions and the topic's local
  // delivery are in place from then on.
  std::uint64_t sent = 0;
  const auto ready_by = Clock::now() + kReadyTimeout;
  while (receivers.slowest() == 0) {
    if (Clock::now() > ready_by || !receivers.failure().empty()) {
      result.failure = "subscribers got no sample: " + receivers.failure();
      return result;
    }
    if (!publisher->write_all(masked_text_frame(publish_text(sent++)))) {
      result.failure = "publisher: write failed";
      return result;
    }
    std::this_thread::sleep_for(kProbePeriod);
  }
  if (const std::string wrong = receivers.check_first_frames(); !wrong.empty()) {
    result.failure = wrong;
    return result;
  }

  // Publishing, at most `window` samples ahead of the slowest subscriber.
  std::atomic<bool> stop{false};
  std::string publish_failure;
  std::thread publishing([&] {
    while (!stop.load()) {
      if (sent >= receivers.slowest() + options.window && !receivers.wait_beyond(sent - options.window)) {
        publish_failure = "stalled: the slowest subscriber made no progress for " +
                          std::to_string(kStallLimit.count()) + " s; " + receivers.failure();
        return;
      }
      if (!publisher->write_all(masked_text_frame(publish_text(sent)))) {
        publish_failure = "publisher: write failed";
        return;
      }
      ++sent;
    }
  });
  std::this_thread::sleep_for(kWarmUp);
  const auto start = Clock::now();
  const std::uint64_t notifies_before = receivers.total();
  const std::uint64_t bytes_before = receivers.bytes();
  const std::uint64_t slowest_before = receivers.slowest();
  const auto daemon_cpu_before = cpu_seconds(daemon.pid());
  const auto client_cpu_before = process_cpu_seconds();
  std::this_thread::sleep_for(options.seconds);
  const double elapsed = Seconds(Clock::now() - start).count();
  const std::uint64_t notifies = receivers.total() - notifies_before;
  const std::uint64_t bytes = receivers.bytes() - bytes_before;
  const std::uint64_t samples = receivers.slowest() - slowest_before;
  const auto daemon_cpu_after = cpu_seconds(daemon.pid());
  const auto client_cpu_after = process_cpu_seconds();
  stop.store(true);
  publishing.join();
  if (!publish_failure.empty()) {
    result.failure = publish_failure;
    return result;
  }
  result.notifies_per_second = static_cast<double>(notifies) / elapsed;
  result.samples_per_second = static_cast<double>(samples) / elapsed;
  result.megabytes_per_second = static_cast<double>(bytes) / elapsed / 1e6;
  if (daemon_cpu_before && daemon_cpu_after) {
    result.daemon_cpu_share = (*daemon_cpu_after - *daemon_cpu_before) / elapsed;
  }
  if (client_cpu_before && client_cpu_after) {
    result.client_cpu_share = (*client_cpu_after - *client_cpu_before) / elapsed;
  }
  daemon.terminate();
  (void)daemon.wait_exit(kExitTimeout);
  return result;
}

// The mean of `value` over the scheme's rounds that ran.
template <typename Value>
double mean_of(const std::vector<RoundResult>& results, bool tls, Value value) {
  double sum = 0;
  std::size_t count = 0;
  for (const RoundResult& r : results) {
    if (r.tls != tls || !r.failure.empty()) continue;
    sum += value(r);
    ++count;
  }
  return count == 0 ? 0 : sum / static_cast<double>(count);
}

double mean_rate(const std::vector<RoundResult>& results, bool tls) {
  return mean_of(results, tls, [](const RoundResult& r) { return r.notifies_per_second; });
}

// CPU time per notify in microseconds: what each side would sustain on cores of its own,
// which the rates do not show while client and daemon share the machine.
double mean_micros_per_notify(const std::vector<RoundResult>& results, bool tls, double RoundResult::*share) {
  return mean_of(results, tls, [share](const RoundResult& r) {
    return r.notifies_per_second > 0 ? r.*share / r.notifies_per_second * 1e6 : 0;
  });
}

int run(const Options& options) {
  const auto cpus = split_cpus(options.daemon_cpus);
  if (!cpus) {
    std::cerr << "load_wss_throughput: " << cpus.error() << '\n';
    return 1;
  }
  const WorkDir dir;
  if (!write_certificate(dir.file("server.pem"), dir.file("server.key"))) {
    std::cerr << "load_wss_throughput: could not make the certificate\n";
    return 1;
  }
  std::cout << "notify throughput, " << options.subscribers << " subscribers, " << kSampleBytes
            << "-byte samples, window " << options.window << ", " << options.receivers
            << " receiving threads, " << options.seconds.count() << " s per round; certificate ECDSA P-256; "
            << cpus->description << '\n'
            << "load average at start: " << load_average() << "\n\n";
  std::cout << std::left << std::setw(7) << "round" << std::setw(8) << "scheme" << std::right << std::setw(13)
            << "notifies/s" << std::setw(12) << "samples/s" << std::setw(10) << "MB/s" << std::setw(13)
            << "daemon CPU" << std::setw(13) << "client CPU"
            << "  session\n";
  std::vector<RoundResult> results;
  bool failed = false;
  for (std::size_t round = 1; round <= options.rounds; ++round) {
    for (const bool tls : {false, true}) {
      const RoundResult r = run_round(options, tls, dir, cpus->daemon);
      std::cout << std::left << std::setw(7) << round << std::setw(8) << (tls ? "wss" : "ws") << std::right;
      if (!r.failure.empty()) {
        std::cout << "  failed: " << r.failure << '\n';
        failed = true;
        continue;
      }
      std::cout << std::fixed << std::setprecision(0) << std::setw(13) << r.notifies_per_second
                << std::setw(12) << r.samples_per_second << std::setprecision(1) << std::setw(10)
                << r.megabytes_per_second << std::setw(12) << r.daemon_cpu_share * 100 << '%' << std::setw(12)
                << r.client_cpu_share * 100 << '%' << "  " << r.security << '\n';
      results.push_back(r);
    }
  }
  const double ws = mean_rate(results, false);
  const double wss = mean_rate(results, true);
  std::cout << "\nload average at end: " << load_average() << '\n';
  if (ws > 0 && wss > 0) {
    const double ratio = wss / ws;
    std::cout << std::fixed << std::setprecision(0) << "mean notifies/s: ws " << ws << ", wss " << wss
              << std::setprecision(2) << "; wss/ws " << ratio << " (goal >= " << kGoalRatio << ")\n";
    for (const auto& [side, share] : {std::pair{"daemon", &RoundResult::daemon_cpu_share},
                                      std::pair{"client", &RoundResult::client_cpu_share}}) {
      std::cout << "mean " << side << " CPU per notify: ws " << mean_micros_per_notify(results, false, share)
                << " us, wss " << mean_micros_per_notify(results, true, share) << " us\n";
    }
  }
  return failed ? 1 : 0;
}

}  // namespace

}  // namespace kelvane::load

int main(int argc, char** argv) {
  using namespace kelvane::load;
  return program_main(argc, argv, "load_wss_throughput", kUsage, take_option, run);
}
