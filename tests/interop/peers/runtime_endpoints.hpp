#pragma once

// Our runtime set up the way the interop peers and benchmarks use it: a participant of
// its own and `Text` endpoints.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "dcps/runtime.hpp"

namespace kelvane::interop {

// Deep enough that no test or benchmark burst ever pushes an unacknowledged sample out.
inline constexpr std::uint32_t kWriterHistoryDepth = 1024;

// A prefix no other participant of this machine uses: process id, a counter, randomness.
[[nodiscard]] rtps::GuidPrefix unique_guid_prefix();

[[nodiscard]] std::expected<std::shared_ptr<dcps::DcpsRuntime>, dcps::DdsError> start_runtime(
    std::uint32_t domain_id, std::chrono::seconds lease_duration, reliability::ReassemblyLimits reassembly = {});

struct TextEndpoint {
  std::string topic;
  bool reliable = true;
  bool transient_local = false;
};

[[nodiscard]] dcps::UserWriterConfig text_writer_config(const TextEndpoint& endpoint);
[[nodiscard]] dcps::UserReaderConfig text_reader_config(const TextEndpoint& endpoint);

}  // namespace kelvane::interop
