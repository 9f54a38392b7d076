#pragma once

// Public face of the DDS participant. CONTRACT shared by the runtime, the interop tests
// and the bridge: keep the declarations below stable; private members and further
// internal headers are the runtime's own.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "builtin_data/qos.hpp"
#include "common/mpsc.hpp"
#include "common/shared_bytes.hpp"
#include "dcps/dds_error.hpp"
#include "rtps/wire_types.hpp"
#include "xtypes/type_identifier.hpp"

namespace kelvane::dcps {

struct RuntimeConfig {
  std::vector<std::uint8_t> user_data;
  std::vector<std::int16_t> data_representations{0, 2};
  std::optional<std::vector<unsigned>> recv_thread_cpus;
  std::optional<std::vector<unsigned>> tick_thread_cpus;
  std::optional<std::int32_t> recv_thread_priority;
  std::optional<std::int32_t> tick_thread_priority;
  std::chrono::nanoseconds tick_period = std::chrono::milliseconds(5);
  std::chrono::nanoseconds spdp_period = std::chrono::seconds(5);
  std::chrono::nanoseconds wlp_period{0};  // 0: lease_duration / 3
  std::chrono::nanoseconds lease_duration = std::chrono::seconds(100);
  std::array<std::uint8_t, 4> spdp_multicast_group{239, 255, 0, 1};
  std::array<std::uint8_t, 4> multicast_interface{0, 0, 0, 0};
  bool security_enabled = false;
  bool negotiate_all_representations = true;
};

struct UserEndpointConfig {
  std::string topic_name;
  std::string type_name;
  std::vector<std::string> partitions;
  std::vector<std::uint8_t> user_data, topic_data, group_data;
  std::optional<std::vector<std::int16_t>> data_representations;
  xtypes::TypeIdentifier type_identifier;  // TK_NONE: none
  bool reliable = true;
  builtin_data::DurabilityKind durability = builtin_data::DurabilityKind::Volatile;
  builtin_data::Duration deadline = builtin_data::DURATION_INFINITE;
  builtin_data::LivelinessKind liveliness_kind = builtin_data::LivelinessKind::Automatic;
  builtin_data::Duration liveliness_lease = builtin_data::DURATION_INFINITE;
  builtin_data::OwnershipKind ownership = builtin_data::OwnershipKind::Shared;
};

struct UserWriterConfig : UserEndpointConfig {
  std::int32_t ownership_strength = 0;
  builtin_data::Duration lifespan = builtin_data::DURATION_INFINITE;
  // History kept for late-joining transient-local readers and repairs.
  std::uint32_t history_depth = 32;
};

struct UserReaderConfig : UserEndpointConfig {};

// An alive sample: the payload after its 4-byte encapsulation header (padding the
// header announces already trimmed), shared with the received datagram.
struct AliveSample {
  SharedBytes data;
  rtps::Guid writer;
  std::int32_t strength = 0;
};

// A disposal or unregistration: kind 2 disposed, 3 unregistered, 4 both.
struct LifecycleSample {
  std::uint8_t kind = 0;
  std::array<std::uint8_t, 16> key_hash{};
};

using UserSample = std::variant<AliveSample, LifecycleSample>;

// Offered/requested incompatible-QoS status of one local endpoint.
struct IncompatibleQosStatus {
  std::int32_t total = 0;
  std::uint32_t last_policy_id = 0;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> policy_counts;
};

class DcpsRuntime : public std::enable_shared_from_this<DcpsRuntime> {
 public:
  [[nodiscard]] static std::expected<std::shared_ptr<DcpsRuntime>, DdsError> start(std::uint32_t domain_id,
                                                                                  rtps::GuidPrefix guid_prefix,
                                                                                  RuntimeConfig config);
  // Stops and joins the four threads; idempotent. The destructor calls it too.
  void shutdown();
  ~DcpsRuntime();

  [[nodiscard]] std::expected<rtps::EntityId, DdsError> register_user_writer(UserWriterConfig config);
  [[nodiscard]] std::expected<std::pair<rtps::EntityId, Mpsc<UserSample>::Receiver>, DdsError> register_user_reader(
      UserReaderConfig config);
  // Never waits for acknowledgements.
  [[nodiscard]] std::expected<void, DdsError> write_user_sample(const rtps::EntityId& writer,
                                                                std::span<const std::uint8_t> payload);

  // Introspection for tests, the bridge's catalog and benchmarks.
  [[nodiscard]] const rtps::GuidPrefix& guid_prefix() const;
  [[nodiscard]] std::uint32_t domain_id() const;
  [[nodiscard]] std::size_t known_participants() const;
  [[nodiscard]] std::size_t matched_remote_readers(const rtps::EntityId& writer) const;
  [[nodiscard]] std::size_t matched_remote_writers(const rtps::EntityId& reader) const;
  [[nodiscard]] IncompatibleQosStatus incompatible_qos(const rtps::EntityId& endpoint) const;
  // Whether every matched remote reader acknowledged everything the writer wrote.
  [[nodiscard]] bool all_acknowledged(const rtps::EntityId& writer) const;
  // Waits until the endpoint has at least `count` matched remote endpoints.
  [[nodiscard]] bool wait_for_matches(const rtps::EntityId& endpoint, std::size_t count,
                                      std::chrono::milliseconds timeout) const;
  // Waits until all_acknowledged(writer).
  [[nodiscard]] bool wait_for_acknowledgements(const rtps::EntityId& writer, std::chrono::milliseconds timeout) const;

  // private members: the runtime's own
};

}  // namespace kelvane::dcps
