/*
 * Checks how a topic's configuration text turns into DDS endpoint settings. endpoints_for decides
 * from the direction whether a reader, a writer or both exist, and reader_config and writer_config
 * fill in topic name, type, reliability, durability, partitions and deadline. Only the exact
 * lowercase words are recognised. Any other text gives no endpoint for a direction, reliable for
 * reliability and volatile for durability.
 */
#include "bridge/dds_binding.hpp"

#include <gtest/gtest.h>

namespace kelvane::bridge {
namespace {

using builtin_data::DurabilityKind;

// An empty direction means both endpoints. Any other spelling, including a change of case, means
// neither.
TEST(DdsBinding, DirectionSelectsEndpointsByExactText) {
  struct Case {
    const char* direction;
    bool reader, writer;
  };
  for (const Case c :
       {Case{"in", true, false}, Case{"out", false, true}, Case{"bidir", true, true}, Case{"", true, true},
        Case{"Bidir", false, false}, Case{"IN", false, false}, Case{"inout", false, false}}) {
    config::TopicConfig topic;
    topic.direction = c.direction;
    const TopicEndpoints endpoints = endpoints_for(topic);
    EXPECT_EQ(endpoints.reader, c.reader) << c.direction;
    EXPECT_EQ(endpoints.writer, c.writer) << c.direction;
  }
}

TEST(DdsBinding, EndpointSettingsFollowTheTopicExactly) {
  struct Case {
    const char* type;
    const char* reliability;
    const char* durability;
    const char* want_type;
    bool want_reliable;
    DurabilityKind want_durability;
  };
  for (const Case c : {
           // Empty type and QoS texts fall back to the topic name as type, reliable delivery and
           // volatile durability.
           Case{"", "", "", "sensors", true, DurabilityKind::Volatile},
           Case{"demo::Json", "best_effort", "transient_local", "demo::Json", false,
                DurabilityKind::TransientLocal},
           Case{"T", "BEST_EFFORT", "transient", "T", true, DurabilityKind::Transient},
           Case{"T", "reliable", "persistent", "T", true, DurabilityKind::Persistent},
           Case{"T", "unknown", "TRANSIENT", "T", true, DurabilityKind::Volatile},
       }) {
    config::TopicConfig topic;
    topic.name = "sensors";
    topic.type_name = c.type;
    topic.reliability = c.reliability;
    topic.durability = c.durability;
    topic.history_depth = 5;
    const auto reader = reader_config(topic);
    const auto writer = writer_config(topic);
    // Both configs are viewed through their shared base so the same checks run on reader and
    // writer.
    for (const dcps::UserEndpointConfig* endpoint : {static_cast<const dcps::UserEndpointConfig*>(&reader),
                                                     static_cast<const dcps::UserEndpointConfig*>(&writer)}) {
      EXPECT_EQ(endpoint->topic_name, "sensors");
      EXPECT_EQ(endpoint->type_name, c.want_type);
      EXPECT_EQ(endpoint->reliable, c.want_reliable) << c.reliability;
      EXPECT_EQ(endpoint->durability, c.want_durability) << c.durability;
      EXPECT_TRUE(endpoint->partitions.empty());
      EXPECT_EQ(endpoint->deadline, builtin_data::DURATION_INFINITE);
    }
    // The configured depth is shown in the catalog only; the writer keeps its default.
    EXPECT_EQ(writer.history_depth, dcps::UserWriterConfig{}.history_depth);
  }
}

}  // namespace
}  // namespace kelvane::bridge
