// Runtimes started in this process, discovering each other over loopback multicast in
// a private network namespace. Each test uses a domain of its own.
#include "dcps/runtime.hpp"

#include <dirent.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <numeric>
#include <optional>
#include <thread>
#include <vector>

#include "discovery/spdp.hpp"
#include "transport/udp_transport.hpp"
#include "xtypes/type_builders.hpp"

namespace kelvane::dcps {
namespace {

using namespace std::chrono_literals;
using Runtime = std::shared_ptr<DcpsRuntime>;

// Upper bound for waits on discovery, matching and delivery. The helpers return as soon as they
// are done, so only failing runs take this long.
constexpr auto kDiscoveryWait = 10s;

// Prefixes differ only in the last byte, taken from a process-wide atomic counter starting at 1,
// so runtimes in one process get distinct prefixes. The uint8_t wraps: the 256th call yields 0,
// and later calls repeat earlier values.
rtps::GuidPrefix unique_prefix() {
  static std::atomic<std::uint8_t> serial{1};
  rtps::GuidPrefix prefix;
  prefix.bytes = {0x4B, 0x56, 0x4C, 0x4E, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, serial.fetch_add(1)};
  return prefix;
}

// Returns nullptr instead of aborting. EXPECT_TRUE records the start error's description, and
// callers then ASSERT on the pointer.
Runtime start(std::uint32_t domain, RuntimeConfig config = {}) {
  auto runtime = DcpsRuntime::start(domain, unique_prefix(), std::move(config));
  EXPECT_TRUE(runtime.has_value()) << (runtime ? "" : runtime.error().describe());
  return runtime ? *runtime : nullptr;
}

// Defaults are reliable and volatile. Every endpoint uses type name "Bytes", so without a declared
// type, matching turns on topic, reliability and durability alone.
template <typename Config>
Config endpoint(std::string topic, bool reliable = true,
                builtin_data::DurabilityKind durability = builtin_data::DurabilityKind::Volatile) {
  Config config;
  config.topic_name = std::move(topic);
  config.type_name = "Bytes";
  config.reliable = reliable;
  config.durability = durability;
  return config;
}

std::vector<std::uint8_t> payload_of(std::size_t size, std::uint8_t seed) {
  std::vector<std::uint8_t> bytes(size);
  // Byte i is seed*31 + i*7, reduced modulo 256 by the cast; seed 2 gives 62, 69, 76, and so on.
  // Different seeds make samples differ, so reordering or mixing fails the byte comparison.
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(seed * 31 + i * 7);
  return bytes;
}

// Keeps only AliveSample values and drops other UserSample alternatives. Each 100 ms poll may pass
// the deadline by up to one poll, and a short result means samples did not arrive in time.
std::vector<AliveSample> receive(Mpsc<UserSample>::Receiver& receiver, std::size_t count,
                                 std::chrono::seconds wait = kDiscoveryWait) {
  std::vector<AliveSample> out;
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (out.size() < count && std::chrono::steady_clock::now() < deadline) {
    auto popped = receiver.pop_for(100ms);
    if (popped.value) {
      if (auto* alive = std::get_if<AliveSample>(&*popped.value)) out.push_back(std::move(*alive));
    }
  }
  return out;
}

template <typename Done>
bool eventually(Done done, std::chrono::seconds wait = kDiscoveryWait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  // done is checked before the deadline, so a condition that already holds returns true even with
  // a zero wait. Between checks the loop sleeps 10 ms.
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Two runtimes of one domain: a reliable writer on the first matched with a reader on the
// second.
struct MatchedPair {
  Runtime a, b;
  rtps::EntityId writer;
  Mpsc<UserSample>::Receiver samples;
};

// Writer on the first runtime and reader on the second share the topic, and each side must see
// exactly one match. Any failure yields nullopt. The reader's receiver is moved into the result,
// so it is the only way to read the reader's samples.
std::optional<MatchedPair> matched_pair(std::uint32_t domain, const std::string& topic) {
  auto a = start(domain);
  auto b = start(domain);
  if (!a || !b) return std::nullopt;
  const auto writer = a->register_user_writer(endpoint<UserWriterConfig>(topic));
  auto reader = b->register_user_reader(endpoint<UserReaderConfig>(topic));
  const bool matched = writer && reader && a->wait_for_matches(*writer, 1, kDiscoveryWait) &&
                       b->wait_for_matches(reader->first, 1, kDiscoveryWait);
  EXPECT_TRUE(matched) << topic;
  if (!matched) return std::nullopt;
  return MatchedPair{a, b, *writer, std::move(reader->second)};
}

// Keeps every event the runtime records, for the test thread to look at.
class RecordingSink final : public observability::Sink {
 public:
  // Runtime threads call this concurrently with the test thread's reads, hence the lock.
  void record(observability::Event event) override {
    const std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
  }
  // The events of that name, each as its attributes.
  [[nodiscard]] std::vector<std::map<std::string, std::string>> named(std::string_view name) const {
    // The result is a snapshot copied under the lock. Because std::map::emplace keeps the first
    // value, a key repeated within one event keeps its first value.
    const std::lock_guard lock(mutex_);
    std::vector<std::map<std::string, std::string>> out;
    for (const auto& event : events_) {
      if (event.name != name) continue;
      std::map<std::string, std::string>& attributes = out.emplace_back();
      for (const auto& [key, value] : event.attributes) attributes.emplace(key, value);
    }
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<observability::Event> events_;  // guarded by mutex_
};

RuntimeConfig recording_into(const std::shared_ptr<RecordingSink>& sink) {
  RuntimeConfig config;
  config.sink = sink;
  return config;
}

std::size_t open_descriptors() {
  // The count includes "." and ".." and the descriptor opendir holds. That extra is the same on
  // every call, so only differences between two counts matter.
  std::size_t count = 0;
  DIR* dir = opendir("/proc/self/fd");
  while (readdir(dir) != nullptr) ++count;
  closedir(dir);
  return count;
}

TEST(Runtime, HighestDomainStartsAndTheNextFailsWithoutOpeningASocket) {
  auto highest = start(232);
  ASSERT_NE(highest, nullptr);
  EXPECT_EQ(highest->domain_id(), 232u);
  const auto before = open_descriptors();
  // Under the standard port mapping 7400 + 250 × domain, domain 232 gives 65400 but 233 gives
  // 65650, past the 16-bit port range. The start is refused before any socket opens.
  const auto refused = DcpsRuntime::start(233, unique_prefix(), {});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().describe(),
            R"(BadParameter { what: "domain_id too large for SPDP port mapping" })");
  // An equal count shows the refused start left no descriptor open.
  EXPECT_EQ(open_descriptors(), before);
}

TEST(Runtime, WritingToAnUnknownWriterFails) {
  auto runtime = start(11);
  ASSERT_NE(runtime, nullptr);
  const std::uint8_t byte = 1;
  const auto written = runtime->write_user_sample(
      rtps::make_entity_id(0, 0, 9, rtps::EntityKind::UserWriterNoKey), std::span(&byte, 1));
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().describe(), R"(BadParameter { what: "unknown writer entity id" })");
}

TEST(Runtime, EntityIdsAreKeylessAndCountedAcrossKinds) {
  auto runtime = start(12);
  ASSERT_NE(runtime, nullptr);
  const auto writer = runtime->register_user_writer(endpoint<UserWriterConfig>("ids"));
  const auto reader = runtime->register_user_reader(endpoint<UserReaderConfig>("ids"));
  ASSERT_TRUE(writer && reader);
  // Writers and readers draw from one counter: the writer gets 1 and the reader 2. Both use the
  // NoKey kinds because no keyed type is declared.
  EXPECT_EQ(*writer, rtps::make_entity_id(0, 0, 1, rtps::EntityKind::UserWriterNoKey));
  EXPECT_EQ(reader->first, rtps::make_entity_id(0, 0, 2, rtps::EntityKind::UserReaderNoKey));
}

// Both directions between two runtimes, small, medium and fragmented samples.
TEST(Runtime, TwoRuntimesExchangeReliableSamplesBothWaysInOrder) {
  auto a = start(13);
  auto b = start(13);
  ASSERT_TRUE(a && b);
  const auto a_writer = a->register_user_writer(endpoint<UserWriterConfig>("a_to_b"));
  auto b_reader = b->register_user_reader(endpoint<UserReaderConfig>("a_to_b"));
  auto a_reader = a->register_user_reader(endpoint<UserReaderConfig>("b_to_a"));
  const auto b_writer = b->register_user_writer(endpoint<UserWriterConfig>("b_to_a"));
  ASSERT_TRUE(a_writer && b_reader && a_reader && b_writer);
  ASSERT_TRUE(a->wait_for_matches(*a_writer, 1, kDiscoveryWait));
  ASSERT_TRUE(b->wait_for_matches(*b_writer, 1, kDiscoveryWait));
  ASSERT_TRUE(a->wait_for_matches(a_reader->first, 1, kDiscoveryWait));
  ASSERT_TRUE(b->wait_for_matches(b_reader->first, 1, kDiscoveryWait));
  EXPECT_EQ(a->known_participants(), 1u);

  // Includes an empty sample and a 100 KiB one that must be fragmented. Seeding by the index makes
  // each sample distinct, modulo 256.
  const std::size_t sizes[] = {1, 1024, 100 * 1024, 0, 3};
  struct Direction {
    Runtime& from;
    rtps::EntityId writer;
    Mpsc<UserSample>::Receiver& to;
  };
  // Direction holds references, so one loop body drives a to b and then b to a with the same
  // checks.
  for (Direction d : {Direction{a, *a_writer, b_reader->second}, Direction{b, *b_writer, a_reader->second}}) {
    std::vector<std::vector<std::uint8_t>> sent;
    for (int round = 0; round < 4; ++round) {
      for (const auto size : sizes) {
        sent.push_back(payload_of(size, static_cast<std::uint8_t>(sent.size())));
        ASSERT_TRUE(d.from->write_user_sample(d.writer, sent.back()).has_value());
      }
    }
    // Four rounds of five sizes make twenty samples per direction, which must arrive complete and
    // in write order.
    const auto got = receive(d.to, sent.size());
    ASSERT_EQ(got.size(), sent.size());
    for (std::size_t i = 0; i < sent.size(); ++i) {
      EXPECT_TRUE(std::ranges::equal(got[i].data.span(), sent[i])) << "sample " << i;
      EXPECT_EQ(got[i].writer.prefix, d.from->guid_prefix());
    }
    // Every reliable sample must be acknowledged by the remote reader before the other direction
    // runs.
    EXPECT_TRUE(d.from->wait_for_acknowledgements(d.writer, std::chrono::milliseconds(kDiscoveryWait)));
  }
}

TEST(Runtime, BestEffortPairDeliversInOrder) {
  auto a = start(14);
  auto b = start(14);
  ASSERT_TRUE(a && b);
  const auto writer = a->register_user_writer(endpoint<UserWriterConfig>("be", false));
  auto reader = b->register_user_reader(endpoint<UserReaderConfig>("be", false));
  ASSERT_TRUE(writer && reader);
  ASSERT_TRUE(a->wait_for_matches(*writer, 1, kDiscoveryWait));
  ASSERT_TRUE(b->wait_for_matches(reader->first, 1, kDiscoveryWait));
  for (std::uint8_t i = 0; i < 20; ++i) {
    const std::vector<std::uint8_t> sample{i};
    ASSERT_TRUE(a->write_user_sample(*writer, sample).has_value());
  }
  const auto got = receive(reader->second, 20);
  ASSERT_EQ(got.size(), 20u);  // loopback loses nothing
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].data.span()[0], i);
  EXPECT_TRUE(a->all_acknowledged(*writer));  // a best-effort reader is owed nothing
}

// Deferred writes share datagrams; a flush sends them, and the tick sends what no flush
// did. Reliable and best-effort readers get every sample in order either way.
TEST(Runtime, DeferredWritesArriveInOrderFlushedOrNot) {
  auto a = start(20);
  auto b = start(20);
  ASSERT_TRUE(a && b);
  // Both passes reuse the two runtimes. Separate topics keep the first pass's endpoints from
  // matching the second's.
  for (const bool reliable : {true, false}) {
    SCOPED_TRACE(reliable ? "reliable" : "best effort");
    const std::string topic = reliable ? "deferred_reliable" : "deferred_best_effort";
    const auto writer = a->register_user_writer(endpoint<UserWriterConfig>(topic, reliable));
    auto reader = b->register_user_reader(endpoint<UserReaderConfig>(topic, reliable));
    ASSERT_TRUE(writer && reader);
    ASSERT_TRUE(a->wait_for_matches(*writer, 1, kDiscoveryWait));
    ASSERT_TRUE(b->wait_for_matches(reader->first, 1, kDiscoveryWait));
    // Bursts of more samples than one datagram holds, with a fragmented one among them.
    const std::size_t sizes[] = {1024, 3, 1024, 1024, 5000, 0, 1024, 700};
    std::vector<std::vector<std::uint8_t>> sent;
    // Three bursts of 4 × 8 samples, 96 in all. Only the first two bursts are flushed, so delivery
    // of the last one depends on the tick sending the open datagram.
    for (int burst = 0; burst < 3; ++burst) {
      for (int i = 0; i < 4; ++i) {
        for (const auto size : sizes) {
          sent.push_back(payload_of(size, static_cast<std::uint8_t>(sent.size())));
          ASSERT_TRUE(a->write_user_sample(*writer, sent.back(), Send::Deferred).has_value());
        }
      }
      if (burst < 2) {
        ASSERT_TRUE(a->flush_user_writer(*writer).has_value());
      }
    }
    const auto got = receive(reader->second, sent.size());
    ASSERT_EQ(got.size(), sent.size());
    for (std::size_t i = 0; i < sent.size(); ++i) {
      EXPECT_TRUE(std::ranges::equal(got[i].data.span(), sent[i])) << "sample " << i;
    }
    if (reliable) {
      EXPECT_TRUE(a->wait_for_acknowledgements(*writer, std::chrono::milliseconds(kDiscoveryWait)));
    }
  }
  // Flushing an id that was never registered fails with the same error as writing to it.
  const auto unknown = a->flush_user_writer(rtps::make_entity_id(0, 0, 9, rtps::EntityKind::UserWriterNoKey));
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().describe(), R"(BadParameter { what: "unknown writer entity id" })");
}

// A writer that refuses as full wakes its when_writable callers, once, when an
// acknowledgement makes room; with room already the call wakes at once.
TEST(Runtime, FullWriterWakesWhenAnAcknowledgementMakesRoom) {
  auto pair = matched_pair(26, "room");
  ASSERT_TRUE(pair);
  const auto& a = pair->a;
  const rtps::EntityId writer = pair->writer;
  // Atomic because a wake may run on a runtime thread rather than the test thread.
  std::atomic<int> wakes{0};
  ASSERT_TRUE(a->when_writable(writer, [&] { ++wakes; }).has_value());
  // With room already, the callback ran before when_writable returned.
  EXPECT_EQ(wakes.load(), 1);

  // Deferred writes are not heartbeated until a flush, so the history fills up.
  const std::vector<std::uint8_t> payload(64, 7);
  std::expected<void, DdsError> written;
  // The loop stops at the first refusal. The 100'000 bound keeps a writer that never fills from
  // looping forever, and the assertion then requires that it did refuse.
  for (int i = 0; i < 100'000 && written; ++i)
    written = a->write_user_sample(writer, payload, Send::Deferred);
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().kind, DdsError::Kind::OutOfResources);
  // Registered while the writer is full, so this waiter is woken only once the flush's heartbeat
  // brings an acknowledgement that frees room.
  ASSERT_TRUE(a->when_writable(writer, [&] { ++wakes; }).has_value());
  ASSERT_TRUE(a->flush_user_writer(writer).has_value());
  EXPECT_TRUE(eventually([&] { return wakes.load() == 2; }));
  EXPECT_TRUE(a->write_user_sample(writer, payload).has_value());
  EXPECT_TRUE(a->wait_for_acknowledgements(writer, std::chrono::milliseconds(kDiscoveryWait)));
  EXPECT_EQ(wakes.load(), 2);  // the later acknowledgements wake no one again

  const auto unknown =
      a->when_writable(rtps::make_entity_id(0, 0, 9, rtps::EntityKind::UserWriterNoKey), [] {});
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().kind, DdsError::Kind::BadParameter);
}

TEST(Runtime, LateTransientLocalReaderGetsTheHistory) {
  auto a = start(15);
  auto b = start(15);
  ASSERT_TRUE(a && b);
  const auto writer = a->register_user_writer(
      endpoint<UserWriterConfig>("tl", true, builtin_data::DurabilityKind::TransientLocal));
  ASSERT_TRUE(writer);
  // All five samples are written before any reader exists, so the reader can only get them from
  // the writer's kept history.
  for (std::uint8_t i = 0; i < 5; ++i)
    ASSERT_TRUE(a->write_user_sample(*writer, std::vector<std::uint8_t>{i}));
  auto reader = b->register_user_reader(
      endpoint<UserReaderConfig>("tl", true, builtin_data::DurabilityKind::TransientLocal));
  ASSERT_TRUE(reader);
  auto got = receive(reader->second, 5);
  ASSERT_EQ(got.size(), 5u);
  ASSERT_TRUE(a->write_user_sample(*writer, std::vector<std::uint8_t>{5}));
  const auto later = receive(reader->second, 1);
  got.insert(got.end(), later.begin(), later.end());
  ASSERT_EQ(got.size(), 6u);
  // History and the later live sample form one sequence 0 to 5 in order, with no gap or repeat.
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].data.span()[0], i);
}

// A participant's own readers get its writers' samples once, whether they were
// registered before or after the writer, while a remote reader gets them as usual;
// local readers of another type or with incompatible QoS get nothing.
TEST(Runtime, LocalReadersOfMatchingEndpointsGetEachSampleOnce) {
  auto a = start(18);
  auto b = start(18);
  ASSERT_TRUE(a && b);
  // Registered before the writer, while the second reader comes after it. Both must get each
  // sample exactly once.
  auto before = a->register_user_reader(endpoint<UserReaderConfig>("loop", false));
  const auto writer = a->register_user_writer(endpoint<UserWriterConfig>("loop", false));
  auto after = a->register_user_reader(endpoint<UserReaderConfig>("loop", false));
  // A reliable reader asks for more than this best-effort writer offers, so it is not matched.
  auto reliable_only = a->register_user_reader(endpoint<UserReaderConfig>("loop", true));
  auto other_type = a->register_user_reader([] {
    auto config = endpoint<UserReaderConfig>("loop", false);
    config.type_name = "Other";
    return config;
  }());
  auto remote = b->register_user_reader(endpoint<UserReaderConfig>("loop", false));
  ASSERT_TRUE(before && writer && after && reliable_only && other_type && remote);
  ASSERT_TRUE(a->wait_for_matches(*writer, 1, kDiscoveryWait));
  // A best-effort reader drops samples of a writer it has not discovered yet.
  ASSERT_TRUE(b->wait_for_matches(remote->first, 1, kDiscoveryWait));
  EXPECT_EQ(a->matched_remote_readers(*writer), 1u);  // local readers are not remote matches

  // A small sample, a fragmented 100 KiB one, and an empty one.
  std::vector<std::vector<std::uint8_t>> sent{payload_of(3, 1), payload_of(100 * 1024, 2), {}};
  for (const auto& sample : sent) ASSERT_TRUE(a->write_user_sample(*writer, sample));

  for (auto* local : {&before->second, &after->second}) {
    const auto got = receive(*local, sent.size());
    ASSERT_EQ(got.size(), sent.size());
    for (std::size_t i = 0; i < sent.size(); ++i) {
      EXPECT_TRUE(std::ranges::equal(got[i].data.span(), sent[i])) << "sample " << i;
      EXPECT_EQ(got[i].writer, (rtps::Guid{a->guid_prefix(), *writer}));
    }
  }
  EXPECT_EQ(receive(remote->second, sent.size()).size(), sent.size());
  // Anything more (a duplicate through the network) would have arrived by now.
  for (auto* silent : {&before->second, &after->second, &reliable_only->second, &other_type->second}) {
    // Each silent channel is given one second, so this check takes about four seconds.
    EXPECT_TRUE(receive(*silent, 1, 1s).empty());
  }
}

TEST(Runtime, IncompatibleDurabilityIsCountedOnceAndNotMatched) {
  const auto events = std::make_shared<RecordingSink>();
  auto a = start(16, recording_into(events));
  auto b = start(16);
  ASSERT_TRUE(a && b);
  const auto writer = a->register_user_writer(endpoint<UserWriterConfig>("dur"));
  auto reader = b->register_user_reader(
      endpoint<UserReaderConfig>("dur", true, builtin_data::DurabilityKind::TransientLocal));
  ASSERT_TRUE(writer && reader);
  ASSERT_TRUE(eventually([&] { return a->incompatible_qos(*writer).total > 0; }));
  ASSERT_TRUE(eventually([&] { return b->incompatible_qos(reader->first).total > 0; }));
  std::this_thread::sleep_for(1s);  // later re-announcements must not count again
  for (const auto& status : {a->incompatible_qos(*writer), b->incompatible_qos(reader->first)}) {
    EXPECT_EQ(status.total, 1);
    EXPECT_EQ(status.last_policy_id, 2u);
    EXPECT_EQ(status.policy_counts, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{2, 1}}));
  }
  EXPECT_EQ(a->matched_remote_readers(*writer), 0u);
  EXPECT_EQ(b->matched_remote_writers(reader->first), 0u);
  const auto incompatible = events->named("writer.incompatible_qos");
  // Only the first runtime records into the sink, so the writer side reports this once.
  ASSERT_EQ(incompatible.size(), 1u) << "recorded once, as it is counted";
  EXPECT_EQ(incompatible[0].at("policy"), "DURABILITY");
  EXPECT_EQ(incompatible[0].at("topic"), "dur");
  EXPECT_TRUE(events->named("writer.matched_remote_reader").empty());
}

// The events of a match and of the peer's departure, in the order they happened.
TEST(Runtime, MatchesAndDeparturesAreRecordedInTheSink) {
  const auto events = std::make_shared<RecordingSink>();
  auto a = start(35, recording_into(events));
  auto b = start(35);
  ASSERT_TRUE(a && b);
  const auto writer = a->register_user_writer(endpoint<UserWriterConfig>("seen"));
  auto reader = b->register_user_reader(endpoint<UserReaderConfig>("seen"));
  ASSERT_TRUE(writer && reader);
  ASSERT_TRUE(a->wait_for_matches(*writer, 1, kDiscoveryWait));
  const auto created = events->named("user_writer.created");
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0].at("topic"), "seen");
  EXPECT_EQ(created[0].at("reliable"), "true");
  const auto discovered = events->named("participant.discovered");
  ASSERT_EQ(discovered.size(), 1u);
  EXPECT_EQ(discovered[0].at("vendor_id"), "01f0");
  ASSERT_TRUE(eventually([&] { return events->named("writer.matched_remote_reader").size() == 1; }));
  // Shutting down the second runtime announces its disposal. That is why the loss reason is
  // "disposed" and arrives well within the wait.
  b->shutdown();
  ASSERT_TRUE(eventually([&] { return events->named("participant.lost").size() == 1; }, 5s));
  EXPECT_EQ(events->named("participant.lost")[0].at("reason"), "disposed");
  EXPECT_EQ(events->named("participant.lost")[0].at("guid_prefix"), discovered[0].at("guid_prefix"));
  const auto unmatched = events->named("writer.unmatched_remote_reader");
  ASSERT_EQ(unmatched.size(), 1u);
  // The reader unmatched at departure is the one matched earlier.
  EXPECT_EQ(unmatched[0].at("remote_reader_guid"),
            events->named("writer.matched_remote_reader")[0].at("remote_reader_guid"));
}

// An appendable structure of int32 members named as given, declared for an endpoint; its
// complete form carries only its name.
xtypes::DeclaredType declared(std::initializer_list<const char*> members, std::uint16_t key_flag = 0) {
  std::vector<xtypes::MinimalStructMember> minimal;
  // Member ids are 0, 1, ... in list order, and only the first member gets key_flag. For example,
  // {"k", "v"} with IS_KEY makes k the key.
  for (const char* name : members)
    minimal.push_back(test::member(static_cast<std::uint32_t>(minimal.size()), name, test::int32(),
                                   minimal.empty() ? key_flag : 0));
  xtypes::CompleteStructType complete;
  // The complete form names the type "Bytes", like the untyped endpoints' type_name.
  complete.detail.type_name = "Bytes";
  return {test::minimal_struct(xtypes::IS_APPENDABLE, std::move(minimal)),
          xtypes::TypeObject{xtypes::CompleteTypeObject{complete}},
          {}};
}

template <typename Config>
Config typed(std::string topic, xtypes::DeclaredType type) {
  auto config = endpoint<Config>(std::move(topic));
  config.type = std::move(type);
  return config;
}

// Typed endpoints of two runtimes: each looks up the other's types, then matches the
// assignable pairs and counts the others incompatible; a keyed type makes keyed entities.
TEST(Runtime, TypedEndpointsMatchWhenTheirTypesAreAssignable) {
  constexpr std::uint32_t kTypeConsistency = 24;
  auto a = start(36);
  auto b = start(36);
  ASSERT_TRUE(a && b);
  // The writer's type has x. The wider reader appends y to that appendable type, the renamed
  // reader has only w, and the untyped reader declares no type.
  const auto writer = a->register_user_writer(typed<UserWriterConfig>("typed", declared({"x"})));
  auto wider = b->register_user_reader(typed<UserReaderConfig>("typed", declared({"x", "y"})));
  auto renamed = b->register_user_reader(typed<UserReaderConfig>("typed", declared({"w"})));
  auto untyped = b->register_user_reader(endpoint<UserReaderConfig>("typed"));
  auto local_renamed = a->register_user_reader(typed<UserReaderConfig>("typed", declared({"w"})));
  ASSERT_TRUE(writer && wider && renamed && untyped && local_renamed);
  EXPECT_TRUE(b->wait_for_matches(wider->first, 1, kDiscoveryWait));
  EXPECT_TRUE(b->wait_for_matches(untyped->first, 1, kDiscoveryWait));
  EXPECT_TRUE(eventually([&] { return b->incompatible_qos(renamed->first).total > 0; }));
  EXPECT_EQ(b->incompatible_qos(renamed->first).last_policy_id, kTypeConsistency);
  // The two matches are the wider and the untyped readers; the renamed one is counted
  // incompatible.
  EXPECT_TRUE(a->wait_for_matches(*writer, 2, kDiscoveryWait));
  EXPECT_EQ(a->matched_remote_readers(*writer), 2u);
  EXPECT_EQ(b->matched_remote_writers(renamed->first), 0u);
  // The reader of another type on the writer's own participant gets none of its samples
  // (local delivery happens within the write).
  ASSERT_TRUE(a->write_user_sample(*writer, payload_of(4, 1)));
  // A zero wait is enough because local delivery happens within the write itself.
  EXPECT_FALSE(local_renamed->second.pop_for(0ms).value.has_value());
  EXPECT_EQ(receive(wider->second, 1).size(), 1u);
  // Each learnt the other's types by type lookup.
  const auto writer_type = *xtypes::hashed_identifier(declared({"x"}).minimal);
  const auto reader_type = *xtypes::hashed_identifier(declared({"x", "y"}).minimal);
  EXPECT_TRUE(b->known_type(writer_type).has_value());
  EXPECT_TRUE(a->known_type(reader_type).has_value());

  const auto keyed =
      a->register_user_writer(typed<UserWriterConfig>("keyed", declared({"k", "v"}, xtypes::IS_KEY)));
  ASSERT_TRUE(keyed.has_value());
  // A key member in the declared type makes the writer a keyed entity.
  EXPECT_EQ(keyed->entity_kind, rtps::EntityKind::UserWriterWithKey);
}

TEST(Runtime, ShutdownTwiceIsHarmlessAndTheDisposalRemovesMatchesAtOnce) {
  auto pair = matched_pair(34, "bye");
  ASSERT_TRUE(pair);
  pair->b->shutdown();
  // The second call must neither fail nor block.
  pair->b->shutdown();
  // The lease is 100 s: only the disposal can remove the match this soon.
  EXPECT_TRUE(eventually([&] { return pair->a->matched_remote_readers(pair->writer) == 0; }, 5s));
  // Disposal also drops the participant itself, not only its endpoints' matches.
  EXPECT_EQ(pair->a->known_participants(), 0u);
}

TEST(Runtime, SilentParticipantIsRemovedWhenItsLeaseRunsOut) {
  constexpr std::uint32_t kDomain = 33;  // no other test's participants: it counts them
  const auto events = std::make_shared<RecordingSink>();
  auto a = start(kDomain, recording_into(events));
  ASSERT_TRUE(a);
  // A participant built by hand that announces once and never again, with a one-second lease.
  builtin_data::ParticipantBuiltinTopicData silent;
  silent.vendor_id = rtps::VENDORID_KELVANE;
  silent.guid = rtps::Guid{unique_prefix(), rtps::ENTITYID_PARTICIPANT};
  silent.metatraffic_unicast_locators = {rtps::Locator::udpv4({127, 0, 0, 1}, 9)};
  silent.default_unicast_locators = {rtps::Locator::udpv4({127, 0, 0, 1}, 9)};
  silent.builtin_endpoint_set = 0x3F;
  silent.lease_duration = builtin_data::Duration{1, 0};
  discovery::SpdpBeacon beacon(silent, rtps::VENDORID_KELVANE);
  const auto announcement = beacon.serialize();
  ASSERT_TRUE(announcement.has_value());
  // Binding to port 0 takes any free port, used only for sending.
  auto socket = transport::UdpTransport::bind_v4({0, 0, 0, 0}, 0);
  ASSERT_TRUE(socket.has_value());
  ASSERT_TRUE(socket->send(rtps::Locator::udpv4({239, 255, 0, 1}, 7400 + 250 * kDomain), *announcement));
  ASSERT_TRUE(eventually([&] { return a->known_participants() == 1; }));
  // With a one-second lease and no renewal, the participant must disappear within five seconds,
  // recorded as lease_expired.
  EXPECT_TRUE(eventually([&] { return a->known_participants() == 0; }, 5s));
  const auto lost = events->named("participant.lost");
  ASSERT_EQ(lost.size(), 1u);
  EXPECT_EQ(lost[0].at("reason"), "lease_expired");
}

}  // namespace
}  // namespace kelvane::dcps
