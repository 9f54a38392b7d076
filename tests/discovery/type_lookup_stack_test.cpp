/*
 * Exercises the type lookup exchange between participants: each TypeLookupStack learns peers
 * through on_participant_discovered, registers its own types with add_local_type, and answers
 * check with Pending until the peer's type objects have been fetched, after which it decides
 * Compatible or Incompatible. Network drives the stacks in 10 ms steps, and each step has three
 * phases: tick every stack, queue its datagrams with seeded loss, duplication and reordering, then
 * expire lookups and deliver everything queued. The remaining tests call TypeLookupClient directly
 * (want, take_requests, handle_reply, expire) and the server helpers answer_get_types, answer and
 * answer_get_type_dependencies, checking their size limits and paging.
 */
#include "discovery/type_lookup_stack.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <random>

#include "discovery/discovery_samples.hpp"
#include "discovery/entity_ids.hpp"
#include "discovery/type_lookup_server.hpp"
#include "rtps/message_builder.hpp"
#include "xtypes/type_builders.hpp"
#include "xtypes/type_lookup_messages.hpp"

namespace kelvane::discovery {
namespace {

using namespace std::chrono_literals;
using testing::decode;
using testing::prefix;
namespace xt = xtypes;

// Network routes datagrams only by the port of each target locator, so every stack wired into one
// network needs its own port.
constexpr std::uint32_t kPortA = 7420;
constexpr std::uint32_t kPortB = 7422;
constexpr std::uint32_t kPortC = 7424;
// All four request and reply endpoints; RequestsAreAnsweredOnlyToParticipantsThatServeReplies
// shows that a peer announcing only the request writer is not answered.
constexpr std::uint32_t kTypeLookupBits =
    BUILTIN_ENDPOINT_TYPE_LOOKUP_REQUEST_WRITER | BUILTIN_ENDPOINT_TYPE_LOOKUP_REQUEST_READER |
    BUILTIN_ENDPOINT_TYPE_LOOKUP_REPLY_WRITER | BUILTIN_ENDPOINT_TYPE_LOOKUP_REPLY_READER;

builtin_data::ParticipantBuiltinTopicData participant(std::uint8_t seed, std::uint32_t port,
                                                      std::uint32_t bits = kTypeLookupBits) {
  auto p = testing::participant(seed);
  p.builtin_endpoint_set |= bits;
  p.metatraffic_unicast_locators = {rtps::Locator::udpv4({127, 0, 0, 1}, port)};
  return p;
}

// A declared type whose complete form carries only its name (enough to be looked up).
xt::DeclaredType declared(xt::TypeObject minimal, std::vector<xt::TypeObject> dependencies,
                          const std::string& name) {
  // A struct with no members; only its type name tells one complete form from another.
  xt::CompleteStructType complete;
  complete.detail.type_name = name;
  return {std::move(minimal), xt::TypeObject{xt::CompleteTypeObject{complete}}, std::move(dependencies)};
}

const xt::TypeObject& point() {
  // Static, so every call returns the same object and therefore the same hash identifier, which
  // shape and the tests compare against.
  static const xt::TypeObject object = test::minimal_struct(
      xt::IS_FINAL, {test::member(0, "x", test::int32()), test::member(1, "y", test::int32())});
  return object;
}

// An appendable shape holding a point; `extra` members follow.
xt::DeclaredType shape(std::vector<xt::MinimalStructMember> extra, const std::string& name = "Shape") {
  // origin refers to point by its hash, which makes point a dependency that a peer has to fetch as
  // well; extra members are appended after these two, so their member ids start at 2.
  std::vector<xt::MinimalStructMember> members{
      test::member(0, "origin", *xt::hashed_identifier(point())),
      test::member(1, "label", xt::TypeIdentifier{xt::String8Small{0}})};
  for (auto& m : extra) members.push_back(std::move(m));
  return declared(test::minimal_struct(xt::IS_APPENDABLE, members), {point()}, name);
}

bool from_writer(const rtps::DecodedDatagram& datagram, const rtps::EntityId& writer) {
  // Only DATA and DATA_FRAG submessages count; heartbeats and other kinds from the same writer
  // never match.
  return std::ranges::any_of(datagram.submessages, [&](const rtps::ParsedSubmessage& s) {
    if (const auto* data = std::get_if<rtps::DataSubmessage>(&s)) return data->writer_id == writer;
    if (const auto* frag = std::get_if<rtps::DataFragSubmessage>(&s)) return frag->writer_id == writer;
    return false;
  });
}

// Stacks wired through a seeded in-memory network addressed by port that drops,
// duplicates and reorders datagrams, and remembers what was sent where.
struct Network {
  explicit Network(std::map<std::uint32_t, TypeLookupStack*> at = {}, unsigned seed = 1,
                   double loss_rate = 0.0, double duplication_rate = 0.0)
      : stacks(std::move(at)), rng(seed), loss(loss_rate), duplication(duplication_rate) {}

  // Keyed by port; the stacks are borrowed and must outlive the network.
  std::map<std::uint32_t, TypeLookupStack*> stacks;
  // Seeded per run, so a given seed always yields the same loss, duplication and order.
  std::mt19937 rng;
  double loss;
  double duplication;
  std::deque<std::pair<std::uint32_t, std::vector<std::uint8_t>>> in_flight;
  // Every datagram addressed to a port, including ones later lost.
  std::vector<std::pair<std::uint32_t, std::vector<std::uint8_t>>> sent;

  // Draws from [0, 1), so a rate of 0 is never hit and a default Network is lossless and in order.
  bool chance(double p) { return std::uniform_real_distribution<double>(0.0, 1.0)(rng) < p; }

  void send(const std::vector<rtps::OutboundDatagram>& out) {
    for (const auto& datagram : out) {
      for (const rtps::Locator& target : *datagram.targets) {
        // Recorded before the loss draw, so destinations_of reports where datagrams were addressed
        // even if the network then dropped them.
        sent.emplace_back(target.port, datagram.bytes);
        if (chance(loss)) continue;
        // Each copy is inserted at its own random position, which is how duplicates and reordering
        // arise.
        for (int copies = chance(duplication) ? 2 : 1; copies > 0; --copies) {
          // The range includes size(), so appending at the end is possible; an empty queue always
          // yields 0.
          const auto at = std::uniform_int_distribution<std::size_t>(0, in_flight.size())(rng);
          in_flight.insert(in_flight.begin() + static_cast<std::ptrdiff_t>(at),
                           {target.port, datagram.bytes});
        }
      }
    }
  }

  void run(std::chrono::nanoseconds from, std::chrono::nanoseconds to) {
    // The end is exclusive: run(0s, 3s) covers 300 steps, from 0 ms to 2990 ms.
    for (auto now = from; now < to; now += 10ms) {
      // Within a step the stacks tick in ascending port order.
      for (auto& [port, stack] : stacks) {
        auto out = stack->tick(now);
        // On failure this only returns from run; the calling test continues with whatever has been
        // delivered so far.
        ASSERT_TRUE(out.has_value());
        send(*out);
        stack->expire_lookups(now);
      }
      // The queue is emptied every step, so reordering only happens among datagrams queued in the
      // same step; whatever a stack sends in answer leaves at its next tick.
      while (!in_flight.empty()) {
        auto [port, bytes] = std::move(in_flight.front());
        in_flight.pop_front();
        // Datagrams to a port with no stack are dropped silently.
        if (auto it = stacks.find(port); it != stacks.end()) it->second->handle_datagram(decode(bytes), now);
      }
    }
  }

  // The ports that datagrams of `writer` were sent to.
  std::set<std::uint32_t> destinations_of(const rtps::EntityId& writer) const {
    // Decodes each logged datagram again and collects the target port whenever a DATA or DATA_FRAG
    // from the writer is present.
    std::set<std::uint32_t> ports;
    for (const auto& [port, bytes] : sent) {
      if (from_writer(decode(bytes), writer)) ports.insert(port);
    }
    return ports;
  }
};

// A request datagram from `from`'s request writer, as sample `sn`, after any `before`.
std::vector<std::uint8_t> request_datagram(const rtps::GuidPrefix& from, const xt::TypeLookupRequest& request,
                                           rtps::SequenceNumber sn,
                                           const std::vector<rtps::DataSubmessage>& before = {}) {
  // The bytes are passed straight to handle_datagram, so the builder needs no target locators.
  rtps::MessageBuilder builder(from, rtps::VENDORID_KELVANE, 65000, std::make_shared<rtps::LocatorList>());
  // Any submessages in before come first, in the same datagram, ahead of the request.
  for (const auto& data : before) EXPECT_TRUE(builder.append_record(0x15, data));
  rtps::DataSubmessage data;
  data.reader_id = rtps::ENTITYID_TL_SVC_REQ_READER;
  data.writer_id = rtps::ENTITYID_TL_SVC_REQ_WRITER;
  data.writer_sn = sn;
  data.serialized_payload = SharedBytes::copy_of(*xt::encode_request(request));
  EXPECT_TRUE(builder.append_record(0x15, data));
  return std::move(builder).finish()->bytes;
}

std::optional<xt::TypeInformation> info(TypeLookupStack& stack, const xt::DeclaredType& type) {
  // Fails the test if registration fails; the TypeInformation comes back as an optional because
  // check also takes std::nullopt.
  auto registered = stack.add_local_type(type);
  EXPECT_TRUE(registered.has_value());
  return *registered;
}

// The parameter seeds the network, so each instance sees a different pattern of loss and
// reordering.
class TypeLookupExchangeTest : public ::testing::TestWithParam<unsigned> {};

// A reader's type is checked against a remote writer's: the writer's types are looked up
// across loss, duplication and reordering, then decided.
TEST_P(TypeLookupExchangeTest, PeersTypesAreLookedUpAndDecided) {
  TypeLookupStack a(prefix(1), rtps::VENDORID_KELVANE);
  TypeLookupStack b(prefix(2), rtps::VENDORID_KELVANE);
  a.on_participant_discovered(participant(2, kPortB));
  b.on_participant_discovered(participant(1, kPortA));
  // 30 % of deliveries are lost and 20 % are duplicated, which forces the lookup to retry.
  Network network({{kPortA, &a}, {kPortB, &b}}, GetParam(), 0.3, 0.2);

  const auto theirs = info(b, shape({}));
  const auto grown = info(a, shape({test::member(2, "z", test::int32())}, "Grown"));
  const auto renamed =
      info(a, declared(test::minimal_struct(xt::IS_APPENDABLE, {test::member(0, "o", test::int32())}), {},
                       "Renamed"));
  // Pending because a has not yet fetched b's type objects.
  EXPECT_EQ(a.check(theirs, grown, prefix(2), 0s), TypeVerdict::Pending);
  EXPECT_EQ(a.check(theirs, renamed, prefix(2), 0s), TypeVerdict::Pending);
  // Three simulated seconds leave room for the retries that lost requests and replies need.
  network.run(0s, 3s);

  // Grown adds one trailing int32 member to the appendable Shape and is judged compatible;
  // Renamed, whose only member is the int32 "o", is not.
  EXPECT_EQ(a.check(theirs, grown, prefix(2), 3s), TypeVerdict::Compatible);
  EXPECT_EQ(a.check(theirs, renamed, prefix(2), 3s), TypeVerdict::Incompatible);
  // Both forms of their type and its dependency came, each under its own kind.
  for (const auto& id : {theirs->minimal.typeid_with_size.type_id, theirs->complete.typeid_with_size.type_id,
                         *xt::hashed_identifier(point())}) {
    EXPECT_TRUE(a.registry().contains(id));
  }
  // No lookup is left outstanding once the verdicts are in.
  EXPECT_EQ(a.client().pending_count(), 0u);
}

// Five seeds, five different loss, duplication and reordering patterns.
INSTANTIATE_TEST_SUITE_P(Seeds, TypeLookupExchangeTest, ::testing::Values(1u, 2u, 3u, 4u, 5u));

// Only a checks a type, so c never asks b for anything even though the two know each other.
TEST(TypeLookupStackTest, RepliesGoOnlyToTheRequesterAtItsAnnouncedLocators) {
  TypeLookupStack a(prefix(1), rtps::VENDORID_KELVANE);
  TypeLookupStack b(prefix(2), rtps::VENDORID_KELVANE);
  TypeLookupStack c(prefix(3), rtps::VENDORID_KELVANE);
  a.on_participant_discovered(participant(2, kPortB));
  b.on_participant_discovered(participant(1, kPortA));
  b.on_participant_discovered(participant(3, kPortC));
  c.on_participant_discovered(participant(2, kPortB));
  Network network({{kPortA, &a}, {kPortB, &b}, {kPortC, &c}});
  const auto theirs = info(b, shape({}));
  const auto mine = info(a, shape({test::member(2, "z", test::int32())}, "Mine"));
  EXPECT_EQ(a.check(theirs, mine, prefix(2), 0s), TypeVerdict::Pending);
  network.run(0s, 1s);
  // b's reply goes only to a's port, not to c, which b also knows.
  EXPECT_EQ(network.destinations_of(rtps::ENTITYID_TL_SVC_REPLY_WRITER), std::set<std::uint32_t>{kPortA});
  EXPECT_EQ(network.destinations_of(rtps::ENTITYID_TL_SVC_REQ_WRITER), std::set<std::uint32_t>{kPortB});
  EXPECT_TRUE(a.registry().contains(theirs->minimal.typeid_with_size.type_id));
}

TEST(TypeLookupStackTest, RequestsAreAnsweredOnlyToParticipantsThatServeReplies) {
  // b registers its type before it discovers anyone.
  TypeLookupStack b(prefix(2), rtps::VENDORID_KELVANE);
  const auto theirs = info(b, shape({}));
  b.on_participant_discovered(participant(1, kPortA));
  // Peer 4 announces a request writer but no reply reader.
  b.on_participant_discovered(participant(4, kPortC, BUILTIN_ENDPOINT_TYPE_LOOKUP_REQUEST_WRITER));
  const xt::TypeLookupRequest request{
      {}, "", xt::GetTypesRequest{{theirs->minimal.typeid_with_size.type_id}}};
  // Another datagram's submessage ahead of the request takes nothing from it.
  rtps::DataSubmessage other;
  other.writer_id = ENTITYID_SEDP_PUBLICATIONS_WRITER;
  other.writer_sn = 1;
  other.serialized_payload = SharedBytes::copy_of(std::vector<std::uint8_t>{0, 3, 0, 0});
  // prefix(9) was never discovered, prefix(4) serves no replies and only prefix(1) qualifies; each
  // sender uses sequence number 1 from its own writer.
  for (const auto& [from, answered] : {std::pair{prefix(9), false}, {prefix(4), false}, {prefix(1), true}}) {
    b.handle_datagram(decode(request_datagram(from, request, 1, {other})), 1s);
    // A fresh network for each iteration, so only the output of this tick is counted.
    Network network;
    network.send(*b.tick(1s));
    EXPECT_EQ(network.destinations_of(rtps::ENTITYID_TL_SVC_REPLY_WRITER).size(), answered ? 1u : 0u);
  }
}

TEST(TypeLookupStackTest, LargeRepliesTravelInFragments) {
  TypeLookupStack a(prefix(1), rtps::VENDORID_KELVANE);
  TypeLookupStack b(prefix(2), rtps::VENDORID_KELVANE);
  a.on_participant_discovered(participant(2, kPortB));
  b.on_participant_discovered(participant(1, kPortA));
  Network network({{kPortA, &a}, {kPortB, &b}});
  std::vector<xt::MinimalStructMember> many;
  // 398 extra members with long names push the minimal form past 5000 bytes.
  for (std::uint32_t i = 2; i < 400; ++i)
    many.push_back(test::member(i, "member" + std::to_string(i), test::int32()));
  const auto theirs = info(b, shape(many, "Big"));
  EXPECT_GT(*b.registry().serialized_size(theirs->minimal.typeid_with_size.type_id), 5000u);
  EXPECT_EQ(a.check(theirs, info(a, shape({}, "Mine")), prefix(2), 0s), TypeVerdict::Pending);
  network.run(0s, 1s);
  // Mine lacks Big's extra members and is still judged compatible once Big has arrived.
  EXPECT_EQ(a.check(theirs, info(a, shape({}, "Mine")), prefix(2), 1s), TypeVerdict::Compatible);
  // The reply has to have crossed in DATA_FRAG submessages from the reply writer.
  const bool fragmented = std::ranges::any_of(network.sent, [](const auto& entry) {
    const auto datagram = decode(entry.second);
    return std::ranges::any_of(datagram.submessages, [](const rtps::ParsedSubmessage& s) {
      const auto* frag = std::get_if<rtps::DataFragSubmessage>(&s);
      return frag != nullptr && frag->writer_id == rtps::ENTITYID_TL_SVC_REPLY_WRITER;
    });
  });
  EXPECT_TRUE(fragmented);
}

TEST(TypeLookupStackTest, TypesThatCannotBeHadLeaveTheDecisionToTheNames) {
  TypeLookupStack a(prefix(1), rtps::VENDORID_KELVANE);
  // Peer 2 serves no type lookup; peer 3 does but never answers; peer 4 leaves.
  a.on_participant_discovered(participant(2, kPortB, 0));
  a.on_participant_discovered(participant(3, kPortB));
  a.on_participant_discovered(participant(4, kPortB));
  const auto mine = info(a, shape({}, "Mine"));
  // Used only to produce theirs; a never exchanges anything with this stack.
  TypeLookupStack other(prefix(9), rtps::VENDORID_KELVANE);
  const auto theirs = info(other, shape({test::member(2, "z", test::int32())}, "Theirs"));
  // Peer 2 serves no lookup, so the check decides at once instead of waiting.
  EXPECT_EQ(a.check(theirs, mine, prefix(2), 0s), TypeVerdict::Compatible);
  EXPECT_EQ(a.check(theirs, mine, prefix(3), 0s), TypeVerdict::Pending);
  // Expiry is inclusive: a lookup 1 ns short of LOOKUP_TIMEOUT survives, and at exactly
  // LOOKUP_TIMEOUT expire_lookups reports that one expired.
  EXPECT_FALSE(a.expire_lookups(LOOKUP_TIMEOUT - 1ns));
  EXPECT_TRUE(a.expire_lookups(LOOKUP_TIMEOUT));
  // With the lookup given up, the verdict falls back to Compatible.
  EXPECT_EQ(a.check(theirs, mine, prefix(3), LOOKUP_TIMEOUT), TypeVerdict::Compatible);

  // A fresh stack, so the lookup to peer 4 ends through removal rather than expiry.
  TypeLookupStack d(prefix(1), rtps::VENDORID_KELVANE);
  d.on_participant_discovered(participant(4, kPortB));
  const auto mine_at_d = info(d, shape({}, "Mine"));
  EXPECT_EQ(d.check(theirs, mine_at_d, prefix(4), 0s), TypeVerdict::Pending);
  // Removing the peer ends its pending lookup, and the next check decides at once.
  EXPECT_TRUE(d.on_participant_removed(prefix(4)));
  EXPECT_EQ(d.check(theirs, mine_at_d, prefix(4), 0s), TypeVerdict::Compatible);
  // Without type information on either side the names decide.
  EXPECT_EQ(d.check(std::nullopt, mine_at_d, prefix(4), 0s), TypeVerdict::Compatible);
}

TEST(TypeLookupClientTest, OnlyAskedForObjectsThatHashToTheirIdentifiersAreFiled) {
  xt::TypeRegistry registry;
  TypeLookupClient client;
  const auto point_id = *xt::hashed_identifier(point());
  const auto other = test::minimal_alias(test::int32());
  const auto other_id = *xt::hashed_identifier(other);
  const auto forged_id = test::minimal_id(test::made_up_hash(5));
  // The repeated point_id is asked for only once, which gives a pending count of 2.
  client.want(prefix(2), std::vector{point_id, forged_id, point_id}, 0s, registry);
  EXPECT_EQ(client.pending_count(), 2u);
  // Both identifiers fit into a single request to peer 2.
  const auto requests = client.take_requests(MAX_TYPE_IDS_PER_REQUEST);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].second.type_ids.size(), 2u);
  EXPECT_TRUE(client.take_requests(MAX_TYPE_IDS_PER_REQUEST).empty());  // asked once

  // From another peer: nothing. Unasked for, or under another's hash: not filed.
  EXPECT_FALSE(client.handle_reply(prefix(3), xt::GetTypesReply{0, {{point_id, point()}}, {}}, 1s, registry));
  // other was never asked for, and forged_id arrives paired with an object that hashes to
  // other_id, so neither is filed and forged_id is marked failed for peer 2.
  EXPECT_FALSE(client.handle_reply(
      prefix(2), xt::GetTypesReply{0, {{other_id, other}, {forged_id, other}}, {}}, 1s, registry));
  EXPECT_FALSE(registry.contains(other_id));
  EXPECT_TRUE(client.failed(forged_id, prefix(2)));
  EXPECT_FALSE(client.failed(forged_id, prefix(3)));  // another peer may still be asked
  // In the cases shown, handle_reply returns true only when it files an asked-for object.
  EXPECT_TRUE(client.handle_reply(prefix(2), xt::GetTypesReply{0, {{point_id, point()}}, {}}, 1s, registry));
  EXPECT_TRUE(registry.contains(point_id));
  EXPECT_EQ(client.pending_count(), 0u);

  // A failure is remembered for a while, then the type may be asked for again.
  client.want(prefix(2), std::vector{forged_id}, 2s, registry);
  EXPECT_EQ(client.pending_count(), 0u);
  // The failure was recorded at 1 s, so expiring at 1 s plus FAILURE_MEMORY clears it.
  client.expire(1s + FAILURE_MEMORY);
  client.want(prefix(2), std::vector{forged_id}, 2s, registry);
  EXPECT_EQ(client.pending_count(), 1u);
}

TEST(TypeLookupServerTest, RepliesAreBoundedByTheirRequests) {
  xt::TypeRegistry registry;
  std::vector<xt::TypeIdentifier> ids;
  // Each alias wraps a String8Large with a different bound, so all 100 objects hash to distinct
  // identifiers.
  for (std::uint32_t i = 0; i < 100; ++i)
    ids.push_back(*registry.add(test::minimal_alias(xt::TypeIdentifier{xt::String8Large{i}})));
  // Repeats are answered once, at most MAX_TYPE_IDS_PER_REQUEST distinct types.
  const auto repeated = answer_get_types({{ids[0], ids[0], ids[1], ids[0]}}, registry, 1 << 20);
  EXPECT_EQ(repeated.types.size(), 2u);
  EXPECT_EQ(answer_get_types({ids}, registry, 1 << 20).types.size(), MAX_TYPE_IDS_PER_REQUEST);
  // Unknown identifiers are left out; so is what exceeds the budget.
  EXPECT_TRUE(answer_get_types({{test::minimal_id(test::made_up_hash(1)), test::int32()}}, registry, 1 << 20)
                  .types.empty());
  // A 200-byte budget admits at least one alias but fewer than ten.
  const auto within_budget = answer_get_types({ids}, registry, 200).types.size();
  EXPECT_GT(within_budget, 0u);
  EXPECT_LT(within_budget, 10u);

  // Whatever a request asks, the reply is within a fixed multiple of its size.
  xt::TypeLookupRequest request{{}, "dds.builtin.TOS.0", xt::GetTypesRequest{ids}};
  const auto request_size = xt::encode_request(request)->size();
  // Here answer receives the encoded size of the request, and the reply is bounded by
  // REPLY_BYTES_PER_REQUEST_BYTE times that.
  const auto reply = xt::encode_reply(answer(request, request_size, registry));
  ASSERT_TRUE(reply.has_value());
  EXPECT_LE(reply->size(), REPLY_BYTES_PER_REQUEST_BYTE * request_size);
  const xt::TypeLookupRequest small{{}, "", xt::GetTypesRequest{{ids[0]}}};
  const auto small_size = xt::encode_request(small)->size();
  EXPECT_LE(xt::encode_reply(answer(small, small_size, registry))->size(),
            REPLY_BYTES_PER_REQUEST_BYTE * small_size);

  // However large a request, its reply stays within MAX_REPLY_BYTES.
  std::vector<xt::TypeIdentifier> large;
  // Three complete structs whose names are about 50 KiB each.
  for (char c : {'a', 'b', 'c'}) {
    xt::CompleteStructType big;
    big.detail.type_name = std::string(50 * 1024, c);
    large.push_back(*registry.add(xt::TypeObject{xt::CompleteTypeObject{big}}));
  }
  // The 1 MiB name inflates the request, yet the reply still holds only 2 of the 3 types, because
  // MAX_REPLY_BYTES caps it regardless of how large the request is.
  const xt::TypeLookupRequest greedy{{}, std::string(1 << 20, 'x'), xt::GetTypesRequest{large}};
  const auto greedy_reply = answer(greedy, xt::encode_request(greedy)->size(), registry);
  EXPECT_EQ(std::get<xt::GetTypesReply>(greedy_reply.result).types.size(), 2u);
  EXPECT_LE(xt::encode_reply(greedy_reply)->size(), MAX_REPLY_BYTES);
}

TEST(TypeLookupServerTest, DependenciesComeInPagesKeepingTheirKinds) {
  xt::TypeRegistry registry;
  xt::CompleteStructType complete;
  // 250 complete aliases, each a member of one complete struct, give top 250 direct dependencies.
  for (std::uint32_t i = 0; i < 250; ++i) {
    xt::CompleteAliasType alias;
    alias.detail.type_name = "A" + std::to_string(i);
    alias.body.related_type = test::int32();
    const auto id = *registry.add(xt::TypeObject{xt::CompleteTypeObject{alias}});
    complete.member_seq.push_back({{i, 0, id}, {"m" + std::to_string(i), std::nullopt, std::nullopt}});
  }
  const auto top = *registry.add(xt::TypeObject{xt::CompleteTypeObject{complete}});
  std::vector<std::size_t> pages;
  std::vector<std::uint8_t> point;
  std::size_t total = 0;
  do {
    // A reply with an empty continuation point is the last page.
    const auto reply = answer_get_type_dependencies({{top}, point}, registry, 1 << 20);
    pages.push_back(reply.dependent_typeids.size());
    for (const auto& dependency : reply.dependent_typeids) {
      // Dependencies of a complete type keep the complete kind and report a nonzero serialized
      // size.
      EXPECT_EQ(dependency.type_id.discriminator(), xt::EK_COMPLETE);
      EXPECT_GT(dependency.typeobject_serialized_size, 0u);
    }
    total += reply.dependent_typeids.size();
    point = reply.continuation_point;
  } while (!point.empty());
  // Pages hold at most 100 dependencies: 250 arrive as 100, 100 and 50.
  EXPECT_EQ(pages, (std::vector<std::size_t>{100, 100, 50}));
  EXPECT_EQ(total, 250u);
  // A point shorter than 8 bytes starts again at the beginning.
  EXPECT_EQ(answer_get_type_dependencies({{top}, {1, 2, 3}}, registry, 1 << 20).dependent_typeids.size(),
            100u);
}

}  // namespace
}  // namespace kelvane::discovery
