#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "builtin_data/participant_data.hpp"
#include "discovery/type_lookup_client.hpp"
#include "reliability/reliable_reader.hpp"
#include "reliability/reliable_writer.hpp"
#include "rtps/datagram.hpp"
#include "rtps/wire_format_error.hpp"
#include "xtypes/declared_type.hpp"
#include "xtypes/type_information.hpp"
#include "xtypes/type_registry.hpp"

namespace kelvane::discovery {

// Settings of the type-lookup endpoints. A peer's requests and our replies to it are few
// and short-lived: what each peer can make us hold is a few messages.
inline constexpr std::chrono::nanoseconds kTypeLookupHeartbeatPeriod = std::chrono::milliseconds(100);
inline constexpr std::size_t kTypeLookupHistoryDepth = 4;
inline constexpr std::size_t kTypeLookupMaxSamplesPerWriter = 4;
inline constexpr std::uint64_t kTypeLookupMaxPendingSns = 4;
// Requests are small; replies carry type objects.
inline constexpr std::uint64_t kTypeLookupMaxRequestSize = 16 * 1024;
inline constexpr std::uint64_t kTypeLookupMaxReplySize = 1024 * 1024;
inline constexpr std::uint16_t kTypeLookupMaxFragmentSize = 65535;

// What matching learns of a writer's and a reader's types.
enum class TypeVerdict {
  Compatible,    // assignable, or a side without type information (names decide)
  Incompatible,  // not assignable
  Pending,       // types still being looked up: decide again when they arrive
};

// The type-lookup service of this participant and its client, over the four standard
// builtin endpoints: requests from peers are answered from the registry (our own types
// and those learnt), and types our matching needs are asked of the peer announcing them.
// Each peer gets its own request and reply writer, so that a request's reply goes to the
// requesting participant alone, at the locators it announced. No I/O, no clock.
class TypeLookupStack {
 public:
  // Fragmented requests and replies are reassembled in `reassembly`, the process's shared
  // pool; domain_id labels the requests counted.
  TypeLookupStack(rtps::GuidPrefix self, rtps::VendorId vendor_id,
                  std::shared_ptr<reliability::ReassemblyPool> reassembly = nullptr,
                  std::uint32_t domain_id = 0);

  // New or refreshed participant: proxies per the type-lookup bits of its builtin
  // endpoint set, at its metatraffic unicast locators (else its default unicast ones).
  void on_participant_discovered(const builtin_data::ParticipantBuiltinTopicData& participant);
  // Drops its proxies and its lookups. True when that changes what matching may decide.
  bool on_participant_removed(const rtps::GuidPrefix& participant);

  // Requests are answered (the replies leave with the next tick); replies file the types
  // asked for. True when types were added.
  bool handle_datagram(const rtps::DecodedDatagram& datagram, std::chrono::nanoseconds now);
  // Requests, replies, heartbeats, acknowledgements and repairs to send.
  [[nodiscard]] std::expected<std::vector<rtps::OutboundDatagram>, rtps::WireFormatError> tick(
      std::chrono::nanoseconds now);
  // Fails lookups without answer; true when any failed.
  bool expire_lookups(std::chrono::nanoseconds now);

  // Files a local endpoint's type; the type information to announce it with.
  [[nodiscard]] std::expected<xtypes::TypeInformation, xtypes::RegisterOutcome> add_local_type(
      const xtypes::DeclaredType& type);
  // Whether a writer's type is readable as a reader's. `remote` announced the side that
  // is not ours; what the check lacks is asked of it.
  [[nodiscard]] TypeVerdict check(const std::optional<xtypes::TypeInformation>& writer,
                                  const std::optional<xtypes::TypeInformation>& reader,
                                  const rtps::GuidPrefix& remote, std::chrono::nanoseconds now);

  [[nodiscard]] const xtypes::TypeRegistry& registry() const { return registry_; }
  [[nodiscard]] const TypeLookupClient& client() const { return client_; }

 private:
  struct Peer {
    std::uint32_t builtin_endpoint_set = 0;
    std::vector<rtps::Locator> locators;
    std::optional<reliability::ReliableWriter> request_writer;  // to its request reader
    std::optional<reliability::ReliableWriter> reply_writer;    // to its reply reader
  };

  void wire(const rtps::GuidPrefix& prefix, Peer& peer);
  void answer(const reliability::DeliveredSample& sample);
  bool take_reply(const reliability::DeliveredSample& sample, std::chrono::nanoseconds now);
  void send_requests();
  void write(reliability::ReliableWriter& writer, std::span<const std::uint8_t> payload);

  rtps::GuidPrefix self_;
  rtps::VendorId vendor_id_;
  std::uint32_t domain_id_;
  reliability::ReliableReader request_reader_;
  reliability::ReliableReader reply_reader_;
  std::map<rtps::GuidPrefix, Peer> peers_;
  xtypes::TypeRegistry registry_;
  TypeLookupClient client_;
  std::vector<rtps::OutboundDatagram> outbox_;
};

}  // namespace kelvane::discovery
