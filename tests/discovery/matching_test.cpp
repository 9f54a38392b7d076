/*
 * Table-driven tests of the check between a writer's offered QoS and a reader's requested QoS.
 * incompatible_policy returns the id of the first policy that fails, or nullopt when the two are
 * compatible. Each case names the change it makes from defaults and the policy id it expects.
 * Further tests cover data-representation negotiation with and without a first-match flag, and
 * partition matching with wildcard patterns, checked in both argument orders.
 */
#include "discovery/matching.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace kelvane::discovery {
namespace {

using builtin_data::DurabilityKind;
using builtin_data::Duration;
using builtin_data::DURATION_INFINITE;
using builtin_data::LivelinessKind;
using builtin_data::OwnershipKind;
using builtin_data::PublicationBuiltinTopicData;
using builtin_data::ReliabilityKind;
using builtin_data::SubscriptionBuiltinTopicData;

struct Case {
  std::string name;
  std::function<void(PublicationBuiltinTopicData&, SubscriptionBuiltinTopicData&)> setup;
  // nullopt means the pair must be compatible; otherwise this is the id the check must report.
  std::optional<std::uint32_t> policy;
};

TEST(MatchingTest, RequestedVersusOffered) {
  const Duration one_second{1, 0};
  const Duration two_seconds{2, 0};
  const std::vector<Case> cases = {
      {"defaults match", [](auto&, auto&) {}, std::nullopt},
      {"volatile offered, transient local requested",
       [](auto& w, auto& r) {
         // Offered durability must be at least what is requested: Volatile falls short of
         // TransientLocal, while Persistent covers Transient.
         w.durability = DurabilityKind::Volatile;
         r.durability = DurabilityKind::TransientLocal;
       },
       DURABILITY_QOS_POLICY_ID},
      {"transient local offered, volatile requested",
       [](auto& w, auto& r) {
         w.durability = DurabilityKind::TransientLocal;
         r.durability = DurabilityKind::Volatile;
       },
       std::nullopt},
      {"persistent offered, transient requested",
       [](auto& w, auto& r) {
         w.durability = DurabilityKind::Persistent;
         r.durability = DurabilityKind::Transient;
       },
       std::nullopt},
      {"infinite offered deadline, finite requested",
       [&](auto& w, auto& r) {
         // Offered deadline periods must not exceed requested ones, so an infinite offer fails any
         // finite request.
         w.deadline = DURATION_INFINITE;
         r.deadline = one_second;
       },
       DEADLINE_QOS_POLICY_ID},
      {"longer offered deadline",
       [&](auto& w, auto& r) { w.deadline = two_seconds, r.deadline = one_second; }, DEADLINE_QOS_POLICY_ID},
      {"shorter offered deadline",
       [&](auto& w, auto& r) { w.deadline = one_second, r.deadline = two_seconds; }, std::nullopt},
      {"fraction decides the deadline",
       [&](auto& w, auto& r) {
         // Both deadlines have 1 second, so the second fields decide: 2 > 1 makes the offered
         // period longer, and the case fails.
         w.deadline = {1, 2}, r.deadline = {1, 1};
       },
       DEADLINE_QOS_POLICY_ID},
      {"finite offered deadline, infinite requested",
       [&](auto& w, auto& r) { w.deadline = one_second, r.deadline = DURATION_INFINITE; }, std::nullopt},
      {"automatic offered, manual by topic requested",
       [](auto& w, auto& r) {
         // Offered liveliness kinds must be at least as strict as requested ones: Automatic fails
         // a ManualByTopic request, and ManualByTopic covers ManualByParticipant.
         w.liveliness.kind = LivelinessKind::Automatic;
         r.liveliness.kind = LivelinessKind::ManualByTopic;
       },
       LIVELINESS_QOS_POLICY_ID},
      {"manual by topic offered, by participant requested",
       [](auto& w, auto& r) {
         w.liveliness.kind = LivelinessKind::ManualByTopic;
         r.liveliness.kind = LivelinessKind::ManualByParticipant;
       },
       std::nullopt},
      {"infinite offered lease, finite requested",
       [&](auto& w, auto& r) {
         // As with deadlines, the offered lease must not exceed the requested one.
         w.liveliness.lease_duration = DURATION_INFINITE;
         r.liveliness.lease_duration = two_seconds;
       },
       LIVELINESS_QOS_POLICY_ID},
      {"shorter offered lease",
       [&](auto& w, auto& r) {
         w.liveliness.lease_duration = one_second;
         r.liveliness.lease_duration = two_seconds;
       },
       std::nullopt},
      {"ownership differs", [](auto& w, auto&) { w.ownership = OwnershipKind::Exclusive; },
       OWNERSHIP_QOS_POLICY_ID},
      {"partition A against none", [](auto& w, auto&) { w.partition = {"A"}; }, PARTITION_QOS_POLICY_ID},
      {"empty-name partition against none", [](auto&, auto& r) { r.partition = {""}; }, std::nullopt},
      {"wildcard partition",
       [](auto& w, auto& r) { w.partition = {"sensors.*"}, r.partition = {"sensors.a"}; }, std::nullopt},
      {"best effort offered, reliable requested",
       [](auto& w, auto& r) {
         w.reliability.kind = ReliabilityKind::BestEffort;
         r.reliability.kind = ReliabilityKind::Reliable;
       },
       RELIABILITY_QOS_POLICY_ID},
      {"reliable offered, best effort requested",
       [](auto& w, auto& r) {
         w.reliability.kind = ReliabilityKind::Reliable;
         r.reliability.kind = ReliabilityKind::BestEffort;
       },
       std::nullopt},
      {"XCDR2 offered, XCDR requested",
       [](auto& w, auto& r) { w.data_representation = {2}, r.data_representation = {0}; },
       DATA_REPRESENTATION_QOS_POLICY_ID},
      {"XCDR2 offered, both requested",
       [](auto& w, auto& r) {
         w.data_representation = {2}, r.data_representation = {0, 2};
       },
       std::nullopt},
      {"nothing offered is XCDR", [](auto&, auto& r) { r.data_representation = {2}; },
       DATA_REPRESENTATION_QOS_POLICY_ID},
      {"first failure wins: durability before partition",
       [](auto& w, auto& r) {
         // Both durability and partition fail here; the expected result shows durability is
         // checked first.
         r.durability = DurabilityKind::TransientLocal;
         w.partition = {"A"};
       },
       DURABILITY_QOS_POLICY_ID},
  };
  for (const Case& c : cases) {
    // Names the failing case in gtest's output.
    SCOPED_TRACE(c.name);
    PublicationBuiltinTopicData writer;
    // Every case starts from a Reliable writer, which the "defaults match" case shows is
    // compatible with a default reader. The two reliability cases overwrite it.
    writer.reliability.kind = ReliabilityKind::Reliable;
    SubscriptionBuiltinTopicData reader;
    c.setup(writer, reader);
    EXPECT_EQ(incompatible_policy(writer, reader), c.policy);
  }
}

// Without first match the writer offers only its first representation, as DDS has it.
TEST(MatchingTest, RepresentationNegotiationModes) {
  PublicationBuiltinTopicData writer;
  writer.data_representation = {2, 0};
  SubscriptionBuiltinTopicData reader;
  reader.data_representation = {0};
  // Without first match only 2, the writer's first entry, counts, and the reader accepts only 0.
  EXPECT_EQ(incompatible_policy(writer, reader), DATA_REPRESENTATION_QOS_POLICY_ID);
  // With first match, any of the writer's entries the reader accepts will do.
  EXPECT_EQ(incompatible_policy(writer, reader, true), std::nullopt);
  // The result is the writer's first entry the reader also accepts: 0 here, and 2 in the next
  // line, where the reader accepts both.
  EXPECT_EQ(negotiated_representation({2, 0}, {0}, true), std::int16_t{0});
  EXPECT_EQ(negotiated_representation({2, 0}, {0, 2}, false), std::int16_t{2});
  // Two empty lists negotiate to 0.
  EXPECT_EQ(negotiated_representation({}, {}, false), std::int16_t{0});
}

TEST(MatchingTest, Partitions) {
  struct PartitionCase {
    std::vector<std::string> a;
    std::vector<std::string> b;
    bool match;
  };
  const std::vector<PartitionCase> cases = {
      {{}, {}, true},
      {{"A"}, {}, false},
      {{}, {""}, true},
      {{"A", "B"}, {"C", "B"}, true},
      {{"A"}, {"a"}, false},
      {{"*"}, {}, true},
      {{"*"}, {"anything"}, true},
      {{"sensor?"}, {"sensor1"}, true},
      {{"sensor?"}, {"sensor12"}, false},
      {{"room[0-9]"}, {"room7"}, true},
      {{"room[0-9]"}, {"roomA"}, false},
      {{"room7"}, {"room[!0-6]"}, true},
      {{"a*"}, {"a*"}, true},    // the same pattern on both sides
      {{"a*"}, {"ab*"}, false},  // two different patterns never match
      {{std::string("a\0b", 3)}, {"a*"}, false},
  };
  // Each pair is checked in both orders, so partitions_match must give the same answer whichever
  // side holds a pattern.
  for (const PartitionCase& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.a) + " vs " + ::testing::PrintToString(c.b));
    EXPECT_EQ(partitions_match(c.a, c.b), c.match);
    EXPECT_EQ(partitions_match(c.b, c.a), c.match);
  }
}

}  // namespace
}  // namespace kelvane::discovery
