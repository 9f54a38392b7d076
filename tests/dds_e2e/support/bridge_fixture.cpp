/*
 * Test helpers for the end-to-end bridge tests. They write the daemon's config from BridgedTopic
 * entries, build the JSON notify and publish messages that clients exchange, predict the digest
 * lines the DDS peers print, and read WebSocket messages under deadlines. BridgeTest owns the
 * config file, the daemon and every peer it starts, so start_bridge must run first: connect,
 * probe_until_seen and admin read daemon_, and start_demo and start_fastdds read domain_. The
 * readers share one pattern: next_message joins fragments within one timeout, and
 * messages_through, receive_all and await_subscribed call it repeatedly with what is left of one
 * overall deadline.
 */
#include "dds_e2e/support/bridge_fixture.hpp"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <functional>

#include "e2e/support/admin_scrape.hpp"
#include "peer_common.h"

namespace kelvane::dds_e2e {

namespace {

constexpr std::size_t kDigestPrefix = 16;  // bytes the demo shows after the digest

// Metrics listen on port 0, so the system picks a free port and tests running side by side don't
// clash; admin() later reads the real address from the daemon's stderr. The ws_path and qos lines
// appear only when set, while an empty direction is still written, as `direction: ""`.
std::string config_text(std::uint32_t domain, const std::vector<BridgedTopic>& topics) {
  std::string text =
      "domain: " + std::to_string(domain) + "\nmetrics:\n  enabled: true\n  address: \"127.0.0.1:0\"\n";
  text += "topics:\n";
  for (const auto& topic : topics) {
    text += "  - name: \"" + topic.name + "\"\n    type: \"" + std::string(kType) + "\"\n";
    text += "    direction: \"" + topic.direction + "\"\n";
    if (!topic.ws_path.empty()) text += "    ws_path: \"" + topic.ws_path + "\"\n";
    if (topic.transient_local) text += "    qos:\n      durability: transient_local\n";
  }
  return text;
}

// Produces "sample <size> <hash>", with the hash from peer_fnv1a64 as 16 zero-padded lowercase hex
// digits. For example, the 5 bytes "probe" give "sample 5 " followed by 16 hex digits.
std::string digest(std::string_view bytes) {
  char text[40];
  std::snprintf(text, sizeof text, "sample %zu %016" PRIx64, bytes.size(),
                peer_fnv1a64(bytes.data(), bytes.size()));
  return text;
}

}  // namespace

// `rendered` is pasted in raw as the JSON value, so callers pass already-encoded JSON such as
// R"("sync")" with its quotes. notify_text("t", R"("x")") gives
// {"op":"notify","topic":"t","data":"x"}. Tests compare it byte for byte with what the daemon
// sends.
std::string notify_text(std::string_view topic, std::string_view rendered) {
  return R"({"op":"notify","topic":")" + std::string(topic) + R"(","data":)" + std::string(rendered) + "}";
}

std::string publish_text(std::string_view topic, std::string_view data) {
  return R"({"op":"publish","topic":")" + std::string(topic) + R"(","data":)" + std::string(data) + "}";
}

// After the digest come at most the first 16 bytes. Printable ASCII is kept as is, and everything
// else, backslash included, becomes \xNN, so "a\n" ends in "a\x0a" and "\" becomes "\x5c".
std::string demo_sample_line(std::string_view bytes) {
  std::string line = digest(bytes) + " ";
  for (const char c : bytes.substr(0, kDigestPrefix)) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte < 0x7f && byte != '\\') {
      line += c;
    } else {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
      line += escaped;
    }
  }
  return line;
}

std::string peer_sample_line(std::string_view bytes) { return digest(bytes); }

std::vector<std::string> without(std::vector<std::string> lines, std::string_view exclude) {
  // std::erase removes every copy equal to `exclude`, not just the first one.
  std::erase(lines, std::string(exclude));
  return lines;
}

// Each read_frame call gets the full timeout, so a message arriving in many slow fragments can
// take longer than `timeout` in total. A partial message is dropped when no frame comes.
std::optional<std::string> next_message(WsClient& client, std::chrono::milliseconds timeout) {
  std::string message;
  while (auto frame = client.read_frame(timeout)) {
    // Opcodes 0x8 and above are control frames; their payload is never added to the message.
    if (frame->opcode() >= 0x8) continue;  // control frames between fragments
    message += frame->text();
    // Bit 0x80 of the first byte is FIN: the message is complete with this frame.
    if (frame->byte0 & 0x80) return message;
  }
  return std::nullopt;
}

std::vector<std::string> messages_through(WsClient& client, std::string_view last,
                                          std::chrono::milliseconds timeout) {
  std::vector<std::string> messages;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The time left is recomputed before every read, so one deadline bounds the whole loop rather
  // than each message.
  while (std::chrono::steady_clock::now() < deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    auto message = next_message(client, left);
    if (!message) break;
    messages.push_back(std::move(*message));
    if (messages.back() == last) break;
  }
  return messages;
}

// Ignored messages are neither recorded nor matched. Every other message is recorded even when it
// was not expected, so the caller's comparison catches extras that arrive before the last expected
// one.
std::vector<std::string> receive_all(WsClient& client, const std::vector<std::string>& expected,
                                     std::string_view ignored) {
  std::vector<std::string> missing = expected;
  std::vector<std::string> received;
  const auto deadline = std::chrono::steady_clock::now() + kDelivery;
  while (!missing.empty() && std::chrono::steady_clock::now() < deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    auto message = next_message(client, left);
    if (!message) break;
    if (!ignored.empty() && message->find(ignored) != std::string::npos) continue;
    // Only one copy is removed per match, so a message listed twice in `expected` must arrive
    // twice.
    if (const auto found = std::ranges::find(missing, *message); found != missing.end()) missing.erase(found);
    received.push_back(std::move(*message));
  }
  return received;
}

std::vector<std::string> sorted(std::vector<std::string> messages) {
  std::ranges::sort(messages);
  return messages;
}

// The TempFile is kept in config_ so the file outlives the daemon that reads it. A fatal ASSERT
// here returns only from this helper, not from the test.
void BridgeTest::start_bridge(std::uint32_t domain, const std::vector<BridgedTopic>& topics) {
  domain_ = domain;
  config_.emplace(config_text(domain, topics));
  daemon_.emplace(e2e::DaemonProcess::start_listening({"--config", config_->path()}));
  ASSERT_TRUE(daemon_->running()) << daemon_->stderr_text();
}

// Returning nullptr lets the caller stop with ASSERT_TRUE(client) after the failure has been
// recorded.
std::unique_ptr<WsClient> BridgeTest::connect(std::string_view path) {
  auto client = std::make_unique<WsClient>(daemon_->port());
  const std::string answer = client->upgrade(path);
  if (answer != wstest::kSwitchingProtocols) {
    ADD_FAILURE() << "upgrade on " << path << " answered: " << answer;
    return nullptr;
  }
  return client;
}

// Subscribing is asynchronous, so "sync" is republished after every probe interval that passes
// without it arriving. Subscribers are waited for in order, and each one gets a fresh deadline.
void BridgeTest::await_subscribed(WsClient& publisher, std::string_view topic,
                                  const std::vector<WsClient*>& subscribers) {
  const std::string sync = notify_text(topic, R"("sync")");
  for (WsClient* subscriber : subscribers) {
    const auto deadline = std::chrono::steady_clock::now() + kDelivery;
    bool seen = false;
    while (!seen && std::chrono::steady_clock::now() < deadline) {
      publisher.send_text(publish_text(topic, R"("sync")"));
      // Older messages are read and discarded until "sync" shows up or one read times out, which
      // triggers another publish.
      while (!seen) {
        const auto message = next_message(*subscriber, kProbeInterval);
        if (!message) break;
        seen = *message == sync;
      }
    }
    ASSERT_TRUE(seen) << "a subscriber of " << topic << " never received what was published on it";
  }
  // Every sync sent before this one is ahead of it in every subscriber's queue.
  const std::string drained = notify_text(topic, R"("drained")");
  // The retries can leave several "sync" notifies queued, and reading up to the single "drained"
  // marker empties each queue.
  publisher.send_text(publish_text(topic, R"("drained")"));
  for (WsClient* subscriber : subscribers) {
    ASSERT_EQ(messages_through(*subscriber, drained).back(), drained);
  }
}

void BridgeTest::probe_until_seen(const std::function<void()>& send, PeerProcess& peer,
                                  std::string_view probe_line) {
  const auto deadline = std::chrono::steady_clock::now() + kDelivery;
  while (std::chrono::steady_clock::now() < deadline) {
    // The send is repeated every kProbeInterval until the peer prints the line, because earlier
    // probes can be lost before the endpoints have matched.
    send();
    if (peer.await_line(probe_line, kProbeInterval)) return;
  }
  FAIL() << "no probe reached the peer; " << peer.describe() << "\n" << daemon_->stderr_text();
}

PeerProcess& BridgeTest::start_demo(std::vector<std::string> args) {
  // The flags are inserted before the caller's arguments so that they come ahead of the
  // subcommand, as in {"--digest", "--domain", "152", "sub", "dir0"}.
  args.insert(args.begin(), {"--digest", "--domain", std::to_string(domain_)});
  // Each peer lives in its own unique_ptr, so the returned reference stays valid when peers_
  // grows.
  auto& peer = *peers_.emplace_back(std::make_unique<PeerProcess>(KELVANE_DDS_DEMO, std::move(args)));
  // EXPECT rather than ASSERT: the failure is recorded but the reference is still returned.
  EXPECT_TRUE(peer.await_line("ready", kPeerStart)) << peer.describe();
  return peer;
}

PeerProcess& BridgeTest::start_fastdds(std::vector<std::string> args) {
  args.insert(args.begin(), {"--opaque", std::string(kType), "--domain", std::to_string(domain_)});
  auto& peer = *peers_.emplace_back(std::make_unique<PeerProcess>(KELVANE_FASTDDS_PEER, std::move(args)));
  EXPECT_TRUE(peer.await_line("ready", kPeerStart)) << peer.describe();
  return peer;
}

// Re-parses the daemon's stderr on each call to find where the admin endpoint listens.
std::string BridgeTest::admin() const { return e2e::admin_address(daemon_->stderr_text()); }

}  // namespace kelvane::dds_e2e
