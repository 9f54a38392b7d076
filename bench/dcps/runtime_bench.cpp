// write_user_sample and delivery between two runtimes of this process over loopback.
// Starts DDS participants: run it inside a private network namespace, e.g.
//   scripts/in-netns build/bench/dcps/bench_dcps
// Outside one (any interface besides lo) the runtime benchmarks refuse to run.
#include <benchmark/benchmark.h>
#include <net/if.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <vector>

#include "dcps/runtime.hpp"
#include "dcps/user_samples.hpp"

namespace {

using namespace std::chrono_literals;
using kelvane::Mpsc;
using kelvane::dcps::DcpsRuntime;
using kelvane::dcps::UserSample;

// Both runtimes join this domain, so they discover each other.
constexpr std::uint32_t kDomain = 77;

// Walks the name list up to the entry whose index is 0 and returns true only if every name is
// "lo"; it returns false if the list cannot be read.
bool only_loopback() {
  struct if_nameindex* names = if_nameindex();
  if (names == nullptr) return false;
  bool only_lo = true;
  for (const struct if_nameindex* n = names; n->if_index != 0; ++n)
    only_lo = only_lo && std::strcmp(n->if_name, "lo") == 0;
  if_freenameindex(names);
  return only_lo;
}

// The tag goes in the last byte, so the two runtimes, tagged 1 and 2, get different GUID prefixes.
kelvane::rtps::GuidPrefix prefix(std::uint8_t tag) {
  kelvane::rtps::GuidPrefix p;
  p.bytes = {0x4B, 0x42, 0x45, 0x4E, 0x43, 0x48, 0, 0, 0, 0, 0, tag};
  return p;
}

// A writer in one runtime matched with a reader in another.
struct Pair {
  // a holds the writer and b the reader.
  std::shared_ptr<DcpsRuntime> a, b;
  kelvane::rtps::EntityId writer;
  // The receiver is moved out of the reader's registration result, so samples are taken straight
  // from b's channel.
  std::unique_ptr<Mpsc<UserSample>::Receiver> receiver;
};

// Returns null after SkipWithError when not isolated, when a runtime fails to start, or when the
// endpoints do not match within 10 s on each side; callers simply return on null.
std::unique_ptr<Pair> make_pair(benchmark::State& state) {
  if (!only_loopback()) {
    state.SkipWithError("starts DDS participants: run inside a private network namespace (scripts/in-netns)");
    return nullptr;
  }
  auto pair = std::make_unique<Pair>();
  auto a = DcpsRuntime::start(kDomain, prefix(1), {});
  auto b = DcpsRuntime::start(kDomain, prefix(2), {});
  if (!a || !b) {
    state.SkipWithError("runtime did not start");
    return nullptr;
  }
  pair->a = *a;
  pair->b = *b;
  kelvane::dcps::UserWriterConfig writer_config;
  writer_config.topic_name = "bench";
  writer_config.type_name = "Bytes";
  kelvane::dcps::UserReaderConfig reader_config;
  reader_config.topic_name = "bench";
  reader_config.type_name = "Bytes";
  // The writer and the reader share topic and type names, which is what lets them match.
  auto writer = pair->a->register_user_writer(writer_config);
  auto reader = pair->b->register_user_reader(reader_config);
  if (!writer || !reader || !pair->a->wait_for_matches(*writer, 1, 10s) ||
      !pair->b->wait_for_matches(reader->first, 1, 10s)) {
    state.SkipWithError("no match");
    return nullptr;
  }
  pair->writer = *writer;
  pair->receiver = std::make_unique<Mpsc<UserSample>::Receiver>(std::move(reader->second));
  return pair;
}

// The output buffer is sized once with framed_size, so the loop times only the framing into it.
void BM_FrameUserPayload(benchmark::State& state) {
  const std::vector<std::uint8_t> payload(static_cast<std::size_t>(state.range(0)), 0x5A);
  std::vector<std::uint8_t> frame(kelvane::dcps::framed_size(payload.size()));
  for (auto _ : state) benchmark::DoNotOptimize(kelvane::dcps::frame_user_payload(payload, frame));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_FrameUserPayload)->Arg(64)->Arg(1024)->Arg(1532);

// One reliable sample written and taken out of the remote reader's channel.
void BM_WriteAndDeliver(benchmark::State& state) {
  auto pair = make_pair(state);
  if (!pair) return;
  const std::vector<std::uint8_t> payload(static_cast<std::size_t>(state.range(0)), 0x5A);
  for (auto _ : state) {
    // Each iteration writes one sample and then waits for that sample, so there is never more than
    // one in flight.
    if (!pair->a->write_user_sample(pair->writer, payload)) {
      state.SkipWithError("write failed");
      break;
    }
    // Any status other than Value, such as no sample within 5 s, ends the run with an error.
    if (pair->receiver->pop_for(5s).status != Mpsc<UserSample>::PopStatus::Value) {
      state.SkipWithError("sample not delivered");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
// Real time is used because delivery happens on the runtimes' own threads.
BENCHMARK(BM_WriteAndDeliver)->Arg(64)->Arg(1024)->Arg(100 * 1024)->UseRealTime();

}  // namespace
