/*
 * Runs the runtime of one test in its own DDS domain, starts peer programs as child processes, and
 * checks the Text samples that pass between them. Readers registered through add_reader keep their
 * sample queues in receivers_, in registration order, so the first reader is index 0 for receive.
 * Samples are numbered: write_samples encodes sample_value(i, size), and expect_values and
 * expect_peer_received compare what arrives with that same value. start_runtime has to come first,
 * because add_writer, add_reader and start_peer use runtime_ and domain_. TearDown empties peers_
 * and receivers_ before the runtime is shut down.
 */
#include "interop/suite/interop_fixture.hpp"

#include <thread>

#include "text_payload.hpp"

namespace kelvane::interop {

const char* peer_name(PeerKind kind) {
  switch (kind) {
    case PeerKind::Runtime:
      return "Runtime";
    case PeerKind::Cyclone:
      return "Cyclone";
    case PeerKind::FastDds:
      return "FastDds";
  }
  // Reached only for a value outside the three enumerators, since every case of the switch
  // returns.
  return "?";
}

namespace {

// The paths come from build definitions, so the peer binaries are fixed when the suite is
// compiled.
std::string peer_program(PeerKind kind) {
  switch (kind) {
    case PeerKind::Runtime:
      return KELVANE_RUNTIME_PEER;
    case PeerKind::Cyclone:
      return KELVANE_CYCLONE_PEER;
    case PeerKind::FastDds:
      return KELVANE_FASTDDS_PEER;
  }
  return {};
}

// Every numeric argument is always passed, even at its default; for example, count 10 and lease_s
// 10 become "--count" "10" and "--lease-s" "10".
std::vector<std::string> peer_command_line(const PeerArgs& args, std::uint32_t domain) {
  std::vector<std::string> line{"--role",         args.role,
                                "--topic",        args.topic,
                                "--domain",       std::to_string(domain),
                                "--count",        std::to_string(args.count),
                                "--size",         std::to_string(args.size),
                                "--period-ms",    std::to_string(args.period_ms),
                                "--wait-readers", std::to_string(args.wait_readers),
                                "--lease-s",      std::to_string(args.lease_s)};
  // These four options are added only when they differ from the PeerArgs defaults, so a default
  // peer gets none of them.
  if (!args.echo_topic.empty()) line.insert(line.end(), {"--echo-topic", args.echo_topic});
  if (!args.reliable) line.emplace_back("--best-effort");
  if (args.transient_local) line.emplace_back("--transient-local");
  if (args.abrupt_term) line.emplace_back("--abrupt-term");
  return line;
}

}  // namespace

// runtime_ is null when start_runtime was never called or failed, and the check keeps shutdown
// from being called on nothing.
void InteropTest::TearDown() {
  peers_.clear();
  receivers_.clear();
  if (runtime_) runtime_->shutdown();
}

void InteropTest::start_runtime(std::uint32_t domain, reliability::ReassemblyLimits reassembly) {
  // domain_ is set before anything else, because start_peer passes it to every peer this test
  // starts.
  domain_ = domain;
  auto runtime = interop::start_runtime(domain, kRuntimeLease, reassembly);
  // A fatal assertion in a helper only leaves the helper, so on failure runtime_ stays empty and
  // the test body carries on unless it checks.
  ASSERT_TRUE(runtime.has_value()) << "runtime did not start: " << runtime.error().describe();
  runtime_ = *runtime;
}

rtps::EntityId InteropTest::add_writer(const TextEndpoint& endpoint) {
  auto writer = runtime_->register_user_writer(text_writer_config(endpoint));
  EXPECT_TRUE(writer.has_value()) << "writer on " << endpoint.topic << ": " << writer.error().describe();
  // On failure the test is marked failed but goes on, and the caller gets a default EntityId.
  return writer.value_or(rtps::EntityId{});
}

rtps::EntityId InteropTest::add_reader(const TextEndpoint& endpoint) {
  auto reader = runtime_->register_user_reader(text_reader_config(endpoint));
  EXPECT_TRUE(reader.has_value()) << "reader on " << endpoint.topic << ": " << reader.error().describe();
  if (!reader) return {};
  // The queue's position in receivers_ is the reader_index that receive and expect_no_more_samples
  // take later.
  receivers_.push_back(std::move(reader->second));
  return reader->first;
}

PeerProcess* InteropTest::start_peer(PeerKind kind, const PeerArgs& args) {
  // The peer is stored before the readiness wait, so a peer that never prints "ready" still stays
  // in peers_ until TearDown.
  auto& peer = peers_.emplace_back(
      std::make_unique<PeerProcess>(peer_program(kind), peer_command_line(args, domain_)));
  if (!peer->await_line("ready", kPeerStart)) {
    ADD_FAILURE() << peer_name(kind) << " peer never became ready; " << peer->describe();
    return nullptr;
  }
  return peer.get();
}

void InteropTest::write_samples(const rtps::EntityId& writer, std::uint32_t first, std::uint32_t count,
                                std::uint32_t size) {
  for (std::uint32_t i = first; i < first + count; ++i) {
    auto written = runtime_->write_user_sample(writer, encode_text(sample_value(i, size)));
    // The first failed write stops the loop, so no later sample is written after a gap.
    ASSERT_TRUE(written.has_value()) << "write of sample " << i << ": " << written.error().describe();
  }
}

std::vector<dcps::AliveSample> InteropTest::receive(std::size_t reader_index, std::size_t count,
                                                    std::chrono::milliseconds timeout) {
  std::vector<dcps::AliveSample> samples;
  // One deadline covers every pop, so `timeout` bounds the whole call and not each sample.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto& receiver = receivers_.at(reader_index);
  while (samples.size() < count) {
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= 0s) break;
    auto popped = receiver.pop_for(left);
    if (popped.status == Mpsc<dcps::UserSample>::PopStatus::Disconnected) break;
    // An empty pop does not end the call; the loop tries again until the deadline passes or the
    // queue reports Disconnected.
    if (!popped.value) continue;
    // Samples that are not AliveSample are skipped and do not count toward `count`.
    if (auto* alive = std::get_if<dcps::AliveSample>(&*popped.value)) samples.push_back(std::move(*alive));
  }
  return samples;
}

void InteropTest::expect_no_more_samples(std::size_t reader_index) {
  const auto extra = receive(reader_index, 1, 300ms);
  // Googletest evaluates the streamed message only when the expectation fails, so front() runs
  // only when a sample did arrive.
  EXPECT_TRUE(extra.empty()) << "a sample arrived beyond those written (a duplicate?): "
                             << sample_text(extra.front()).value_or("<not a Text>").substr(0, 16);
}

void InteropTest::expect_peer_received(PeerProcess& peer, std::uint32_t first, std::uint32_t count,
                                       std::uint32_t size) {
  // Only lines that start with "sample " are collected; the peer's other output, such as "ready",
  // is ignored.
  const auto lines = peer.await_lines("sample ", count, kExchange);
  ASSERT_EQ(lines.size(), count) << "the peer did not receive every sample; " << peer.describe();
  for (std::uint32_t i = 0; i < count; ++i) {
    EXPECT_EQ(lines[i], sample_line(sample_value(first + i, size)))
        << "sample " << first + i << " at the peer";
  }
}

void InteropTest::await_peer_matched(PeerProcess& peer, const char* what, std::size_t count) {
  // For example, "matched-readers" with the default count gives the line "matched-readers 1".
  const std::string line = std::string(what) + " " + std::to_string(count);
  ASSERT_TRUE(peer.await_line(line, kDiscovery)) << "no '" << line << "' from the peer; " << peer.describe();
}

std::optional<std::string_view> sample_text(const dcps::AliveSample& sample) {
  const auto& prefix = sample.writer.prefix.bytes;
  // Only Fast DDS writers, identified by the first two prefix bytes 01 0F, get the decoder that
  // accepts trailing padding; any other writer's sample must decode exactly.
  const bool fast_dds = prefix[0] == 0x01 && prefix[1] == 0x0F;
  return fast_dds ? decode_text_with_padding(sample.data.span()) : decode_text(sample.data.span());
}

void expect_values(const std::vector<dcps::AliveSample>& samples, std::uint32_t first, std::uint32_t size) {
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const auto value = sample_text(samples[i]);
    ASSERT_TRUE(value.has_value()) << "sample " << first + i << " is not one Text value ("
                                   << samples[i].data.size() << " bytes)";
    EXPECT_TRUE(*value == sample_value(static_cast<std::uint32_t>(first + i), size))
        << "sample " << first + i << " differs, starts with " << value->substr(0, 16);
  }
}

// The condition is checked before the deadline, so it is tried at least once even with a zero
// timeout.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    // Polls every 10 ms, so a timeout of 15 s allows about 1500 checks.
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

long long elapsed_ms(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
      .count();
}

}  // namespace kelvane::interop
