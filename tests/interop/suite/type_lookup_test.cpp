// Types against Cyclone DDS peers with IDL types: our runtime announces its types, looks up
// theirs, answers their lookups of ours, and decides each pair of types as Cyclone does.

#include <map>
#include <string>

#include "Shapes.h"
#include "interop/suite/interop_fixture.hpp"
#include "type_mapping.hpp"
#include "xtypes/type_hash.hpp"

namespace kelvane::interop {
namespace {

constexpr std::uint32_t kTypeConsistencyPolicyId = 24;

// Our endpoints' types: Shapes.idl as idlc generated it.
xtypes::DeclaredType declared(const dds_topic_descriptor_t& d) {
  auto type = declared_type({d.type_information.data, d.type_information.sz},
                            {d.type_mapping.data, d.type_mapping.sz});
  EXPECT_TRUE(type.has_value()) << type.error();
  return type.value_or(xtypes::DeclaredType{});
}

template <typename Config>
Config typed(const dds_topic_descriptor_t& d, const std::string& topic) {
  Config config;
  config.topic_name = topic;
  config.type_name = d.m_typename;
  config.type = declared(d);
  // As Cyclone offers and accepts these types: final ones in either representation,
  // appendable and mutable ones in XCDR2 only.
  const auto* type = config.type->minimal.minimal();
  const auto* structure = type != nullptr ? std::get_if<xtypes::MinimalStructType>(&type->value) : nullptr;
  const bool final_type = structure != nullptr && (structure->struct_flags & xtypes::IS_FINAL) != 0;
  config.data_representations = final_type ? std::vector<std::int16_t>{0, 2} : std::vector<std::int16_t>{2};
  return config;
}

// The types a typed peer carries, as its --describe prints them: name to (information, mapping).
std::map<std::string, std::pair<std::vector<std::uint8_t>, std::vector<std::uint8_t>>> described(
    const char* program) {
  PeerProcess describe(program, {"--describe"});
  EXPECT_EQ(describe.wait_exit(kPeerStart), 0) << describe.describe();
  std::map<std::string, std::pair<std::vector<std::uint8_t>, std::vector<std::uint8_t>>> out;
  for (const auto& line : describe.lines("type ")) {
    const auto name_end = line.find(' ', 5);
    const auto info_end = line.find(' ', name_end + 1);
    out[line.substr(5, name_end - 5)] = {from_hex(line.substr(name_end + 1, info_end - name_end - 1)),
                                         from_hex(line.substr(info_end + 1))};
  }
  return out;
}

class TypeLookupTest : public InteropTest {
 protected:
  PeerProcess* start_typed_peer(const char* program, std::vector<std::string> args) {
    args.insert(args.begin(), {"--domain", std::to_string(domain_)});
    auto& peer = peers_.emplace_back(std::make_unique<PeerProcess>(program, std::move(args)));
    if (!peer->await_line("ready", kPeerStart)) {
      ADD_FAILURE() << "typed peer never became ready; " << peer->describe();
      return nullptr;
    }
    return peer.get();
  }
};

struct Pair {
  const char* type;
  const dds_topic_descriptor_t* ours;
  bool assignable;
};

// Each pair of Shapes.idl's type and ShapesV2.idl's type of the same name, in both
// directions: what our matching decides, what Cyclone's decides, and that both are what
// the types say.
TEST_F(TypeLookupTest, PairsOfTypesAreDecidedAsCycloneDecidesThem) {
  const Pair pairs[] = {
      {"Grow", &kelvane_pairs_Grow_desc, true},      // appendable, one member more
      {"Rigid", &kelvane_pairs_Rigid_desc, false},   // final, one member more
      {"Wide", &kelvane_pairs_Wide_desc, false},     // a member of another primitive kind
      {"Evolve", &kelvane_pairs_Evolve_desc, true},  // mutable, the key in common
      {"Named", &kelvane_pairs_Named_desc, false},   // a member renamed
      {"Pick", &kelvane_pairs_Pick_desc, false},     // a final union with one case more
  };
  start_runtime(90);
  std::vector<std::string> peer_endpoints;
  struct Ours {
    const Pair* pair;
    std::string topic;
    rtps::EntityId endpoint;
  };
  std::vector<Ours> ours;
  for (const Pair& pair : pairs) {
    const std::string writes = std::string("w_") + pair.type;
    const std::string reads = std::string("r_") + pair.type;
    auto writer = runtime_->register_user_writer(typed<dcps::UserWriterConfig>(*pair.ours, writes));
    ASSERT_TRUE(writer.has_value()) << writer.error().describe();
    auto reader = runtime_->register_user_reader(typed<dcps::UserReaderConfig>(*pair.ours, reads));
    ASSERT_TRUE(reader.has_value()) << reader.error().describe();
    receivers_.push_back(std::move(reader->second));
    ours.push_back({&pair, writes, *writer});
    ours.push_back({&pair, reads, reader->first});
    peer_endpoints.insert(peer_endpoints.end(),
                          {"--endpoint", std::string("sub:") + pair.type + ":" + writes, "--endpoint",
                           std::string("pub:") + pair.type + ":" + reads});
  }
  auto* peer = start_typed_peer(KELVANE_CYCLONE_TYPED_PEER_V2, peer_endpoints);
  ASSERT_NE(peer, nullptr);

  for (const auto& o : ours) {
    SCOPED_TRACE(o.topic);
    const auto decided = [&] {
      return runtime_->matched_remote_readers(o.endpoint) + runtime_->matched_remote_writers(o.endpoint) >
                 0 ||
             runtime_->incompatible_qos(o.endpoint).total > 0;
    };
    ASSERT_TRUE(eventually(decided, kDiscovery)) << peer->describe();
    const bool we_matched =
        runtime_->matched_remote_readers(o.endpoint) + runtime_->matched_remote_writers(o.endpoint) > 0;
    if (!we_matched) {
      EXPECT_EQ(runtime_->incompatible_qos(o.endpoint).last_policy_id, kTypeConsistencyPolicyId);
    }

    const std::string matched = "matched " + o.topic + " ";
    const std::string incompatible = "incompatible " + o.topic + " ";
    ASSERT_TRUE(eventually(
        [&] { return !peer->lines(matched).empty() || !peer->lines(incompatible).empty(); }, kDiscovery))
        << peer->describe();
    const bool cyclone_matched = !peer->lines(matched).empty();
    if (!cyclone_matched) {
      EXPECT_EQ(peer->lines(incompatible).front(), incompatible + std::to_string(kTypeConsistencyPolicyId));
    }

    EXPECT_EQ(we_matched, cyclone_matched) << peer->describe();
    EXPECT_EQ(we_matched, o.pair->assignable);
  }

  // Their types came by type lookup, each encoding again to their very bytes.
  for (const auto& [name, type] : described(KELVANE_CYCLONE_TYPED_PEER_V2)) {
    SCOPED_TRACE(name);
    const auto mapped = decode_type_mapping(type.second);
    ASSERT_TRUE(mapped.has_value()) << mapped.error();
    for (const auto& entry : *mapped) {
      const auto learnt = runtime_->known_type(entry.id);
      ASSERT_TRUE(learnt.has_value());
      EXPECT_EQ(*learnt, entry.object);
      EXPECT_EQ(learnt->to_bytes_le(), entry.bytes);
    }
  }
}

// Cyclone resolves the types of our writers by asking us, and then reads them.
TEST_F(TypeLookupTest, CycloneResolvesOurTypesByTypeLookup) {
  const std::pair<const char*, const dds_topic_descriptor_t*> topics[] = {
      {"shapes", &kelvane_Shape_desc},
      {"readings", &kelvane_Reading_desc},
      {"envelopes", &kelvane_Envelope_desc},
      {"derived", &kelvane_Derived_desc},
  };
  start_runtime(91);
  std::vector<std::string> finds;
  std::vector<rtps::EntityId> writers;
  for (const auto& [topic, descriptor] : topics) {
    auto writer = runtime_->register_user_writer(typed<dcps::UserWriterConfig>(*descriptor, topic));
    ASSERT_TRUE(writer.has_value()) << writer.error().describe();
    writers.push_back(*writer);
    finds.insert(finds.end(), {"--find", topic});
  }
  // The second version of the types lacks these: they can only come from us.
  auto* peer = start_typed_peer(KELVANE_CYCLONE_TYPED_PEER_V2, finds);
  ASSERT_NE(peer, nullptr);
  for (std::size_t i = 0; i < std::size(topics); ++i) {
    const std::string topic = topics[i].first;
    SCOPED_TRACE(topic);
    EXPECT_TRUE(peer->await_line("resolved " + topic + " 0", kDiscovery)) << peer->describe();
    EXPECT_TRUE(peer->await_line("matched " + topic + " 1", kDiscovery)) << peer->describe();
    EXPECT_TRUE(runtime_->wait_for_matches(writers[i], 1, kDiscovery));
  }
}

}  // namespace
}  // namespace kelvane::interop
