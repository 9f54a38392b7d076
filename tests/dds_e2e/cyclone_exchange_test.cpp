// Samples of a Cyclone DDS application reach WebSocket clients rendered exactly, and what
// clients publish reaches the application byte for byte, both through a topic's path and
// through the JSON operations.

#include <string>
#include <string_view>
#include <vector>

#include "dds_e2e/support/bridge_fixture.hpp"

namespace kelvane::dds_e2e {
namespace {

// 100,000 bytes, far above one datagram, so the sample goes over the wire in fragments.
constexpr std::size_t kLargeSample = 100'000;
constexpr std::size_t kFragmentedPublish = 100 * 1024;

// `{"blob":"xyz…"}` of exactly `size` bytes.
std::string large_object(std::size_t size) {
  std::string text = R"({"blob":")";
  // Stops two bytes short so that the closing quote and brace make the length exactly size. The
  // prefix is 9 bytes, so any size below 11 yields a longer string.
  for (std::size_t i = 0; text.size() < size - 2; ++i) text += static_cast<char>('a' + i % 26);
  return text + "\"}";
}

// Printable text of exactly `size` bytes that varies along its length.
std::string large_text(std::size_t size) {
  std::string text;
  // Appends "0 1 2 …" until it is long enough, then truncates to exactly size.
  for (std::size_t i = 0; text.size() < size; ++i) text += std::to_string(i) + ' ';
  text.resize(size);
  return text;
}

struct Rendering {
  std::string bytes;     // what the DDS application writes
  std::string rendered;  // the `data` of the notify
};

TEST_F(BridgeTest, CycloneSamplesReachPathAndSubscribedClientsRenderedExactly) {
  const std::string big = large_object(kLargeSample);
  // As the cases show, only JSON objects and arrays render verbatim. Other valid UTF-8, including
  // " {}" and "42", becomes a JSON string with escapes (0x7F is left raw). Invalid UTF-8 becomes
  // an array of byte values.
  const std::vector<Rendering> cases = {
      {R"({"t":21.5})", R"({"t":21.5})"},
      {R"([1,"two",{"x":null}])", R"([1,"two",{"x":null}])"},
      {"say \"hi\" C:\\dir\nline\r\ttab \x01\x1f del\x7f",
       R"("say \"hi\" C:\\dir\nline\r\ttab \u0001\u001f del)"
       "\x7f\""},
      {"h\xc3\xa9llo \xe2\x82\xac", "\"h\xc3\xa9llo \xe2\x82\xac\""},
      {"\xff\xfe"
       "A\x80",
       "[255,254,65,128]"},
      {"\xc3(", "[195,40]"},
      {" {}", R"(" {}")"},
      {"42", R"("42")"},
      {"", R"("")"},
      {big, big},
  };
  constexpr std::string_view kTopic = "sensors/room";
  start_bridge(150, {{.name = std::string(kTopic), .ws_path = "/room"}});
  auto on_path = connect("/room");
  auto subscriber = connect("/");
  ASSERT_TRUE(on_path && subscriber);
  subscriber->send_text(R"({"op":"subscribe","topic":"sensors/room"})");
  // Waits until both clients are subscribed before the publisher starts, so none of its samples
  // arrive unseen.
  await_subscribed(*subscriber, kTopic, {on_path.get(), subscriber.get()});

  std::vector<std::string> args{"pub", std::string(kTopic)};
  for (const auto& c : cases) args.push_back(c.bytes);
  PeerProcess& publisher = start_demo(args);
  // The demo writes each argument after the topic as one sample and must exit with status 0 within
  // kDelivery.
  EXPECT_EQ(publisher.wait_exit(kDelivery), 0) << publisher.describe();

  for (WsClient* client : {on_path.get(), subscriber.get()}) {
    // Collects messages up to the notify of the last case, the large object, then checks that both
    // clients got every case in order.
    const auto received = messages_through(*client, notify_text(kTopic, big));
    ASSERT_EQ(received.size(), cases.size()) << (client == on_path.get() ? "path client" : "subscriber");
    for (std::size_t i = 0; i < cases.size(); ++i) {
      EXPECT_EQ(received[i], notify_text(kTopic, cases[i].rendered)) << "sample " << i;
    }
  }
}

struct Publish {
  std::string frame;  // what the client sends
  std::string bytes;  // what the DDS application receives
};

TEST_F(BridgeTest, ClientPublishesReachCycloneByteForByte) {
  constexpr std::string_view kTopic = "commands";
  const std::string large_raw = large_text(kFragmentedPublish);
  // Both large cases are exactly kFragmentedPublish bytes long.
  const std::string large_data = "x" + large_text(kFragmentedPublish - 1);
  // A frame that is not an operation is published as is. For publish_text, string data loses only
  // its outer quotes and keeps its escapes as written (\n stays a backslash and n), while other
  // JSON data goes out as its text.
  const std::vector<Publish> cases = {
      {R"({"t":21.5})", R"({"t":21.5})"},  // not an operation: published raw
      {"hello world", "hello world"},
      {publish_text(kTopic, R"({"a":[1,"]"]})"), R"({"a":[1,"]"]})"},
      {publish_text(kTopic, R"("hi\n \"q\"")"), R"(hi\n \"q\")"},
      {publish_text(kTopic, "42"), "42"},
      {publish_text(kTopic, "\"h\xc3\xa9llo\""), "h\xc3\xa9llo"},
      {publish_text(kTopic, R"("")"), ""},
      {large_raw, large_raw},
      {publish_text(kTopic, "\"" + large_data + "\""), large_data},
  };
  // direction "out" carries client frames to DDS, and the subscriber reads what reaches the topic.
  start_bridge(151, {{.name = std::string(kTopic), .direction = "out", .ws_path = "/commands"}});
  auto client = connect("/commands");
  ASSERT_TRUE(client);
  PeerProcess& subscriber = start_demo({"sub", std::string(kTopic)});
  const std::string probe_line = demo_sample_line("probe");
  // Sends the probe repeatedly until the subscriber prints it, proving the path is matched. The
  // probe lines are later removed with without.
  probe_until_seen([&] { client->send_text("probe"); }, subscriber, probe_line);

  for (const auto& c : cases) client->send_text(c.frame);
  // Awaits the last case only; the order check on every sample follows.
  ASSERT_TRUE(subscriber.await_line(demo_sample_line(cases.back().bytes), kDelivery))
      << subscriber.describe();
  const auto received = without(subscriber.lines("sample "), probe_line);
  ASSERT_EQ(received.size(), cases.size()) << subscriber.describe();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(received[i], demo_sample_line(cases[i].bytes))
        << "publish " << i << ": " << cases[i].frame.substr(0, 60);
  }
}

}  // namespace
}  // namespace kelvane::dds_e2e
