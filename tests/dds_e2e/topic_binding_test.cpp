// How configured topics meet DDS: which directions read and write, a transient-local
// writer's history for late joiners, delivery between clients of one bridge, lifecycle
// samples, and a domain the participant cannot join.

#include <signal.h>

#include <string>
#include <vector>

#include "dds_e2e/support/bridge_fixture.hpp"
#include "e2e/support/admin_scrape.hpp"

namespace kelvane::dds_e2e {
namespace {

struct Direction {
  std::string direction;
  bool reads_dds;   // the bridge has a DDS reader: samples from DDS reach clients
  bool writes_dds;  // the bridge has a DDS writer: client publishes reach DDS
};

constexpr std::string_view kProbe = R"("data":"probe")";

TEST_F(BridgeTest, DirectionDecidesWhatCrossesAndClientsOfOneBridgeSeeEachOthersSamplesOnce) {
  const std::vector<Direction> directions = {{"in", true, false},
                                             {"out", false, true},
                                             {"bidir", true, true},
                                             {"", true, true},
                                             {"Bidir", false, false}};
  std::vector<BridgedTopic> topics;
  for (std::size_t i = 0; i < directions.size(); ++i) {
    topics.push_back({.name = "dir" + std::to_string(i), .direction = directions[i].direction});
  }
  // The notifies of `data` a subscriber of every topic gets from the topics selected.
  const auto notifies = [&](std::string_view data, auto selected) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < directions.size(); ++i) {
      if (selected(directions[i])) out.push_back(notify_text(topics[i].name, data));
    }
    return out;
  };
  const auto both = [](const Direction& d) { return d.reads_dds && d.writes_dds; };
  start_bridge(152, topics);
  auto reader = connect();
  auto writer = connect();
  ASSERT_TRUE(reader && writer);
  for (const auto& topic : topics) reader->send_text(R"({"op":"subscribe","topic":")" + topic.name + "\"}");
  await_subscribed(*writer, topics[3].name, {reader.get()});

  // Client to DDS: a DDS subscriber per topic; the bridge's writers reach theirs.
  std::vector<PeerProcess*> subscribers;
  for (const auto& topic : topics) subscribers.push_back(&start_demo({"sub", topic.name}));
  for (std::size_t i = 0; i < directions.size(); ++i) {
    if (!directions[i].writes_dds) continue;
    probe_until_seen([&] { writer->send_text(publish_text(topics[i].name, R"("probe")")); }, *subscribers[i],
                     demo_sample_line("probe"));
  }
  for (const auto& topic : topics) writer->send_text(publish_text(topic.name, R"("from client")"));
  // Another client of the bridge gets a client's sample through the topic's reader: only
  // topics with both endpoints deliver it, and exactly once.
  const auto local = notifies(R"("from client")", both);
  EXPECT_EQ(sorted(receive_all(*reader, local, kProbe)), sorted(local));
  for (const auto& topic : topics) writer->send_text(publish_text(topic.name, R"("end")"));
  const auto ends = notifies(R"("end")", both);
  EXPECT_EQ(sorted(receive_all(*reader, ends, kProbe)), sorted(ends));

  const std::string from_client = demo_sample_line("from client");
  for (std::size_t i = 0; i < directions.size(); ++i) {
    if (directions[i].writes_dds) {
      EXPECT_TRUE(subscribers[i]->await_line(from_client, kDelivery)) << subscribers[i]->describe();
    }
  }
  // The other subscribers matched the bridge's writers in the same discovery exchange; a
  // subscriber of a topic without a writer has matched nothing.
  for (std::size_t i = 0; i < directions.size(); ++i) {
    if (directions[i].writes_dds) continue;
    EXPECT_TRUE(subscribers[i]->lines("matched-writers").empty())
        << "direction '" << directions[i].direction << "': " << subscribers[i]->describe();
    EXPECT_TRUE(subscribers[i]->lines("sample").empty()) << subscribers[i]->describe();
  }

  // DDS to clients: a DDS publisher per topic finds the bridge's reader, or no reader.
  for (PeerProcess* subscriber : subscribers) subscriber->terminate(kPeerStart);
  std::vector<PeerProcess*> publishers;
  for (const auto& topic : topics) publishers.push_back(&start_demo({"pub", topic.name, "from dds"}));
  for (std::size_t i = 0; i < directions.size(); ++i) {
    EXPECT_EQ(publishers[i]->wait_exit(kDelivery), directions[i].reads_dds ? 0 : 1)
        << "direction '" << directions[i].direction << "': " << publishers[i]->describe();
  }
  const auto from_dds = notifies(R"("from dds")", [](const Direction& d) { return d.reads_dds; });
  EXPECT_EQ(sorted(receive_all(*reader, from_dds)), sorted(from_dds));
}

TEST_F(BridgeTest, LateDdsReaderGetsTheHistoryOfTransientLocalTopics) {
  constexpr std::string_view kTopic = "settings";
  start_bridge(153, {{.name = std::string(kTopic), .direction = "out", .transient_local = true}});
  auto client = connect();
  ASSERT_TRUE(client);
  const std::vector<std::pair<std::string, std::string>> published = {
      {R"({"mode":"eco"})", R"({"mode":"eco"})"}, {R"("second")", "second"}, {"[3]", "[3]"}};
  std::vector<std::string> expected;
  for (const auto& [data, bytes] : published) {
    client->send_text(publish_text(kTopic, data));
    expected.push_back(demo_sample_line(bytes));
  }
  // Written before any DDS reader exists.
  ASSERT_TRUE(e2e::metrics_show(admin(), "kelvane_ws_dds_samples_in_total 3")) << daemon_->stderr_text();

  PeerProcess& late = start_demo({"--transient-local", "sub", std::string(kTopic)});
  ASSERT_TRUE(late.await_line(expected.back(), kDelivery)) << late.describe();
  EXPECT_EQ(late.lines("sample "), expected);
}

TEST_F(BridgeTest, DisposalsAndUnregistrationsFromDdsNotifyNobody) {
  constexpr std::string_view kTopic = "lifecycle";
  start_bridge(154, {{.name = std::string(kTopic), .ws_path = "/lifecycle"}});
  auto client = connect("/lifecycle");
  ASSERT_TRUE(client);
  await_subscribed(*client, kTopic, {client.get()});
  // Disposes its instance after the samples, and unregisters it when it ends.
  PeerProcess& disposer = start_demo({"--dispose", "pub", std::string(kTopic), "first", "second"});
  ASSERT_EQ(disposer.wait_exit(kDelivery), 0) << disposer.describe();
  PeerProcess& next = start_demo({"pub", std::string(kTopic), "after"});
  ASSERT_EQ(next.wait_exit(kDelivery), 0) << next.describe();

  const std::string last = notify_text(kTopic, R"("after")");
  EXPECT_EQ(messages_through(*client, last),
            (std::vector<std::string>{notify_text(kTopic, R"("first")"), notify_text(kTopic, R"("second")"),
                                      last}));
}

TEST(DdsStart, DomainWithoutPortsEndsTheDaemonWithStatus3) {
  const e2e::TempFile config("domain: 233\n");
  for (const auto& args :
       {std::vector<std::string>{"--domain", "233"}, std::vector<std::string>{"--config", config.path()}}) {
    const auto run = e2e::run_to_exit(args);
    EXPECT_EQ(run.status, e2e::ExitStatus::exited(3)) << run.err;
    EXPECT_NE(run.err.find(std::string(e2e::kLogPrefix) + "dds error: "), std::string::npos) << run.err;
  }
}

}  // namespace
}  // namespace kelvane::dds_e2e
