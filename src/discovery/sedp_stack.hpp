#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "builtin_data/endpoint_data.hpp"
#include "builtin_data/participant_data.hpp"
#include "discovery/endpoints_cache.hpp"
#include "reliability/reliable_reader.hpp"
#include "reliability/reliable_writer.hpp"
#include "rtps/datagram.hpp"
#include "rtps/message_builder.hpp"
#include "rtps/wire_format_error.hpp"
#include "rtps/wire_types.hpp"

namespace kelvane::discovery {

// Settings of the four builtin endpoints.
inline constexpr std::chrono::nanoseconds kSedpHeartbeatPeriod = std::chrono::milliseconds(100);
inline constexpr std::size_t kSedpHistoryDepth = 256;
inline constexpr std::size_t kSedpMaxSamplesPerWriter = 256;
inline constexpr std::uint64_t kSedpMaxPendingSns = 64;
// Endpoint announcements are small: a larger one is refused before it takes memory.
inline constexpr std::uint64_t kSedpMaxSampleSize = 64 * 1024;
inline constexpr std::uint16_t kSedpMaxFragmentSize = 65535;

// What one call changed in the view of remote endpoints: only records that are new or
// differ from the cached ones, so the caller re-matches just those.
struct SedpEvents {
  std::vector<builtin_data::PublicationBuiltinTopicData> publications;
  std::vector<builtin_data::SubscriptionBuiltinTopicData> subscriptions;
  std::vector<rtps::Guid> removed_publications;  // disposed, unregistered or evicted
  std::vector<rtps::Guid> removed_subscriptions;
  // Participants whose traffic to our endpoint discovery came in this call: they take
  // part, they are not just an announcement.
  std::vector<rtps::GuidPrefix> heard_from;

  [[nodiscard]] bool empty() const {
    return publications.empty() && subscriptions.empty() && removed_publications.empty() &&
           removed_subscriptions.empty();
  }
};

// Endpoint discovery: reliable publications and subscriptions writers (our
// announcements) and readers (the remote ones) with one proxy per remote participant, and
// the cache of remote endpoints. Accepts announcements only from participants it was
// told about, each about the participant's own endpoints. No I/O, no clock.
class SedpStack {
 public:
  // Fragmented announcements are reassembled in `reassembly`, the process's shared pool.
  // domain_id labels the cache's metrics.
  SedpStack(rtps::GuidPrefix self, rtps::VendorId vendor_id,
            std::shared_ptr<reliability::ReassemblyPool> reassembly = nullptr, std::uint32_t domain_id = 0);

  // New or refreshed participant: proxies per its builtin endpoint set, addressed to its
  // metatraffic unicast locators (else its default unicast ones). A refresh keeps their
  // state and updates the locators.
  void on_participant_discovered(const builtin_data::ParticipantBuiltinTopicData& participant);
  // Drops its proxies and cached endpoints; the removed GUIDs are returned.
  SedpEvents on_participant_removed(const rtps::GuidPrefix& participant);

  [[nodiscard]] std::expected<SedpEvents, rtps::WireFormatError> handle_datagram(
      const rtps::DecodedDatagram& datagram, std::chrono::nanoseconds now);
  // Repairs, heartbeats, acknowledgements.
  [[nodiscard]] std::expected<std::vector<rtps::OutboundDatagram>, rtps::WireFormatError> tick(
      std::chrono::nanoseconds now);

  // A new announcement of a local endpoint replaces its earlier one in the history.
  [[nodiscard]] std::expected<std::vector<rtps::OutboundDatagram>, rtps::WireFormatError>
  announce_publication(const builtin_data::PublicationBuiltinTopicData& publication,
                       std::optional<std::span<const std::uint8_t>> shm_locator = std::nullopt);
  [[nodiscard]] std::expected<std::vector<rtps::OutboundDatagram>, rtps::WireFormatError>
  announce_subscription(const builtin_data::SubscriptionBuiltinTopicData& subscription);

  [[nodiscard]] const DiscoveredEndpointsCache& cache() const { return cache_; }

 private:
  struct RemoteParticipant {
    rtps::VendorId vendor_id;
    std::uint32_t builtin_endpoint_set = 0;
    std::vector<rtps::Locator> locators;
  };
  // One builtin writer with the latest sequence number of each local endpoint in it.
  struct Announcer {
    reliability::ReliableWriter writer;
    std::map<rtps::Guid, rtps::SequenceNumber> announced;
  };

  void wire_proxies(const rtps::GuidPrefix& prefix, const RemoteParticipant& now_known,
                    const RemoteParticipant* before);
  [[nodiscard]] std::expected<std::vector<rtps::OutboundDatagram>, rtps::WireFormatError> announce(
      Announcer& announcer, const rtps::Guid& endpoint, std::span<const std::uint8_t> payload);

  rtps::GuidPrefix self_;
  Announcer publications_;
  Announcer subscriptions_;
  reliability::ReliableReader publications_reader_;
  reliability::ReliableReader subscriptions_reader_;
  std::map<rtps::GuidPrefix, RemoteParticipant> participants_;
  DiscoveredEndpointsCache cache_;
};

}  // namespace kelvane::discovery
