#pragma once

// One DDS domain participant: its sockets, discovery and liveliness state, the local user
// writers and readers, and four threads (three receive loops and the tick loop).

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "builtin_data/qos.hpp"
#include "common/mpsc.hpp"
#include "common/shared_bytes.hpp"
#include "common/token_bucket.hpp"
#include "dcps/dds_error.hpp"
#include "discovery/participants_cache.hpp"
#include "discovery/sedp_stack.hpp"
#include "discovery/spdp.hpp"
#include "discovery/type_lookup_stack.hpp"
#include "discovery/wlp.hpp"
#include "observability/event.hpp"
#include "reliability/reassembly_pool.hpp"
#include "rtps/datagram.hpp"
#include "rtps/message_builder.hpp"
#include "rtps/wire_types.hpp"
#include "transport/udp_transport.hpp"
#include "xtypes/declared_type.hpp"

namespace kelvane::dcps {

// Immediate SPDP answers to participants that have not completed discovery with us, per
// second and in one burst: a flood of forged announcements cannot turn us into a
// reflector.
inline constexpr double kSpdpRepliesPerSecond = 50;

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
  // What samples in reassembly may hold, in all and per remote participant.
  reliability::ReassemblyLimits reassembly;
  // Receives the runtime's events (participants, endpoints, matches).
  std::shared_ptr<observability::Sink> sink = std::make_shared<observability::NullSink>();
  bool security_enabled = false;
  bool negotiate_all_representations = true;
};

struct UserEndpointConfig {
  std::string topic_name;
  std::string type_name;
  std::vector<std::string> partitions;
  std::vector<std::uint8_t> user_data, topic_data, group_data;
  std::optional<std::vector<std::int16_t>> data_representations;
  // Announced as the endpoint's type information; without it the endpoint is matched by
  // topic and type names alone.
  std::optional<xtypes::DeclaredType> type;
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

// Takes a reader's samples, several at a time and in delivery order, on the thread that
// delivers them: a receive thread of the runtime, or the writing thread for samples of
// this participant's own writers. It must not block; it may move the samples out.
using SampleSink = std::function<void(std::span<UserSample>)>;

// Offered/requested incompatible-QoS status of one local endpoint.
struct IncompatibleQosStatus {
  std::int32_t total = 0;
  std::uint32_t last_policy_id = 0;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> policy_counts;
};

// How a written sample leaves: at once, or deferred into the writer's open datagrams,
// which several samples share and which go out when full, with flush_user_writer, the
// next immediate write or the tick thread's next pass.
enum class Send { Now, Deferred };

struct UserWriterSlot;
struct UserReaderSlot;
class Deliveries;
using WriterSlots = std::vector<std::pair<rtps::EntityId, std::shared_ptr<UserWriterSlot>>>;
using ReaderSlots = std::vector<std::pair<rtps::EntityId, std::shared_ptr<UserReaderSlot>>>;

class DcpsRuntime : public std::enable_shared_from_this<DcpsRuntime> {
 public:
  [[nodiscard]] static std::expected<std::shared_ptr<DcpsRuntime>, DdsError> start(
      std::uint32_t domain_id, rtps::GuidPrefix guid_prefix, RuntimeConfig config);
  // Stops and joins the four threads; idempotent. The destructor calls it too.
  void shutdown();
  ~DcpsRuntime();

  [[nodiscard]] std::expected<rtps::EntityId, DdsError> register_user_writer(UserWriterConfig config);
  [[nodiscard]] std::expected<std::pair<rtps::EntityId, Mpsc<UserSample>::Receiver>, DdsError>
  register_user_reader(UserReaderConfig config);
  // The same reader without a channel: samples go straight to `sink`, which spares the
  // application a thread hand-off per batch.
  [[nodiscard]] std::expected<rtps::EntityId, DdsError> register_user_reader(UserReaderConfig config,
                                                                             SampleSink sink);
  // Never waits for acknowledgements.
  [[nodiscard]] std::expected<void, DdsError> write_user_sample(const rtps::EntityId& writer,
                                                                std::span<const std::uint8_t> payload);
  [[nodiscard]] std::expected<void, DdsError> write_user_sample(const rtps::EntityId& writer,
                                                                std::span<const std::uint8_t> payload,
                                                                Send send);
  // Sends what deferred writes left open.
  [[nodiscard]] std::expected<void, DdsError> flush_user_writer(const rtps::EntityId& writer);
  // For a writer that refused a sample as full: calls `wake` once, when an acknowledgement
  // has made room (on the receive thread), or at once if there is room already. Room that
  // comes another way (a reader leaving) wakes no one: waiters also retry on their own.
  [[nodiscard]] std::expected<void, DdsError> when_writable(const rtps::EntityId& writer,
                                                            std::function<void()> wake);

  // Introspection for tests, the bridge's catalog and benchmarks.
  [[nodiscard]] const rtps::GuidPrefix& guid_prefix() const;
  [[nodiscard]] std::uint32_t domain_id() const;
  [[nodiscard]] std::size_t known_participants() const;
  // Bytes held by samples in reassembly.
  [[nodiscard]] std::size_t reassembly_bytes() const;
  [[nodiscard]] std::size_t matched_remote_readers(const rtps::EntityId& writer) const;
  [[nodiscard]] std::size_t matched_remote_writers(const rtps::EntityId& reader) const;
  [[nodiscard]] IncompatibleQosStatus incompatible_qos(const rtps::EntityId& endpoint) const;
  // Whether every matched reliable reader has answered the writer and acknowledged
  // everything it wrote. Before its first answer a reader may not have settled where it
  // starts: some implementations take the first heartbeat they see as the start.
  [[nodiscard]] bool all_acknowledged(const rtps::EntityId& writer) const;
  // Waits until the endpoint has at least `count` matched remote endpoints.
  [[nodiscard]] bool wait_for_matches(const rtps::EntityId& endpoint, std::size_t count,
                                      std::chrono::milliseconds timeout) const;
  // The type object an identifier names, as this participant knows it: the types of its
  // own endpoints and those learnt by type lookup.
  [[nodiscard]] std::optional<xtypes::TypeObject> known_type(const xtypes::TypeIdentifier& id) const;
  // One datagram of user traffic as the user receive thread hands it on; tests and
  // benchmarks call it to drive the receive path without a socket.
  void handle_user_datagram(const SharedBytes& bytes, std::chrono::nanoseconds now);
  // Waits until all_acknowledged(writer).
  [[nodiscard]] bool wait_for_acknowledgements(const rtps::EntityId& writer,
                                               std::chrono::milliseconds timeout) const;

 private:
  struct Sockets {
    transport::UdpTransport spdp_multicast;
    transport::UdpTransport metatraffic_unicast;
    transport::UdpTransport user_unicast;
    transport::UdpTransport spdp_multicast_tx;
  };
  // Wakes every waiter whenever the guarded condition may have changed.
  struct Signal {
    std::mutex mutex;
    std::condition_variable changed;
    void notify();
  };

  DcpsRuntime(std::uint32_t domain_id, rtps::GuidPrefix guid_prefix, RuntimeConfig config, Sockets sockets,
              builtin_data::ParticipantBuiltinTopicData participant);

  // Thread bodies (receive_loops.cpp, tick_loop.cpp).
  void spdp_multicast_loop();
  void metatraffic_loop();
  void user_loop();
  void tick_loop();
  void tick_once(std::chrono::steady_clock::time_point& next_announcement);

  // Discovery traffic (discovery_traffic.cpp).
  // `source`: where the datagram came from.
  void handle_metatraffic(const SharedBytes& bytes, const rtps::Locator& source,
                          std::chrono::nanoseconds now);
  void handle_spdp(const rtps::DecodedDatagram& datagram, const rtps::Locator& source,
                   std::chrono::nanoseconds now);
  // Wires endpoint discovery to the participant, and liveliness once it `completed`
  // endpoint discovery with us.
  void participant_discovered(const builtin_data::ParticipantBuiltinTopicData& participant, bool completed);
  void participant_removed(const rtps::GuidPrefix& participant);
  void apply_sedp_events(const discovery::SedpEvents& events);
  void announce_to(const std::vector<rtps::Locator>& destinations);
  // Our announcement at once to a participant that has not spoken to our endpoint
  // discovery yet (it may have missed the last one), within kSpdpReplies.
  void reply_to(const std::vector<rtps::Locator>& destinations, std::chrono::nanoseconds now);
  void announce_periodically();
  // The SPDP group and the metatraffic unicast locators of every participant that
  // completed discovery: others hear us on the group, or are answered when they announce.
  [[nodiscard]] std::vector<rtps::Locator> announcement_destinations() const;
  // Our disposal to the group and every known participant, so that peers drop us at once.
  void say_goodbye();
  void send_metatraffic(const std::vector<rtps::OutboundDatagram>& datagrams) const;

  // Type lookup (type_lookup_traffic.cpp).
  void handle_type_lookup(const rtps::DecodedDatagram& datagram, std::chrono::nanoseconds now);
  void type_lookup_participant_discovered(const builtin_data::ParticipantBuiltinTopicData& participant);
  void type_lookup_participant_removed(const rtps::GuidPrefix& participant);
  void tick_type_lookup(std::chrono::nanoseconds now);
  // An endpoint's declared type as announced: its type information (none without a type)
  // and whether it has keys (the entity kind says so).
  struct AnnouncedType {
    std::optional<std::vector<std::uint8_t>> information;
    bool keyed = false;
  };
  [[nodiscard]] std::expected<AnnouncedType, DdsError> announced_type(const UserEndpointConfig& config);
  // Whether the writer's announced type is readable as the reader's; `remote` announced
  // the side that is not ours (our own prefix when both are).
  [[nodiscard]] discovery::TypeVerdict check_types(const builtin_data::EndpointBuiltinTopicData& writer,
                                                   const builtin_data::EndpointBuiltinTopicData& reader,
                                                   const rtps::GuidPrefix& remote);
  // Matches every local endpoint against the cache again, once types arrived or failed.
  void rematch_all();

  // Matching (matching.cpp).
  void match_local_writer_against_cache(const rtps::EntityId& writer);
  void match_local_reader_against_cache(const rtps::EntityId& reader);
  void match_writer(UserWriterSlot& slot,
                    std::span<const builtin_data::SubscriptionBuiltinTopicData> remotes);
  void match_reader(UserReaderSlot& slot, std::span<const builtin_data::PublicationBuiltinTopicData> remotes);
  // Local delivery (local_delivery.cpp): pairs a new endpoint with the compatible local
  // endpoints of the other kind.
  void match_local_writer_locally(const std::shared_ptr<UserWriterSlot>& writer);
  [[nodiscard]] bool matches_locally(const builtin_data::PublicationBuiltinTopicData& writer,
                                     const builtin_data::SubscriptionBuiltinTopicData& reader);
  void match_local_reader_locally(const std::shared_ptr<UserReaderSlot>& reader);
  [[nodiscard]] std::vector<rtps::Locator> remote_locators(
      const builtin_data::EndpointBuiltinTopicData& remote) const;

  // User traffic (user_traffic.cpp): samples for readers are added to `deliveries`, the
  // acknowledgements our readers owe to `owed`, both for the caller to hand on.
  void handle_user_datagram(const SharedBytes& bytes, std::chrono::nanoseconds now, Deliveries& deliveries,
                            std::vector<rtps::OutboundDatagram>& owed);
  // A writer's datagrams are sent under its lock, so they leave in the order they were
  // made: two threads (a write and the tick's flush) sending them could swap them, and a
  // reader that takes the first heartbeat it sees as its starting point would skip the
  // samples of the overtaken datagram.
  void send_user(const std::vector<rtps::OutboundDatagram>& datagrams) const;

  [[nodiscard]] std::shared_ptr<UserWriterSlot> writer_slot(const rtps::EntityId& writer) const;
  [[nodiscard]] std::shared_ptr<UserReaderSlot> reader_slot(const rtps::EntityId& reader) const;
  [[nodiscard]] WriterSlots writer_slots_snapshot() const;
  [[nodiscard]] ReaderSlots reader_slots_snapshot() const;
  [[nodiscard]] rtps::EntityId next_entity_id(rtps::EntityKind kind);
  // Runtime time: elapsed since start, never negative.
  [[nodiscard]] std::chrono::nanoseconds now() const;

  const RuntimeConfig config_;
  const std::chrono::steady_clock::time_point start_instant_;
  const rtps::GuidPrefix guid_prefix_;
  const std::uint32_t domain_id_;
  const rtps::Locator spdp_destination_;
  const Sockets sockets_;
  // Every sample in reassembly, of every reader, within config_.reassembly.
  const std::shared_ptr<reliability::ReassemblyPool> reassembly_;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint32_t> next_entity_key_{1};

  mutable std::mutex participants_mutex_;
  discovery::DiscoveredParticipantsCache participants_;  // guarded by participants_mutex_
  mutable std::mutex sedp_mutex_;
  discovery::SedpStack sedp_;  // guarded by sedp_mutex_
  mutable std::mutex wlp_mutex_;
  discovery::WlpEndpoint wlp_;  // guarded by wlp_mutex_
  mutable std::mutex type_lookup_mutex_;
  discovery::TypeLookupStack type_lookup_;  // guarded by type_lookup_mutex_
  mutable std::mutex beacon_mutex_;
  discovery::SpdpBeacon beacon_;  // guarded by beacon_mutex_
  TokenBucket spdp_replies_;      // guarded by beacon_mutex_

  mutable std::shared_mutex writers_mutex_;
  std::map<rtps::EntityId, std::shared_ptr<UserWriterSlot>> user_writers_;  // guarded by writers_mutex_
  mutable std::shared_mutex readers_mutex_;
  std::map<rtps::EntityId, std::shared_ptr<UserReaderSlot>> user_readers_;  // guarded by readers_mutex_

  mutable Signal match_signal_;
  mutable Signal ack_signal_;

  std::mutex handles_mutex_;
  std::vector<std::thread> handles_;  // guarded by handles_mutex_, in start order
};

}  // namespace kelvane::dcps
