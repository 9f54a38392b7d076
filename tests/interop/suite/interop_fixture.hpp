#pragma once

// Fixture of the interop suite: our runtime in this process, peer programs as child
// processes, each test in a DDS domain of its own so that tests may run side by side.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "dcps/runtime.hpp"
#include "peer_process.hpp"
#include "runtime_endpoints.hpp"

namespace kelvane::interop {

using namespace std::chrono_literals;

// Generous bounds that only keep a broken exchange from hanging the suite.
inline constexpr std::chrono::milliseconds kPeerStart = 10s;
inline constexpr std::chrono::milliseconds kDiscovery = 15s;
inline constexpr std::chrono::milliseconds kExchange = 60s;
// Lease of peers whose disappearance a test waits for, and the runtime's own lease.
inline constexpr std::uint32_t kShortLeaseSeconds = 2;
inline constexpr auto kRuntimeLease = 10s;

enum class PeerKind { Runtime, Cyclone, FastDds };

[[nodiscard]] const char* peer_name(PeerKind kind);

struct PeerArgs {
  std::string role{};
  std::string topic{};
  std::string echo_topic{};
  bool reliable = true;
  bool transient_local = false;
  std::uint32_t count = 10;
  std::uint32_t size = 16;
  std::uint32_t period_ms = 0;
  std::uint32_t wait_readers = 1;
  std::uint32_t lease_s = 10;
  // SIGTERM ends the peer at once, without the disposal of a clean exit.
  bool abrupt_term = false;
};

class InteropTest : public ::testing::Test {
 protected:
  void TearDown() override;

  // Starts the runtime of this test in `domain`; fails the test when it cannot.
  void start_runtime(std::uint32_t domain, reliability::ReassemblyLimits reassembly = {});
  [[nodiscard]] rtps::EntityId add_writer(const TextEndpoint& endpoint);
  [[nodiscard]] rtps::EntityId add_reader(const TextEndpoint& endpoint);
  // The peer, once it printed "ready"; nullptr (with a test failure) when it never did.
  [[nodiscard]] PeerProcess* start_peer(PeerKind kind, const PeerArgs& args);

  void write_samples(const rtps::EntityId& writer, std::uint32_t first, std::uint32_t count,
                     std::uint32_t size);
  // Up to `count` alive samples of the reader, waiting at most `timeout` in all.
  [[nodiscard]] std::vector<dcps::AliveSample> receive(std::size_t reader_index, std::size_t count,
                                                       std::chrono::milliseconds timeout);
  // Nothing more arrives on the reader within a short wait.
  void expect_no_more_samples(std::size_t reader_index);

  // Checks the peer printed exactly the values of samples first .. first+count-1, in order.
  static void expect_peer_received(PeerProcess& peer, std::uint32_t first, std::uint32_t count,
                                   std::uint32_t size);
  // Waits until the peer printed that it matched our endpoints.
  static void await_peer_matched(PeerProcess& peer, const char* what, std::size_t count = 1);

  std::uint32_t domain_ = 0;
  std::shared_ptr<dcps::DcpsRuntime> runtime_;
  std::vector<Mpsc<dcps::UserSample>::Receiver> receivers_;
  std::vector<std::unique_ptr<PeerProcess>> peers_;
};

// The Text value of a received sample, allowing the unannounced padding of Fast DDS
// writers (vendor id 01 0F opens their GUID prefix) and nothing else.
[[nodiscard]] std::optional<std::string_view> sample_text(const dcps::AliveSample& sample);

// Expects the samples to hold the values of samples first .. first+count-1, in order.
void expect_values(const std::vector<dcps::AliveSample>& samples, std::uint32_t first, std::uint32_t size);

// A case of a test run against each kind of peer, in a domain of its own.
struct PeerCase {
  PeerKind peer;
  std::uint32_t domain;

  friend void PrintTo(const PeerCase& peer_case, std::ostream* out) {
    *out << peer_name(peer_case.peer) << " peer";
  }
};

// Names a parameterised case after its peer.
struct PeerCaseName {
  template <typename Info>
  std::string operator()(const Info& param_info) const {
    return peer_name(param_info.param.peer);
  }
};

// Polls `condition` until it holds or `timeout` passes; returns whether it held.
[[nodiscard]] bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout);

// Milliseconds since `start`, for the figures tests print.
[[nodiscard]] long long elapsed_ms(std::chrono::steady_clock::time_point start);

}  // namespace kelvane::interop
