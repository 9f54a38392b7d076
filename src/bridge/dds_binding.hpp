#pragma once

// The configured topics bound to DDS endpoints of the daemon's participant: the readers
// that feed the router and the writers that client publishes go through.

#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "bridge/server_state.hpp"
#include "bridge/topic_feed.hpp"
#include "config/daemon_config.hpp"
#include "dcps/runtime.hpp"

namespace kelvane::bridge {

// Which endpoints a topic's direction asks for; neither for an unknown direction.
struct TopicEndpoints {
  bool reader = false;
  bool writer = false;
};
[[nodiscard]] TopicEndpoints endpoints_for(const config::TopicConfig& topic);

[[nodiscard]] dcps::UserReaderConfig reader_config(const config::TopicConfig& topic);
[[nodiscard]] dcps::UserWriterConfig writer_config(const config::TopicConfig& topic);

// Registers the endpoints of every topic, in configuration order: readers deliver to
// `feed`; the writers are returned (a later topic of the same name replaces an earlier
// one). Each topic's samples are counted both ways in `registry`. The error is the
// daemon's start failure text: "reader: " or "writer: " and the DDS error's diagnostic
// form.
[[nodiscard]] std::expected<WriterMap, std::string> bind_topics(
    const std::shared_ptr<dcps::DcpsRuntime>& runtime, const std::vector<config::TopicConfig>& topics,
    const TopicFeed& feed, observability::Registry& registry);

// Client publishes are written deferred, so that the samples one thread writes between
// two calls of this share datagrams: each event loop calls it at the end of every pass.
// Whatever no call sent, the runtime's tick sends a few milliseconds later.
void flush_publishes();

}  // namespace kelvane::bridge
