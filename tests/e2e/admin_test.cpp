// The admin endpoint of the running daemon: its start line, the health probe and the
// bridge counters as a scraper sees them while a WebSocket client comes and goes.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>

#include "bridge/ws_client.hpp"
#include "e2e/support/admin_scrape.hpp"
#include "e2e/support/daemon_process.hpp"

namespace kelvane::e2e {
namespace {

using wstest::client_frame;
using wstest::kSwitchingProtocols;
using wstest::WsClient;

constexpr std::string_view kConfig = R"(metrics:
  enabled: true
  address: "127.0.0.1:0"
topics:
  - name: Chat
    type: chat::Msg
)";

TEST(AdminEndpoint, ServesHealthCatalogAndMovingBridgeCounters) {
  const TempFile config(kConfig);
  DaemonProcess daemon = DaemonProcess::start_listening({"--config", config.path()});
  ASSERT_TRUE(daemon.running()) << daemon.stderr_text();
  const std::string admin = admin_address(daemon.stderr_text());
  ASSERT_FALSE(admin.empty()) << daemon.stderr_text();

  EXPECT_EQ(http_get(admin, "/healthz"),
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 3\r\n"
            "Connection: close\r\n\r\nOK\n");
  EXPECT_NE(http_get(admin, "/catalog").find(R"({"name":"Chat","type":"chat::Msg")"), std::string::npos);
  // The console page points at this bridge's port.
  const std::string console = http_get(admin, "/console");
  EXPECT_TRUE(console.starts_with("HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\n"))
      << console;
  EXPECT_NE(
      console.find(R"(<meta name="kelvane-bridge-port" content=")" + std::to_string(daemon.port()) + "\">"),
      std::string::npos);
  const std::string idle = http_get(admin, "/metrics");
  EXPECT_TRUE(has_line(idle, "# HELP kelvane_ws_connections_total Lifetime accepted WebSocket connections"));
  EXPECT_TRUE(has_line(idle, "kelvane_ws_connections_total 0"));

  {
    WsClient client(daemon.port());
    ASSERT_EQ(client.upgrade("/"), kSwitchingProtocols);
    client.send_text("not an operation");          // 16 bytes, answered without a path topic
    client.send_bytes(client_frame(0x89, "abc"));  // control frames are not counted
    ASSERT_EQ(client.read_frame().value_or(wstest::ServerFrame{}).text(),
              R"({"op":"error","code":400,"topic":"","reason":"bad-json: expected `{`"})");
    ASSERT_EQ(client.read_frame().value_or(wstest::ServerFrame{}).byte0, 0x8A);  // the Pong
    EXPECT_TRUE(metrics_show(admin, "kelvane_ws_errors_total 1"));
    EXPECT_TRUE(metrics_show(admin, "kelvane_ws_connections_active 1"));
    EXPECT_TRUE(metrics_show(admin, "kelvane_ws_connections_total 1"));
    EXPECT_TRUE(metrics_show(admin, "kelvane_ws_frames_in_total 1"));
    EXPECT_TRUE(metrics_show(admin, "kelvane_ws_bytes_in_total 16"));
    client.send_bytes(client_frame(0x88, "\x03\xe8"));
    EXPECT_EQ(client.read_to_end(), std::string("\x88\x02\x03\xe8", 4));  // the Close, echoed
  }
  EXPECT_TRUE(metrics_show(admin, "kelvane_ws_connections_active 0"));

  daemon.send_signal(SIGTERM);
  EXPECT_EQ(daemon.wait_exit(kExitTimeout), ExitStatus::exited(0));
}

}  // namespace
}  // namespace kelvane::e2e
