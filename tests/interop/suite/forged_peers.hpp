#pragma once

// Scripted participants that are nothing but the datagrams they forge (announcements,
// endpoint announcements, fragments), sent from one UDP socket, and a sink that counts
// what the runtime sends to the locators they announce. Every forged locator is on
// kForgedPort of an address of its own in 127/8, so one socket bound to that port hears
// everything sent to any of them.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "builtin_data/participant_data.hpp"
#include "rtps/wire_types.hpp"
#include "transport/udp_transport.hpp"

namespace kelvane::interop {

inline constexpr std::uint16_t kForgedPort = 6999;

struct ForgedParticipant {
  builtin_data::ParticipantBuiltinTopicData data;

  [[nodiscard]] const rtps::GuidPrefix& prefix() const { return data.guid.prefix; }
};

// Participant `index`: an infinite lease, `locators` metatraffic and default unicast
// locators of its own, endpoint discovery and liveliness endpoints.
[[nodiscard]] ForgedParticipant forge_participant(std::uint32_t index, std::size_t locators);

// Its SPDP announcement.
[[nodiscard]] std::vector<std::uint8_t> announcement_of(const ForgedParticipant& participant);
// A SEDP publication DATA (sequence number `sn` of its announcer) of a keyless writer
// `writer_key` on topic/type "Text", to `destination`.
[[nodiscard]] std::vector<std::uint8_t> publication_of(const ForgedParticipant& participant,
                                                       const rtps::GuidPrefix& destination,
                                                       std::uint32_t writer_key, const std::string& topic,
                                                       rtps::SequenceNumber sn);
// The entity id of that writer.
[[nodiscard]] rtps::EntityId forged_writer_id(std::uint32_t writer_key);
// Fragment `number` (of `fragment_size` bytes) of sample `sn` of the participant's writer
// `writer`, announcing `sample_size` bytes in all.
[[nodiscard]] std::vector<std::uint8_t> fragment_of(const ForgedParticipant& participant,
                                                    const rtps::EntityId& writer, rtps::SequenceNumber sn,
                                                    rtps::FragmentNumber number, std::uint32_t sample_size,
                                                    std::uint16_t fragment_size);

// What the runtime announces about itself, heard on the SPDP group of `domain`.
[[nodiscard]] builtin_data::ParticipantBuiltinTopicData listen_for_announcement(std::uint32_t domain,
                                                                                const rtps::GuidPrefix& of);

class ForgedSender {
 public:
  ForgedSender();
  void send(const rtps::Locator& to, std::span<const std::uint8_t> datagram) const;
  // The SPDP group and port of `domain`.
  void send_to_group(std::uint32_t domain, std::span<const std::uint8_t> datagram) const;

 private:
  transport::UdpTransport socket_;
};

// Counts the datagrams that arrive on kForgedPort, on a thread of its own.
class ForgedSink {
 public:
  ForgedSink();
  ~ForgedSink();
  ForgedSink(const ForgedSink&) = delete;
  ForgedSink& operator=(const ForgedSink&) = delete;

  [[nodiscard]] std::uint64_t received() const { return received_; }

 private:
  transport::UdpTransport socket_;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> received_{0};
  std::thread thread_;
};

// CPU time the runtime's threads (named "kvln-…") have used so far.
[[nodiscard]] std::chrono::nanoseconds runtime_cpu_time();
// Resident memory of this process.
[[nodiscard]] std::size_t resident_bytes();

}  // namespace kelvane::interop
