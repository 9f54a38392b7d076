/*
 * Binds configured topics to DDS endpoints. A topic's direction picks a reader, a writer or both,
 * and one template turns its reliability and durability strings into either endpoint config. Each
 * writer is wrapped in a TopicWriter whose writes are deferred. Every successful deferred write
 * records its runtime and writer once in a thread-local list, and flush_publishes() walks that
 * list and empties it, so the samples one thread writes between two flushes are sent together.
 * Registration stops at the first endpoint the runtime refuses.
 */
#include "bridge/dds_binding.hpp"

#include <algorithm>
#include <utility>

namespace kelvane::bridge {

namespace {

// Every setting is compared exactly: "Best_Effort" selects nothing.
template <typename Config>
Config endpoint_config(const config::TopicConfig& topic) {
  Config config;
  config.topic_name = topic.name;
  // An empty type name falls back to the topic name.
  config.type_name = topic.type_name.empty() ? topic.name : topic.type_name;
  // Any value other than exactly "best_effort", including an empty one, gives a reliable endpoint.
  config.reliable = topic.reliability != "best_effort";
  // A durability that matches none of the three strings leaves the config's default in place.
  if (topic.durability == "transient_local") {
    config.durability = builtin_data::DurabilityKind::TransientLocal;
  } else if (topic.durability == "transient") {
    config.durability = builtin_data::DurabilityKind::Transient;
  } else if (topic.durability == "persistent") {
    config.durability = builtin_data::DurabilityKind::Persistent;
  }
  return config;
}

// The writers this thread wrote deferred since its last flush_publishes(), each once.
struct Unflushed {
  std::shared_ptr<dcps::DcpsRuntime> runtime;
  rtps::EntityId writer;
};
// Being thread_local, each thread keeps its own list, and only a flush on the thread that wrote
// sends those writers.
thread_local std::vector<Unflushed> unflushed;

TopicWriter deferred_writer(const std::shared_ptr<dcps::DcpsRuntime>& runtime, rtps::EntityId id) {
  TopicWriter writer;
  writer.write = [runtime, id](std::span<const std::uint8_t> payload) -> std::expected<void, WriteRefusal> {
    if (auto written = runtime->write_user_sample(id, payload, dcps::Send::Deferred); !written) {
      // The refusal's flag is set only for OutOfResources, which is the full-writer case. Every
      // other DDS error carries only its description.
      return std::unexpected(WriteRefusal{written.error().kind == dcps::DdsError::Kind::OutOfResources,
                                          written.error().describe()});
    }
    // The list is matched on both runtime and writer, so a writer written many times between
    // flushes is flushed once. The match is a linear scan.
    const auto same = [&](const Unflushed& u) { return u.writer == id && u.runtime == runtime; };
    if (std::ranges::none_of(unflushed, same)) unflushed.push_back(Unflushed{runtime, id});
    return {};
  };
  // The writer is the runtime's own, so it is always known.
  writer.when_writable = [runtime, id](std::function<void()> wake) {
    (void)runtime->when_writable(id, std::move(wake));
  };
  return writer;
}

}  // namespace

void flush_publishes() {
  // A flush fails only for a writer the runtime does not know, which never happens here;
  // the samples are in the writer's history whatever happens to their datagrams.
  for (const auto& [runtime, writer] : unflushed) (void)runtime->flush_user_writer(writer);
  unflushed.clear();
}

TopicEndpoints endpoints_for(const config::TopicConfig& topic) {
  if (topic.direction == "in") return {.reader = true, .writer = false};
  if (topic.direction == "out") return {.reader = false, .writer = true};
  if (topic.direction == "bidir" || topic.direction.empty()) return {.reader = true, .writer = true};
  // With no endpoints, bind_topics still registers the topic's metrics but binds nothing for it.
  return {};
}

dcps::UserReaderConfig reader_config(const config::TopicConfig& topic) {
  return endpoint_config<dcps::UserReaderConfig>(topic);
}

dcps::UserWriterConfig writer_config(const config::TopicConfig& topic) {
  return endpoint_config<dcps::UserWriterConfig>(topic);
}

std::expected<WriterMap, std::string> bind_topics(const std::shared_ptr<dcps::DcpsRuntime>& runtime,
                                                  const std::vector<config::TopicConfig>& topics,
                                                  const TopicFeed& feed, observability::Registry& registry) {
  WriterMap writers;
  for (const config::TopicConfig& topic : topics) {
    const TopicEndpoints endpoints = endpoints_for(topic);
    // Metrics are registered before the direction is checked, so a topic with an unknown direction
    // still has counters.
    const auto metrics = observability::TopicMetrics::register_in(registry, topic.name);
    if (endpoints.reader) {
      auto reader =
          runtime->register_user_reader(reader_config(topic), feed.sink_for(topic.name, metrics.samples_out));
      // This returns at the first failure, and registrations of earlier topics are not undone
      // here.
      if (!reader) return std::unexpected("reader: " + reader.error().describe());
    }
    if (endpoints.writer) {
      auto writer = runtime->register_user_writer(writer_config(topic));
      if (!writer) return std::unexpected("writer: " + writer.error().describe());
      TopicWriter topic_writer = deferred_writer(runtime, *writer);
      topic_writer.samples_in = metrics.samples_in;
      writers.insert_or_assign(topic.name, std::move(topic_writer));
    }
  }
  return writers;
}

}  // namespace kelvane::bridge
