// Fan-out through the whole WebSocket side: one topic, many subscribed clients on real
// loop-back sockets, samples handed to the router the way the DDS readers hand them.
// Reports notify frames delivered per second over all clients.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "access/security_ctx.hpp"
#include "bridge/bridge_server.hpp"
#include "bridge/protocol.hpp"
#include "observability/registry.hpp"

namespace kelvane::bridge {
namespace {

// Samples dispatched in each of the benchmark's iterations.
constexpr std::size_t kSamples = 2000;
// Samples in flight: the next one is dispatched once every client has all but this many.
constexpr std::size_t kWindow = 32;
constexpr std::string_view kTopic = "T";

// The server as the daemon runs it, on a loop-back port.
class ServerUnderTest {
 public:
  // Builds the shared state with no configured topics or writers and auth mode "none". It binds
  // with port 0 so the kernel picks a free port, and getsockname reads that port back.
  ServerUnderTest() {
    state_ = std::make_shared<ServerState>();
    state_->shutdown = std::make_shared<std::atomic<bool>>(false);
    state_->router = std::make_shared<SharedRouter>();
    state_->topics = std::make_shared<const std::vector<config::TopicConfig>>();
    state_->writers = std::make_shared<const WriterMap>();
    access::SecurityConfig security;
    security.auth_mode = "none";
    state_->security = std::make_shared<const access::SecurityCtx>(access::build_ctx(security).value());
    state_->metrics = observability::BridgeMetrics::register_in(registry_);
    UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener.get(), 1024) != 0 ||
        ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("listener");
    }
    port_ = ntohs(addr.sin_port);
    server_.emplace(BridgeServer::start(std::move(listener), state_, 0).value());
  }
  // server_ is always set here, because the constructor either emplaces it or throws.
  ~ServerUnderTest() { server_->shutdown(); }

  // Returns how many connections the sample reached; the benchmark compares this to the subscriber
  // count.
  std::size_t dispatch(const SharedBytes& payload) {
    return bridge::dispatch(*state_->router, kTopic, payload);
  }
  std::size_t subscribers() {
    // The router is shared with the server's threads, so reads of its subscriber set take its
    // mutex.
    const std::lock_guard lock(state_->router->mutex);
    const auto* ids = state_->router->router.subscribers(kTopic);
    return ids == nullptr ? 0 : ids->size();
  }
  [[nodiscard]] std::uint16_t port() const { return port_; }

 private:
  observability::Registry registry_;
  std::shared_ptr<ServerState> state_;
  std::uint16_t port_ = 0;
  std::optional<BridgeServer> server_;
};

// A thousand clients plus the server's sockets for them can exceed the soft descriptor limit, so
// it is raised to the hard limit; failures are ignored.
void raise_open_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  limit.rlim_cur = limit.rlim_max;
  (void)::setrlimit(RLIMIT_NOFILE, &limit);
}

// Repeats the send until every byte has gone. MSG_NOSIGNAL makes a closed peer return an error
// instead of raising SIGPIPE.
bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Connects, upgrades and subscribes to the topic; the socket is left non-blocking.
UniqueFd subscribed_client(std::uint16_t port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    throw std::runtime_error("connect");
  }
  const std::string request =
      "GET / HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  const std::string subscribe = R"({"op":"subscribe","topic":"T"})";
  // 0x81 is a final text frame; the single length byte holds the payload length directly, which
  // the WebSocket framing allows only for payloads under 126 bytes.
  std::string frame{'\x81', static_cast<char>(subscribe.size())};
  frame += subscribe;
  if (!send_all(fd.get(), request)) throw std::runtime_error("send");
  std::string answer;
  char buffer[512];
  // Reads until the blank line that ends the response headers, giving each read up to 5 seconds.
  while (answer.find("\r\n\r\n") == std::string::npos) {
    pollfd p{fd.get(), POLLIN, 0};
    if (::poll(&p, 1, 5000) != 1) throw std::runtime_error("no upgrade answer");
    const ssize_t n = ::recv(fd.get(), buffer, sizeof buffer, 0);
    if (n <= 0) throw std::runtime_error("upgrade refused");
    answer.append(buffer, static_cast<std::size_t>(n));
  }
  if (!answer.starts_with("HTTP/1.1 101")) throw std::runtime_error("upgrade refused: " + answer);
  // The socket becomes non-blocking only after the handshake, so that the reader thread's drain
  // loop stops at an empty socket instead of blocking.
  if (!send_all(fd.get(), frame)) throw std::runtime_error("send");
  (void)::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) | O_NONBLOCK);
  return fd;
}

// Reads every client socket, counting received bytes, until told to stop.
class Readers {
 public:
  // Every client is registered level-triggered for input before the thread starts, so run never
  // sees a partly filled epoll set.
  explicit Readers(const std::vector<UniqueFd>& clients) : epoll_(::epoll_create1(EPOLL_CLOEXEC)) {
    for (const UniqueFd& client : clients) {
      epoll_event event{};
      event.events = EPOLLIN;
      event.data.fd = client.get();
      (void)::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, client.get(), &event);
    }
    thread_ = std::thread([this] { run(); });
  }
  // run checks stop_ at least every 50 ms, since that is its epoll_wait timeout, so the join
  // returns soon after.
  ~Readers() {
    stop_ = true;
    thread_.join();
  }
  [[nodiscard]] std::uint64_t bytes() const { return bytes_.load(std::memory_order_relaxed); }

 private:
  void run() {
    std::vector<epoll_event> events(256);
    std::vector<char> buffer(std::size_t{64} << 10);
    while (!stop_) {
      const int ready = ::epoll_wait(epoll_.get(), events.data(), static_cast<int>(events.size()), 50);
      for (int i = 0; i < ready; ++i) {
        // Drains one socket until recv returns 0 or an error, which on these non-blocking sockets
        // includes having no data left.
        for (;;) {
          const ssize_t n =
              ::recv(events[static_cast<std::size_t>(i)].data.fd, buffer.data(), buffer.size(), 0);
          if (n <= 0) break;
          // Relaxed order is enough, since only the total is read and the benchmark waits on it.
          bytes_.fetch_add(static_cast<std::uint64_t>(n), std::memory_order_relaxed);
        }
      }
    }
  }

  UniqueFd epoll_;
  std::atomic<std::uint64_t> bytes_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

void BM_FanOutToSubscribers(benchmark::State& state) {
  raise_open_file_limit();
  const auto subscribers = static_cast<std::size_t>(state.range(0));
  ServerUnderTest server;
  std::vector<UniqueFd> clients;
  // Each client is fully subscribed on its side before the next connects; the loop after this one
  // waits until the router lists all of them.
  for (std::size_t i = 0; i < subscribers; ++i) clients.push_back(subscribed_client(server.port()));
  while (server.subscribers() < subscribers) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  const std::string data = R"({"seq":123456,"value":21.5,"unit":"C","sensor":"hall-7"})";
  const SharedBytes payload =
      SharedBytes::copy_of(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
  // A server frame has 2 header bytes when the text is under 126 bytes and 4 with the 16-bit
  // extended length. For example, 100 bytes of text make a 102-byte frame.
  const std::size_t text = render_notify(kTopic, payload.span()).size();
  const std::uint64_t frame = text + (text < 126 ? 2 : 4);
  Readers readers(clients);
  std::uint64_t expected = 0;
  std::size_t short_dispatches = 0;
  // Each iteration ends only when the readers have every byte dispatched so far, so the timing
  // covers delivery, not just dispatch.
  for (auto _ : state) {
    for (std::size_t i = 0; i < kSamples; ++i) {
      // allowed lags expected by kWindow samples for every client. With 1000 clients and 102-byte
      // frames that is 32 × 1000 × 102 = 3,264,000 bytes, and the dispatch waits until the readers
      // are at least that close.
      const std::uint64_t allowed =
          expected > kWindow * subscribers * frame ? expected - kWindow * subscribers * frame : 0;
      while (readers.bytes() < allowed) std::this_thread::yield();
      // A dispatch that reaches fewer than all subscribers is counted, not retried.
      if (server.dispatch(payload) != subscribers) ++short_dispatches;
      expected += subscribers * frame;
    }
    while (readers.bytes() < expected) std::this_thread::yield();
  }
  // expected totals every byte over all iterations, so expected / frame is the total number of
  // notify frames, which kIsRate turns into a rate per second.
  state.counters["notifies"] =
      benchmark::Counter(static_cast<double>(expected / frame), benchmark::Counter::kIsRate);
  state.counters["short_dispatches"] = static_cast<double>(short_dispatches);
}
// Three fixed iterations of 2000 samples each; real time is used because the sending and receiving
// happen on other threads.
BENCHMARK(BM_FanOutToSubscribers)->Arg(1000)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace kelvane::bridge
