// Opens many idle WebSocket connections to a freshly started daemon and reports what
// they cost: handshake rate and latency, the daemon's resident memory and thread count.
//
//   load_idle_connections [--daemon PATH] [--connections N] [--parallel P] [--hold SECONDS]
//                         [--end close|sigterm]
//
// --end close (the default): every client sends a Close and reads to the end.
// --end sigterm: the daemon is stopped with every connection open; each must receive
// the Close 1001 "going away" before its end, and the stop is timed.

#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <iterator>
#include <cmath>
#include <iomanip>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "daemon_child.hpp"
#include "program_main.hpp"
#include "ws_client.hpp"

namespace kelvane::load {

namespace {

using Clock = std::chrono::steady_clock;
using Millis = std::chrono::duration<double, std::milli>;

constexpr std::chrono::milliseconds kStartTimeout{10000};
constexpr std::chrono::milliseconds kHandshakeTimeout{10000};
// Used three times: before the baseline reading, after the ramp, and after the close path drops
// its sockets, so readings are not taken mid-activity.
constexpr std::chrono::milliseconds kStartupSettle{500};
constexpr std::chrono::milliseconds kCloseTimeout{10000};
constexpr std::chrono::milliseconds kExitTimeout{10000};
// Bounds each poll so the close deadline is checked at least every 50 ms even when no socket is
// ready.
constexpr std::chrono::milliseconds kPollPause{50};
// Descriptors the load program needs besides its client sockets.
constexpr rlim_t kSpareDescriptors = 64;
constexpr double kGoalKibPerConnection = 20.0;
constexpr double kGoalIdleCpuShare = 0.01;
// Caps how many distinct daemon log lines are printed; the total line count is still reported.
constexpr std::size_t kMaxLinesShown = 10;

// Defaults: 2000 connections opened 16 at a time, held idle for 2 s, then ended by each client
// sending a Close.
struct Options {
  std::string daemon = KELVANE_DAEMON_BINARY;
  std::size_t connections = 2000;
  std::size_t parallel = 16;
  std::chrono::seconds hold{2};
  bool end_by_sigterm = false;
};

constexpr std::string_view kUsage =
    "usage: load_idle_connections [--daemon PATH] [--connections N] [--parallel P] [--hold SECONDS] "
    "[--end close|sigterm]";

// --daemon and --end take text. Every other flag's value must parse as a count before the flag
// name is checked, so an unknown flag with a non-numeric value reports the parse error rather than
// "unknown option".
std::expected<void, std::string> take_option(Options& options, std::string_view flag, std::string_view value) {
  if (flag == "--daemon") {
    options.daemon = value;
    return {};
  }
  if (flag == "--end") {
    if (value != "close" && value != "sigterm") return std::unexpected("--end takes close or sigterm");
    options.end_by_sigterm = value == "sigterm";
    return {};
  }
  auto count = parse_count(flag, value);
  if (!count) return std::unexpected(count.error());
  if (flag == "--connections") {
    options.connections = *count;
  } else if (flag == "--parallel") {
    options.parallel = *count;
  } else if (flag == "--hold") {
    options.hold = std::chrono::seconds(*count);
  } else {
    return std::unexpected("unknown option " + std::string(flag));
  }
  return {};
}

// Lifts the soft descriptor limit to the hard one; returns the soft limit now in force.
rlim_t raise_own_open_file_limit() {
  rlimit limit{};
  // A failed read yields 0, which the caller's descriptor check then rejects.
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  // The setrlimit result is ignored; the limit is read again so the caller sees the soft limit
  // actually in force, whether or not raising it worked.
  limit.rlim_cur = limit.rlim_max;
  (void)::setrlimit(RLIMIT_NOFILE, &limit);
  (void)::getrlimit(RLIMIT_NOFILE, &limit);
  return limit.rlim_cur;
}

// Sockets and latencies start out paired per worker, but the latencies are sorted after merging,
// so index i of one no longer matches index i of the other.
struct Ramp {
  std::vector<UniqueFd> sockets;     // the upgraded connections
  std::vector<double> latencies_ms;  // connect to end of the 101 answer, one per upgrade
  // Keyed by the error text from open_websocket, so identical reasons are counted together.
  std::map<std::string, std::size_t> failures;
  // Wall time from starting the first worker until every worker has been joined.
  Millis elapsed{};
};

// Upgrades options.connections connections, options.parallel at a time.
Ramp run_ramp(const ServerAddress& server, const Options& options) {
  Ramp ramp;
  std::mutex mutex;
  std::atomic<std::size_t> next{0};
  const auto worker = [&] {
    std::vector<UniqueFd> sockets;
    std::vector<double> latencies;
    // The shared ticket counter hands out exactly options.connections attempts across all workers;
    // a worker stops at its first ticket at or past the total.
    while (next.fetch_add(1) < options.connections) {
      const auto begin = Clock::now();
      auto opened = open_websocket(server, kHandshakeTimeout);
      if (opened) {
        latencies.push_back(Millis(Clock::now() - begin).count());
        sockets.push_back(std::move(*opened));
        continue;
      }
      // Only failures touch shared state per attempt. Successes are kept in the worker's own
      // vectors and merged under the lock once, when the worker ends.
      const std::lock_guard lock(mutex);
      ++ramp.failures[opened.error()];
    }
    const std::lock_guard lock(mutex);
    std::ranges::move(sockets, std::back_inserter(ramp.sockets));
    ramp.latencies_ms.insert(ramp.latencies_ms.end(), latencies.begin(), latencies.end());
  };
  const auto begin = Clock::now();
  {
    std::vector<std::jthread> workers;
    // Runs min(parallel, connections) workers. The jthreads join when the vector leaves this
    // block, so the elapsed time below covers every handshake.
    for (std::size_t i = 0; i < std::min(options.parallel, options.connections); ++i) workers.emplace_back(worker);
  }
  ramp.elapsed = Clock::now() - begin;
  // Sorting is needed both for percentile and for the maximum, which is read from back().
  std::ranges::sort(ramp.latencies_ms);
  return ramp;
}

// Nearest-rank percentile of sorted values.
double percentile(const std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0;
  // Nearest rank: with 2000 values, p=99 gives ceil(1980)=1980 and index 1979; with 5 values, p=50
  // gives ceil(2.5)=3 and index 2. The clamp turns a rank of 0 (p=0) into the first element.
  const auto rank = static_cast<std::size_t>(std::ceil(p / 100.0 * static_cast<double>(sorted.size())));
  return sorted[std::clamp<std::size_t>(rank, 1, sorted.size()) - 1];
}

// Connections that are still open and on which the daemon sent nothing.
std::size_t count_quiet(const std::vector<UniqueFd>& sockets) {
  std::vector<pollfd> fds;
  for (const UniqueFd& socket : sockets) fds.push_back({socket.get(), POLLIN, 0});
  // With a zero timeout, poll counts sockets that have anything to report: data, or a hangup or
  // error, which poll reports even though only POLLIN was asked for. Subtracting that count leaves
  // the quiet sockets, e.g. 2000 sockets with 3 ready gives 1997. A poll error counts as none
  // quiet.
  const int ready = ::poll(fds.data(), fds.size(), 0);
  return ready < 0 ? 0 : sockets.size() - static_cast<std::size_t>(ready);
}

// Connections still open at kCloseTimeout are counted in none of these fields.
struct CloseOutcome {
  std::size_t ended = 0;     // the daemon ended the stream
  std::size_t answered = 0;  // of those, the ones it sent a Close frame first
  std::size_t going_away = 0;  // of those, the ones whose bytes were exactly the Close 1001
  Millis elapsed{};
};

// Reads every connection to its end, first sending each a Close when send_first.
CloseOutcome read_all_to_end(const std::vector<UniqueFd>& sockets, bool send_first) {
  // The exact frame a connection's received bytes must equal to count as going_away. The explicit
  // length fixes the size used both for that comparison and for the capture cap below.
  static constexpr std::string_view kGoingAway{"\x88\x0c\x03\xe9going away", 14};
  CloseOutcome outcome;
  const auto begin = Clock::now();
  std::vector<pollfd> fds;
  // Per-connection state, indexed in parallel with sockets and fds.
  std::vector<bool> saw_close(sockets.size(), false);
  std::vector<bool> first_byte(sockets.size(), true);
  std::vector<std::string> received(sockets.size());
  for (const UniqueFd& socket : sockets) {
    // When the Close cannot be sent, the entry gets fd -1, which poll skips. Such a connection is
    // then neither counted as open nor as ended.
    fds.push_back({!send_first || send_close(socket.get()) ? socket.get() : -1, POLLIN, 0});
  }
  std::size_t open = static_cast<std::size_t>(std::ranges::count_if(fds, [](const pollfd& p) { return p.fd >= 0; }));
  const auto deadline = begin + kCloseTimeout;
  char buffer[512];
  while (open > 0 && Clock::now() < deadline) {
    // An interrupted poll is retried; any other poll error abandons the wait, leaving the
    // remaining connections uncounted.
    if (::poll(fds.data(), fds.size(), static_cast<int>(kPollPause.count())) < 0 && errno != EINTR) break;
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = ::recv(fds[i].fd, buffer, sizeof buffer, 0);
      if (n > 0) {
        // Only the first byte a connection delivers decides whether it began with a Close frame
        // (0x88); later chunks cannot change that.
        if (first_byte[i]) saw_close[i] = static_cast<unsigned char>(buffer[0]) == 0x88;
        first_byte[i] = false;
        // Capture stops once 15 or more bytes are held. A 14-byte Close followed by nothing
        // compares equal; any extra byte makes the stored text longer than the frame, so it no
        // longer matches.
        if (received[i].size() < kGoingAway.size() + 1) received[i].append(buffer, static_cast<std::size_t>(n));
        continue;
      }
      // A recv that returns 0 (orderly end) or fails with any other error marks the connection
      // ended, and it is removed from polling.
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      fds[i].fd = -1;
      --open;
      ++outcome.ended;
      if (saw_close[i]) ++outcome.answered;
      if (received[i] == kGoingAway) ++outcome.going_away;
    }
  }
  outcome.elapsed = Clock::now() - begin;
  return outcome;
}

std::string fixed(double value, int decimals) {
  std::ostringstream out;
  out << std::fixed << std::setprecision(decimals) << value;
  return out.str();
}

// Labels are left-aligned in a 20-column field so the values line up.
void row(std::string_view label, const std::string& text) {
  std::cout << "  " << std::left << std::setw(20) << label << text << '\n';
}

std::string describe_wait_status(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
  return "wait status " + std::to_string(status);
}

// Everything the daemon wrote after its "running on" line.
std::vector<std::string> lines_after_start(const DaemonChild& daemon) {
  std::vector<std::string> lines = daemon.output_lines();
  const auto running = std::ranges::find_if(lines, [](const std::string& l) { return l.find("running on ") != std::string::npos; });
  // If no "running on" line was written, the whole output is returned.
  if (running == lines.end()) return lines;
  return {running + 1, lines.end()};
}

// Each distinct line once, in the order of first appearance, with how often it came.
std::vector<std::pair<std::string, std::size_t>> count_distinct(const std::vector<std::string>& lines) {
  std::vector<std::pair<std::string, std::size_t>> distinct;
  for (const std::string& line : lines) {
    // Linear search by the pair's first element keeps first-appearance order, at a cost quadratic
    // in the number of distinct lines.
    const auto seen = std::ranges::find(distinct, line, &std::pair<std::string, std::size_t>::first);
    if (seen != distinct.end()) {
      ++seen->second;
    } else {
      distinct.emplace_back(line, 1);
    }
  }
  return distinct;
}

int run(const Options& options) {
  // The daemon is started before this program lifts its own limit, so that it runs with
  // the limit it was given and has to lift its own.
  DaemonChild daemon(options.daemon);
  const auto address = daemon.wait_running(kStartTimeout);
  if (!address) {
    std::cerr << "daemon did not start: " << address.error() << '\n';
    return 1;
  }
  const auto server = resolve(*address);
  if (!server) {
    std::cerr << "daemon address: " << server.error() << '\n';
    return 1;
  }
  const rlim_t own_limit = raise_own_open_file_limit();
  // For example, 2000 connections need a soft limit of at least 2064.
  if (own_limit < options.connections + kSpareDescriptors) {
    std::cerr << "RLIMIT_NOFILE of this program is " << own_limit << " (its hard limit), too low for "
              << options.connections << " connections plus " << kSpareDescriptors << " spare descriptors\n";
    return 1;
  }

  const std::string daemon_limit = open_file_soft_limit(daemon.pid()).value_or("unknown");
  std::this_thread::sleep_for(kStartupSettle);
  // The baseline for RSS and thread growth; an unreadable status is taken to mean the daemon has
  // gone.
  const auto before = read_process_status(daemon.pid());
  if (!before) {
    std::cerr << "daemon ended before the ramp\n";
    return 1;
  }
  Ramp ramp = run_ramp(*server, options);
  const std::size_t upgraded = ramp.sockets.size();
  std::this_thread::sleep_for(kStartupSettle);
  const double cpu_before_hold = cpu_seconds(daemon.pid()).value_or(0);
  std::this_thread::sleep_for(options.hold);
  // CPU seconds spent during the hold over the hold length: 0.01 s over 2 s gives 0.005, reported
  // as 0.50% against the 1% goal.
  const double idle_cpu_share = (cpu_seconds(daemon.pid()).value_or(0) - cpu_before_hold) /
                                static_cast<double>(options.hold.count());
  // An unreadable status falls back to a default ProcessStatus, whose values then feed the RSS and
  // thread rows.
  const auto after = read_process_status(daemon.pid()).value_or(ProcessStatus{});
  // Taken before either ending path, while every socket is still open.
  const std::size_t quiet = count_quiet(ramp.sockets);

  CloseOutcome closed;
  ProcessStatus after_close;
  std::optional<int> exit;
  Millis stop_time{};
  if (options.end_by_sigterm) {
    // The daemon is signalled first and the clients send nothing, so the read measures how long
    // the daemon takes to end every connection on its own.
    const auto stop_begin = Clock::now();
    daemon.terminate();
    closed = read_all_to_end(ramp.sockets, false);
    exit = daemon.wait_exit(kExitTimeout);
    stop_time = Clock::now() - stop_begin;
  } else {
    // Here the clients send Close first. The RSS after close is read only after the sockets are
    // dropped and things have settled, and SIGTERM is timed separately.
    closed = read_all_to_end(ramp.sockets, true);
    ramp.sockets.clear();
    std::this_thread::sleep_for(kStartupSettle);
    after_close = read_process_status(daemon.pid()).value_or(ProcessStatus{});
    const auto stop_begin = Clock::now();
    daemon.terminate();
    exit = daemon.wait_exit(kExitTimeout);
    stop_time = Clock::now() - stop_begin;
  }
  ramp.sockets.clear();

  const double rate = static_cast<double>(upgraded) / (ramp.elapsed.count() / 1000.0);
  // Computed in double so a shrinking RSS gives a negative growth instead of an unsigned wrap. For
  // example, growth of 30000 KiB over 2000 connections is 15 KiB each, which meets the 20 KiB
  // goal.
  const double grown_kib = static_cast<double>(after.rss_kib) - static_cast<double>(before->rss_kib);
  const double per_connection = upgraded == 0 ? 0 : grown_kib / static_cast<double>(upgraded);
  std::size_t failed = 0;
  for (const auto& [reason, count] : ramp.failures) failed += count;

  std::cout << "idle WebSocket connections against kelvane-ws-bridged\n";
  row("daemon", options.daemon + " (pid " + std::to_string(daemon.pid()) + ", " + *address + ")");
  row("open file limit", "daemon " + daemon_limit + ", load program " +
                             std::to_string(own_limit) + " (soft)");
  row("connections", std::to_string(options.connections) + " wanted, " + std::to_string(upgraded) + " upgraded (101), " +
                         std::to_string(failed) + " failed; " + std::to_string(options.parallel) + " handshakes in flight");
  // One row per distinct failure reason, under the connections summary.
  for (const auto& [reason, count] : ramp.failures) row("  failure", std::to_string(count) + "x " + reason);
  row("ramp", fixed(ramp.elapsed.count() / 1000.0, 2) + " s, " + fixed(rate, 0) + " handshakes/s");
  row("handshake latency", "p50 " + fixed(percentile(ramp.latencies_ms, 50), 2) + " ms, p99 " +
                               fixed(percentile(ramp.latencies_ms, 99), 2) + " ms, max " +
                               fixed(ramp.latencies_ms.empty() ? 0 : ramp.latencies_ms.back(), 2) + " ms");
  row("daemon RSS", "before " + std::to_string(before->rss_kib) + " KiB, with connections " +
                        std::to_string(after.rss_kib) + " KiB (peak " + std::to_string(after.peak_rss_kib) +
                        " KiB)" + (options.end_by_sigterm ? "" : ", after close " + std::to_string(after_close.rss_kib) + " KiB"));
  row("RSS per connection", fixed(per_connection, 1) + " KiB (goal <= " + fixed(kGoalKibPerConnection, 0) + " KiB: " +
                                (per_connection <= kGoalKibPerConnection ? "met" : "MISSED") + ")");
  row("daemon threads", "before " + std::to_string(before->threads) + ", with connections " +
                            std::to_string(after.threads));
  row("idle", std::to_string(quiet) + " of " + std::to_string(upgraded) + " connections open and silent after " +
                  std::to_string(options.hold.count()) + " s; daemon CPU while idle " +
                  fixed(idle_cpu_share * 100, 2) + "% of one core (goal < " + fixed(kGoalIdleCpuShare * 100, 0) +
                  "%: " + (idle_cpu_share < kGoalIdleCpuShare ? "met" : "MISSED") + ")");
  if (options.end_by_sigterm) {
    row("stop", "SIGTERM with every connection open: " + std::to_string(closed.ended) + " connections ended, " +
                    std::to_string(closed.going_away) + " of them after exactly the Close 1001 \"going away\", in " +
                    fixed(closed.elapsed.count(), 0) + " ms");
  } else {
    row("close", "Close sent; the daemon ended " + std::to_string(closed.ended) + " connections (" +
                     std::to_string(closed.answered) + " with a Close frame first) in " +
                     fixed(closed.elapsed.count(), 0) + " ms");
  }
  // An empty exit means wait_exit reported nothing within kExitTimeout.
  row("exit", exit ? describe_wait_status(*exit) + " " + fixed(stop_time.count(), 0) + " ms after SIGTERM"
                   : "still running " + fixed(stop_time.count(), 0) + " ms after SIGTERM (killed)");
  const std::vector<std::string> lines = lines_after_start(daemon);
  row("daemon log", std::to_string(lines.size()) + " lines after \"running on\"");
  const auto distinct = count_distinct(lines);
  // At most kMaxLinesShown distinct lines, in the order they first appeared, each with its count.
  for (std::size_t i = 0; i < std::min(distinct.size(), kMaxLinesShown); ++i) {
    std::cout << "    " << distinct[i].second << "x " << distinct[i].first << '\n';
  }

  // Success requires all of the following: no failed handshakes; every upgraded connection silent
  // during the hold and later ended by the daemon; in sigterm mode, every one ending with exactly
  // the going-away frame; and a normal daemon exit with status 0.
  const bool clean = failed == 0 && quiet == upgraded && closed.ended == upgraded &&
                     (!options.end_by_sigterm || closed.going_away == upgraded) && exit && WIFEXITED(*exit) &&
                     WEXITSTATUS(*exit) == 0;
  return clean ? 0 : 1;
}

}  // namespace

}  // namespace kelvane::load

int main(int argc, char** argv) {
  using namespace kelvane::load;
  return program_main(argc, argv, "load_idle_connections", kUsage, take_option, run);
}
