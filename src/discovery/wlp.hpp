#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <vector>

#include "builtin_data/participant_data.hpp"
#include "builtin_data/participant_message_data.hpp"
#include "reliability/reliable_reader.hpp"
#include "reliability/reliable_writer.hpp"
#include "rtps/datagram.hpp"
#include "rtps/message_builder.hpp"
#include "rtps/wire_format_error.hpp"
#include "rtps/wire_types.hpp"

namespace kelvane::discovery {

// Out-of-order pulses the reader holds per remote writer; the writers keep one each.
inline constexpr std::size_t kWlpMaxSamplesPerWriter = 8;
// Liveliness messages are tiny: a larger one is refused before it takes memory.
inline constexpr std::uint64_t kWlpMaxSampleSize = 4096;

// The latest liveliness message of a remote participant.
struct RemotePulse {
  std::chrono::nanoseconds last_seen{0};
  builtin_data::ParticipantMessageKind kind{};
};

// Writer liveliness: a reliable participant-message writer (000200C2) and reader
// (000200C7) with one proxy per remote participant announcing the matching endpoint.
// Sends an automatic liveliness pulse every period (the first at once) and records the
// pulses of others. Heartbeats ride only with a new pulse (or go to a newly matched
// reader): a reader that missed a pulse asks for it, and one that missed pulse and
// heartbeat takes the next pulse, which supersedes it. No I/O, no clock.
class WlpEndpoint {
 public:
  // Fragmented messages are reassembled in `reassembly`, the process's shared pool.
  WlpEndpoint(rtps::GuidPrefix self, rtps::VendorId vendor_id, std::chrono::nanoseconds period,
              std::shared_ptr<reliability::ReassemblyPool> reassembly = nullptr);

  // Builtin endpoint bits 10/11 decide the proxies; a refresh keeps their state and
  // updates the locators (the participant's metatraffic unicast locators).
  void on_participant_discovered(const builtin_data::ParticipantBuiltinTopicData& participant);
  void on_participant_removed(const rtps::GuidPrefix& participant);

  // Prefixes of participants that asserted liveliness in this datagram.
  [[nodiscard]] std::vector<rtps::GuidPrefix> handle_datagram(const rtps::DecodedDatagram& datagram,
                                                              std::chrono::nanoseconds now);
  // Periodic automatic assertion, heartbeats, acknowledgements, repairs.
  [[nodiscard]] std::expected<std::vector<rtps::OutboundDatagram>, rtps::WireFormatError> tick(
      std::chrono::nanoseconds now);

  // The latest pulse of each remote participant with a writer proxy.
  [[nodiscard]] const std::map<rtps::GuidPrefix, RemotePulse>& remote() const { return remote_; }

 private:
  struct Proxies {
    std::vector<rtps::Locator> locators;
    bool reader = false;  // we write to its participant-message reader
    bool writer = false;  // we read its participant-message writer
  };

  void record_pulse(const reliability::DeliveredSample& sample, std::chrono::nanoseconds now,
                    std::vector<rtps::GuidPrefix>& asserted);

  rtps::GuidPrefix self_;
  std::chrono::nanoseconds period_;
  std::chrono::nanoseconds next_pulse_{0};
  reliability::ReliableWriter writer_;
  reliability::ReliableReader reader_;
  std::map<rtps::GuidPrefix, Proxies> proxies_;
  std::map<rtps::GuidPrefix, RemotePulse> remote_;
};

}  // namespace kelvane::discovery
