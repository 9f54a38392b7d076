// The exchange with Cyclone DDS while a fifth of all UDP datagrams are dropped: every
// sample arrives once, whole and in order, both ways.

#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "interop/suite/interop_fixture.hpp"
#include "text_payload.hpp"

extern char** environ;

namespace kelvane::interop {
namespace {

constexpr std::uint32_t kSmallCount = 60, kSmallSize = 1024, kLargeCount = 3, kLargeSize = 100 * 1024;
constexpr auto kLossExchange = 120s;

// Runs a command found on PATH; returns its exit status, or -1.
int run_command(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

std::vector<std::string> drop_rule(const char* action) {
  return {"iptables", action,   "INPUT",         "-p",  "udp", "-m",  "statistic",
          "--mode",   "random", "--probability", "0.2", "-j",  "DROP"};
}

// Datagrams the drop rule dropped so far (its packet counter), or -1.
long long dropped_datagrams() {
  PeerProcess listing("/bin/sh", {"-c", "iptables -L INPUT -v -n -x | grep statistic"});
  const auto line = listing.await_line("", kPeerStart);
  return line ? std::strtoll(line->c_str(), nullptr, 10) : -1;
}

// The rule would hit every test sharing the namespace, so this test moves itself (and the
// peers it starts) into a namespace of its own first.
class LossTest : public InteropTest {
 protected:
  void SetUp() override {
    if (unshare(CLONE_NEWNET) != 0) {
      GTEST_SKIP() << "cannot create a private network namespace (needs root): " << std::strerror(errno);
    }
    for (auto command : {std::vector<std::string>{"ip", "link", "set", "lo", "up"},
                         std::vector<std::string>{"ip", "link", "set", "lo", "multicast", "on"},
                         std::vector<std::string>{"ip", "route", "add", "224.0.0.0/4", "dev", "lo"}}) {
      ASSERT_EQ(run_command(command), 0) << "cannot set up loopback in the private namespace: " << command[1];
    }
    if (run_command(drop_rule("-A")) != 0) {
      GTEST_SKIP() << "iptables is unusable here (not installed, or no netfilter in this kernel): cannot add "
                      "the 20 % UDP drop rule";
    }
    rule_added_ = true;
  }

  void TearDown() override {
    InteropTest::TearDown();
    if (rule_added_) {
      EXPECT_EQ(run_command(drop_rule("-D")), 0) << "the drop rule could not be removed";
    }
  }

  bool rule_added_ = false;
};

TEST_F(LossTest, ExchangeWithCycloneUnderTwentyPercentUdpLoss) {
  constexpr std::uint32_t kTotal = kSmallCount + kLargeCount;
  start_runtime(70);
  // Transient-local on both sides: a volatile Cyclone reader takes the first heartbeat it
  // sees as its starting point, so samples lost before that one would be skipped by its
  // own rules, not by the loss; repair is what this test is about.
  const auto writer = add_writer({"lossy", true, true});
  const auto reader = add_reader({"lossy_echo", true, true});
  auto* peer =
      start_peer(PeerKind::Cyclone,
                 {.role = "echo", .topic = "lossy", .echo_topic = "lossy_echo", .transient_local = true});
  ASSERT_NE(peer, nullptr);
  ASSERT_TRUE(runtime_->wait_for_matches(writer, 1, kDiscovery)) << peer->describe();
  ASSERT_TRUE(runtime_->wait_for_matches(reader, 1, kDiscovery)) << peer->describe();
  await_peer_matched(*peer, "matched-readers");
  await_peer_matched(*peer, "matched-writers");

  write_samples(writer, 0, kSmallCount, kSmallSize);
  write_samples(writer, kSmallCount, kLargeCount, kLargeSize);
  const auto size_of = [](std::uint32_t index) { return index < kSmallCount ? kSmallSize : kLargeSize; };

  const auto lines = peer->await_lines("sample ", kTotal, kLossExchange);
  ASSERT_EQ(lines.size(), kTotal) << "the peer did not receive every sample; " << peer->describe();
  for (std::uint32_t i = 0; i < kTotal; ++i) {
    EXPECT_EQ(lines[i], sample_line(sample_value(i, size_of(i)))) << "sample " << i << " at the peer";
  }
  const auto echoed = receive(0, kTotal, kLossExchange);
  ASSERT_EQ(echoed.size(), kTotal);
  for (std::uint32_t i = 0; i < kTotal; ++i) {
    EXPECT_EQ(sample_text(echoed[i]), std::optional<std::string_view>(sample_value(i, size_of(i))))
        << "echoed sample " << i;
  }
  EXPECT_TRUE(runtime_->wait_for_acknowledgements(writer, kLossExchange));
  expect_no_more_samples(0);
  EXPECT_GT(dropped_datagrams(), 0) << "nothing was dropped: the exchange did not meet any loss";
}

}  // namespace
}  // namespace kelvane::interop
