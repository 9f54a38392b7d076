/*
 * Runs the admin endpoint on a loop-back port and talks to it over real sockets. The fixture fills
 * a main registry and a DDS registry with one metric each, adds one topic, a ready flag and a
 * shutdown flag, and starts the endpoint on port 0 so the OS chooses the port. TearDown sets the
 * shutdown flag, then connects once so the loop notices and the thread can be joined. Tests
 * compare whole responses byte for byte and cover routing, probes, split, oversized and stalled
 * requests, per-connection time and count limits, the thread name, and start-up errors.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "admin/start.hpp"
#include "common/unique_fd.hpp"
#include "observability/registry.hpp"

namespace kelvane::admin {
namespace {

using namespace std::chrono_literals;

// Client side: a blocking loop-back socket whose reads give up after 5 s, so a server
// that never answers fails the test instead of hanging it.
UniqueFd connect_to(const SocketAddress& address) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  timeval limit{5, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  // EXPECT rather than ASSERT, so a failed connect still hands back the descriptor and the later
  // read reports the failure.
  EXPECT_EQ(::connect(fd.get(), address.get(), address.length), 0);
  return fd;
}

void send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL makes a write to a closed peer return an error instead of raising SIGPIPE and
    // killing the test process.
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    // ASSERT returns only from send_all; the caller goes on and its read shows whatever the server
    // did send.
    ASSERT_GT(n, 0);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Everything up to the server's close; "<reset>" or "<timeout>" when it did not close cleanly.
std::string read_to_end(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // Zero from recv is the server's orderly close, so the text so far is the whole response.
    if (n == 0) return out;
    // A read that runs past SO_RCVTIMEO fails with an errno other than ECONNRESET, so it, like any
    // other error, shows as "<timeout>".
    if (n < 0) return errno == ECONNRESET ? out + "<reset>" : out + "<timeout>";
    out.append(buf, static_cast<std::size_t>(n));
  }
}

std::string roundtrip(const SocketAddress& address, std::string_view request, bool half_close = false) {
  UniqueFd fd = connect_to(address);
  send_all(fd.get(), request);
  // Shutting down the write side gives the server end of input, which is the only way a request
  // with no line end can be complete.
  if (half_close) ::shutdown(fd.get(), SHUT_WR);
  return read_to_end(fd.get());
}

// Builds the exact response expected from the server, with Content-Length counted from the body,
// so comparisons can be byte for byte.
std::string http(std::string_view status, std::string_view type, std::string_view body) {
  return "HTTP/1.1 " + std::string(status) + "\r\nContent-Type: " + std::string(type) +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
         std::string(body);
}

const std::string kIndex = http("200 OK", "text/plain; charset=utf-8",
                                "kelvane-ws-bridged\nendpoints: /catalog /healthz /metrics\n");
const std::string kHealthy = http("200 OK", "text/plain; charset=utf-8", "OK\n");
const std::string kDown = http("503 Service Unavailable", "text/plain; charset=utf-8", "DOWN\n");
const std::string kNotFound = http("404 Not Found", "text/plain; charset=utf-8", "");
// Passed to the endpoint as the console page; /console must return it unchanged.
const std::string kPage = "<!DOCTYPE html><title>console</title>";

class AdminServer : public ::testing::Test {
 protected:
  // Metrics and the topic are set up before start, so the first scrape and catalog already see
  // them; limits default unless a test passes its own.
  void start(AdminLimits limits = {}) {
    registry->set_help("kelvane_ws_errors_total", "Frame/codec/socket errors");
    errors = registry->counter("kelvane_ws_errors_total", {});
    // The counter starts at 42 so the scrape tests can tell a fresh value (43) from the starting
    // one.
    errors->add(42);
    topics.push_back({"Chat", "chat::Msg", "bidir", "/topics/chat", "reliable", "volatile", 5});
    dds->set_help("dds_discovery_participants_known", "Remote participants known");
    dds->gauge("dds_discovery_participants_known", observability::Labels{}.with("domain_id", "7"))->set(2);
    // Port 0 lets the OS choose a free port; endpoint.address then holds the address actually
    // bound, which every test connects to.
    auto started =
        start_admin_endpoint("127.0.0.1:0", {registry, dds}, topics, ready, shutdown, kPage, limits);
    ASSERT_TRUE(started.has_value()) << started.error().message();
    endpoint = std::move(*started);
  }

  void TearDown() override {
    // The flag must be set before the wake-up connection, or the loop would accept it and keep
    // running.
    shutdown->store(true);
    if (endpoint.thread.joinable()) {
      // Wakes the loop at once; refused when the loop has already seen the flag and closed.
      UniqueFd wake(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
      static_cast<void>(::connect(wake.get(), endpoint.address.get(), endpoint.address.length));
      endpoint.thread.join();
    }
  }

  // Shared pointers let the fixture change metrics and flags after start and have the running
  // endpoint see the changes.
  std::shared_ptr<observability::Registry> registry = std::make_shared<observability::Registry>();
  std::shared_ptr<observability::Registry> dds = std::make_shared<observability::Registry>();
  observability::CounterHandle errors;
  std::vector<config::TopicConfig> topics;
  // Ready starts true, so probes answer healthy unless a test clears the flag.
  std::shared_ptr<std::atomic<bool>> ready = std::make_shared<std::atomic<bool>>(true);
  std::shared_ptr<std::atomic<bool>> shutdown = std::make_shared<std::atomic<bool>>(false);
  AdminEndpoint endpoint;
};

TEST_F(AdminServer, RoutesAnswerByteForByte) {
  start();
  // The DDS family comes out before the errors family, with a blank line between the two blocks.
  const std::string metrics = http("200 OK", "text/plain; version=0.0.4; charset=utf-8",
                                   "# HELP dds_discovery_participants_known Remote participants known\n"
                                   "# TYPE dds_discovery_participants_known gauge\n"
                                   "dds_discovery_participants_known{domain_id=\"7\"} 2\n"
                                   "\n"
                                   "# HELP kelvane_ws_errors_total Frame/codec/socket errors\n"
                                   "# TYPE kelvane_ws_errors_total counter\n"
                                   "kelvane_ws_errors_total 42\n");
  const std::string catalog = http(
      "200 OK", "application/json",
      R"({"service":"kelvane-ws-bridged","version":"1.0.0-rc.1","topics":[{"name":"Chat","type":"chat::Msg",)"
      R"("direction":"bidir","ws_path":"/topics/chat","qos":{"reliability":"reliable","durability":"volatile",)"
      R"("history_depth":5}}]})");
  const std::string console = http("200 OK", "text/html; charset=utf-8", kPage);
  struct Case {
    std::string_view request;
    const std::string& response;
  };
  // Routing cuts the query, treats a trailing slash as a different path, answers /healthz to POST
  // as well, and sends a bare GET to the index.
  const Case cases[] = {
      {"GET / HTTP/1.1\r\nHost: a\r\n\r\n", kIndex},
      {"GET /metrics HTTP/1.1\r\n\r\n", metrics},
      {"GET /metrics?x=1 HTTP/1.1\r\n\r\n", metrics},
      {"GET /metrics/ HTTP/1.1\r\n\r\n", kNotFound},
      {"GET /catalog HTTP/1.1\r\n\r\n", catalog},
      {"GET /healthz HTTP/1.1\r\n\r\n", kHealthy},
      {"POST /healthz HTTP/1.1\r\nContent-Length: 0\r\n\r\n", kHealthy},
      {"GET /nope HTTP/1.1\r\n\r\n", kNotFound},
      {"GET /console?ws=x HTTP/1.1\r\n\r\n", console},
      {"GET /console/ HTTP/1.1\r\n\r\n", kNotFound},
      {"GET\r\n\r\n", kIndex},
  };
  for (const Case& c : cases) EXPECT_EQ(roundtrip(endpoint.address, c.request), c.response) << c.request;
}

TEST_F(AdminServer, MetricsAreAFreshSnapshotPerScrape) {
  start();
  // The increment comes after start, so a body showing 43 proves each scrape reads current values
  // rather than a copy taken at start.
  errors->inc();
  const std::string body = roundtrip(endpoint.address, "GET /metrics HTTP/1.1\r\n\r\n");
  EXPECT_NE(body.find("\n# HELP kelvane_ws_errors_total"), std::string::npos) << body;
  EXPECT_NE(body.find("\nkelvane_ws_errors_total 43\n"), std::string::npos) << body;
}

// Health and readiness follow the ready flag; liveness does not.
TEST_F(AdminServer, ProbesFollowTheReadyFlag) {
  start();
  const std::string ready_answer = http("200 OK", "text/plain; charset=utf-8", "READY\n");
  const std::string not_ready = http("503 Service Unavailable", "text/plain; charset=utf-8", "NOT READY\n");
  // Going true, false, true checks that the flag is read on every request, in both directions.
  for (const bool is_ready : {true, false, true}) {
    ready->store(is_ready);
    EXPECT_EQ(roundtrip(endpoint.address, "GET /healthz HTTP/1.1\r\n\r\n"), is_ready ? kHealthy : kDown);
    EXPECT_EQ(roundtrip(endpoint.address, "GET /readyz HTTP/1.1\r\n\r\n"),
              is_ready ? ready_answer : not_ready);
    EXPECT_EQ(roundtrip(endpoint.address, "GET /livez HTTP/1.1\r\n\r\n"), kHealthy);
  }
}

TEST_F(AdminServer, EmptyRequestWithHalfCloseGetsTheIndex) {
  start();
  // With no path token at all, the request falls back to "/" and gets the index, whether the line
  // is empty or just "GET".
  EXPECT_EQ(roundtrip(endpoint.address, "", /*half_close=*/true), kIndex);
  EXPECT_EQ(roundtrip(endpoint.address, "GET", /*half_close=*/true), kIndex);
}

TEST_F(AdminServer, RequestLineSplitAcrossWritesIsRoutedWhole) {
  start();
  UniqueFd fd = connect_to(endpoint.address);
  send_all(fd.get(), "GET /hea");
  // Give the first fragment time to be read on its own: the server must not answer from
  // it, since only the second fragment completes the line.
  std::this_thread::sleep_for(50ms);
  send_all(fd.get(), "lthz HTTP/1.1\r\n\r\n");
  EXPECT_EQ(read_to_end(fd.get()), kHealthy);
}

TEST_F(AdminServer, OversizedRequestIsAnsweredWithoutReset) {
  start();
  // The route comes from the first line alone; the 20000-byte header must not keep the answer from
  // being sent.
  const std::string request = "GET /healthz HTTP/1.1\r\nCookie: " + std::string(20000, 'c') + "\r\n\r\n";
  UniqueFd fd = connect_to(endpoint.address);
  send_all(fd.get(), request);
  // Read late, after the server is done with the connection: a close with unread request
  // bytes would have reset it and lost the response.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(read_to_end(fd.get()), kHealthy);
}

TEST_F(AdminServer, SilentClientIsDroppedWithoutResponse) {
  AdminLimits limits;
  // 200 ms is far below the client's 5 s read limit, so the server's close shows up as an empty
  // result rather than "<timeout>".
  limits.io_timeout = 200ms;
  start(limits);
  UniqueFd silent = connect_to(endpoint.address);
  // An empty string is a clean close with no bytes: neither a reset nor a timeout.
  EXPECT_EQ(read_to_end(silent.get()), "");
}

TEST_F(AdminServer, UnfinishedRequestLineIsAnsweredWhenTheClientStalls) {
  AdminLimits limits;
  limits.io_timeout = 200ms;
  start(limits);
  UniqueFd fd = connect_to(endpoint.address);
  send_all(fd.get(), "GET /healthz");  // no line end, no half-close
  // Once io_timeout passes, the partial line is routed as it stands and answered.
  EXPECT_EQ(read_to_end(fd.get()), kHealthy);
}

TEST_F(AdminServer, TricklingClientIsCutOffAtTheLifetimeLimit) {
  AdminLimits limits;
  limits.io_timeout = 60s;
  // The lifetime limit is far shorter than io_timeout, so it alone ends the connection.
  limits.max_lifetime = 300ms;
  start(limits);
  UniqueFd fd = connect_to(endpoint.address);
  send_all(fd.get(), "GET /heal");
  // Cut off at the lifetime limit, the connection gets no response at all, only a clean close.
  EXPECT_EQ(read_to_end(fd.get()), "");
}

TEST_F(AdminServer, RunsOnItsNamedThread) {
  start();
  // A first answer proves the loop thread is running before its name is looked up.
  ASSERT_EQ(roundtrip(endpoint.address, "GET / HTTP/1.1\r\n\r\n"), kIndex);  // the loop has started
  bool found = false;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    found = found || name == "kelvane-ws-admi";  // the OS keeps 15 bytes of "kelvane-ws-admin"
  }
  EXPECT_TRUE(found);
}

TEST_F(AdminServer, SilentClientsDoNotStallOthers) {
  AdminLimits limits;
  limits.io_timeout = 60s;  // far beyond the client's 5 s read limit
  start(limits);
  std::vector<UniqueFd> silent;
  for (int i = 0; i < 3; ++i) silent.push_back(connect_to(endpoint.address));
  // The answer must come while three silent connections are still open, so one client's wait does
  // not hold up the others.
  EXPECT_EQ(roundtrip(endpoint.address, "GET /healthz HTTP/1.1\r\n\r\n"), kHealthy);
}

TEST_F(AdminServer, OldestConnectionMakesRoomWhenFull) {
  AdminLimits limits;
  limits.io_timeout = 60s;
  // With room for two, the third connection evicts the first, which is closed without a response
  // while the second stays open.
  limits.max_connections = 2;
  start(limits);
  UniqueFd first = connect_to(endpoint.address);
  UniqueFd second = connect_to(endpoint.address);
  EXPECT_EQ(roundtrip(endpoint.address, "GET /healthz HTTP/1.1\r\n\r\n"), kHealthy);
  EXPECT_EQ(read_to_end(first.get()), "");  // evicted, no answer
}

TEST_F(AdminServer, ShutdownFlagAndWakeUpEndTheThread) {
  start();
  shutdown->store(true);
  // The temporary descriptor closes at once; it only wakes the loop so it sees the flag.
  connect_to(endpoint.address);
  endpoint.thread.join();  // returns only once the loop has ended
  UniqueFd late(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // Connecting now fails because the listening socket is gone.
  EXPECT_NE(::connect(late.get(), endpoint.address.get(), endpoint.address.length), 0);  // listener closed
}

TEST_F(AdminServer, StartReportsBoundAddressAndErrors) {
  start();
  // The message must show the port actually bound, not the requested 0.
  const std::string message = started_message(endpoint);
  EXPECT_TRUE(message.starts_with("admin endpoint on 127.0.0.1:")) << message;
  EXPECT_TRUE(message.ends_with(" (/metrics /catalog /healthz)")) << message;
  EXPECT_EQ(message.find("127.0.0.1:0 "), std::string::npos) << message;

  // A host name is rejected at parse time; only a numeric address with a port is accepted.
  const auto bad = start_admin_endpoint("localhost:9090", {registry}, topics, ready, shutdown, kPage);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "admin addr parse error: invalid socket address syntax");

  // Binding the endpoint's own bound address again must fail, and the error carries the OS text
  // and number for an address in use.
  const auto taken = start_admin_endpoint(format_socket_address(endpoint.address), {registry}, topics, ready,
                                          shutdown, kPage);
  ASSERT_FALSE(taken.has_value());
  EXPECT_EQ(taken.error().message(), "admin bind error: Address already in use (os error 98)");
}

}  // namespace
}  // namespace kelvane::admin
