/*
 * Starts our runtime with a fresh GUID prefix and an SPDP period fitted to the lease. It builds
 * writer and reader configurations for Text endpoints from one TextEndpoint, so topic, type name,
 * reliability and durability agree on both sides.
 */
#include "runtime_endpoints.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <random>

namespace kelvane::interop {

rtps::GuidPrefix unique_guid_prefix() {
  static std::atomic<std::uint32_t> counter{0};
  const auto pid = static_cast<std::uint32_t>(getpid());
  const std::uint32_t serial = counter.fetch_add(1);
  // Bytes 0-3 take the process id, 4-7 a per-process counter so two runtimes in one process
  // differ, 8-11 a random value, each least significant byte first.
  const std::uint32_t random = std::random_device{}();
  rtps::GuidPrefix prefix;
  for (int i = 0; i < 4; ++i) {
    prefix.bytes[i] = static_cast<std::uint8_t>(pid >> (8 * i));
    prefix.bytes[4 + i] = static_cast<std::uint8_t>(serial >> (8 * i));
    prefix.bytes[8 + i] = static_cast<std::uint8_t>(random >> (8 * i));
  }
  return prefix;
}

std::expected<std::shared_ptr<dcps::DcpsRuntime>, dcps::DdsError> start_runtime(
    std::uint32_t domain_id, std::chrono::seconds lease_duration, reliability::ReassemblyLimits reassembly) {
  dcps::RuntimeConfig config;
  // Example: a 1 s lease caps the SPDP period at 250 ms; a default already shorter is kept.
  config.lease_duration = lease_duration;
  config.reassembly = reassembly;
  // Announce often enough that a short lease never runs out between two announcements.
  config.spdp_period = std::min<std::chrono::nanoseconds>(config.spdp_period, lease_duration / 4);
  return dcps::DcpsRuntime::start(domain_id, unique_guid_prefix(), config);
}

namespace {

void fill_endpoint_config(dcps::UserEndpointConfig& config, const TextEndpoint& endpoint) {
  config.topic_name = endpoint.topic;
  // Matching requires this to equal the type name of the remote endpoints.
  config.type_name = "Text";
  config.reliable = endpoint.reliable;
  config.durability = endpoint.transient_local ? builtin_data::DurabilityKind::TransientLocal
                                               : builtin_data::DurabilityKind::Volatile;
}

}  // namespace

dcps::UserWriterConfig text_writer_config(const TextEndpoint& endpoint) {
  dcps::UserWriterConfig config;
  fill_endpoint_config(config, endpoint);
  // Only the writer gets a history depth; the reader keeps its defaults.
  config.history_depth = kWriterHistoryDepth;
  return config;
}

dcps::UserReaderConfig text_reader_config(const TextEndpoint& endpoint) {
  dcps::UserReaderConfig config;
  fill_endpoint_config(config, endpoint);
  return config;
}

}  // namespace kelvane::interop
