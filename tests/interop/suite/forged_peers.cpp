/*
 * Hand-built RTPS traffic from participants that exist only as data. forge_participant makes
 * participant data with loopback locators; announcement_of, publication_of and fragment_of turn it
 * into SPDP announcements, SEDP publication data and single DATA_FRAG datagrams. ForgedSender
 * sends them to a locator or a domain's SPDP group. ForgedSink counts what the runtime sends to
 * the forged locators, and listen_for_announcement waits for the runtime's own announcement.
 * runtime_cpu_time and resident_bytes read /proc to measure the process under that load; failures
 * throw std::runtime_error.
 */
#include "interop/suite/forged_peers.hpp"

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <variant>

#include "builtin_data/endpoint_data.hpp"
#include "discovery/entity_ids.hpp"
#include "discovery/spdp.hpp"
#include "rtps/datagram.hpp"
#include "rtps/message_builder.hpp"
#include "rtps/submessage_ids.hpp"

namespace kelvane::interop {

namespace {

constexpr rtps::VendorId kForgedVendor{{0x01, 0x10}};
constexpr std::size_t kDatagramLimit = 65000;
// The SPDP multicast port of domain d is kSpdpPortBase + kDomainGain * d, e.g. 12400 for domain
// 20.
constexpr std::uint16_t kSpdpPortBase = 7400, kDomainGain = 250;

// Turns a failed transport call into an exception naming the step, so sockets can be opened inside
// constructor initializer lists.
template <typename Value>
Value or_throw(std::expected<Value, transport::OpenError> value, const char* what) {
  if (!value) throw std::runtime_error(std::string(what) + ": " + value.error().message());
  return std::move(*value);
}

// Each call yields a datagram with exactly one submessage sent from `from`; a record that does not
// fit under kDatagramLimit throws.
std::vector<std::uint8_t> one_submessage(const rtps::GuidPrefix& from,
                                         const std::optional<rtps::GuidPrefix>& to, std::uint8_t id,
                                         const auto& record) {
  rtps::MessageBuilder builder(from, kForgedVendor, kDatagramLimit, nullptr, to);
  if (!builder.append_record(id, record)) throw std::runtime_error("forged submessage does not fit");
  return std::move(builder).finish()->bytes;
}

}  // namespace

ForgedParticipant forge_participant(std::uint32_t index, std::size_t locators) {
  ForgedParticipant forged;
  auto& data = forged.data;
  data.vendor_id = kForgedVendor;
  rtps::GuidPrefix prefix{};
  // Bytes 4-7 hold index most significant byte first, so each index gives a distinct prefix; the
  // other eight bytes are the same for every forged participant.
  prefix.bytes = {0xF0,
                  0x46,
                  0x47,
                  0x44,
                  static_cast<std::uint8_t>(index >> 24),
                  static_cast<std::uint8_t>(index >> 16),
                  static_cast<std::uint8_t>(index >> 8),
                  static_cast<std::uint8_t>(index),
                  1,
                  2,
                  3,
                  4};
  data.guid = rtps::Guid{prefix, rtps::ENTITYID_PARTICIPANT};
  // An infinite lease keeps the runtime from dropping the forged participant when no further
  // announcements come.
  data.lease_duration = builtin_data::DURATION_INFINITE;
  data.builtin_endpoint_set =
      discovery::BUILTIN_ENDPOINT_PARTICIPANT_ANNOUNCER | discovery::BUILTIN_ENDPOINT_PARTICIPANT_DETECTOR |
      discovery::BUILTIN_ENDPOINT_PUBLICATIONS_ANNOUNCER | discovery::BUILTIN_ENDPOINT_PUBLICATIONS_DETECTOR |
      discovery::BUILTIN_ENDPOINT_SUBSCRIPTIONS_ANNOUNCER |
      discovery::BUILTIN_ENDPOINT_SUBSCRIPTIONS_DETECTOR |
      discovery::BUILTIN_ENDPOINT_PARTICIPANT_MESSAGE_WRITER |
      discovery::BUILTIN_ENDPOINT_PARTICIPANT_MESSAGE_READER;
  // Example: index 300, k 0 gives 127.2.44.1. All use kForgedPort, where ForgedSink listens on
  // every local address.
  for (std::size_t k = 0; k < locators; ++k) {
    // 127.(1 + index / 256).(index % 256).(1 + k): an address of its own for every locator.
    const auto locator =
        rtps::Locator::udpv4({127, static_cast<std::uint8_t>(1 + index / 256),
                              static_cast<std::uint8_t>(index % 256), static_cast<std::uint8_t>(1 + k)},
                             kForgedPort);
    data.metatraffic_unicast_locators.push_back(locator);
    // Discovery and user traffic share each locator.
    data.default_unicast_locators.push_back(locator);
  }
  return forged;
}

std::vector<std::uint8_t> announcement_of(const ForgedParticipant& participant) {
  auto datagram = discovery::SpdpBeacon(participant.data, kForgedVendor).serialize();
  if (!datagram) throw std::runtime_error("forged announcement does not encode");
  return *datagram;
}

rtps::EntityId forged_writer_id(std::uint32_t writer_key) {
  // The low 24 bits of writer_key become the three key bytes, most significant first: 0x010203
  // gives 01 02 03, and the top byte is dropped.
  return rtps::make_entity_id(static_cast<std::uint8_t>(writer_key >> 16),
                              static_cast<std::uint8_t>(writer_key >> 8),
                              static_cast<std::uint8_t>(writer_key), rtps::EntityKind::UserWriterNoKey);
}

std::vector<std::uint8_t> publication_of(const ForgedParticipant& participant,
                                         const rtps::GuidPrefix& destination, std::uint32_t writer_key,
                                         const std::string& topic, rtps::SequenceNumber sn) {
  builtin_data::PublicationBuiltinTopicData publication;
  publication.participant_guid = participant.data.guid;
  publication.endpoint_guid = rtps::Guid{participant.prefix(), forged_writer_id(writer_key)};
  publication.topic_name = topic;
  publication.type_name = "Text";
  publication.reliability.kind = builtin_data::ReliabilityKind::Reliable;
  auto payload = publication.to_pl_cdr_le();
  if (!payload) throw std::runtime_error("forged publication does not encode");
  rtps::DataSubmessage data;
  // The built-in SEDP publication endpoints, so the runtime takes the payload as discovery data
  // about a reliable Text writer; sn is whatever the caller passes.
  data.reader_id = discovery::ENTITYID_SEDP_PUBLICATIONS_READER;
  data.writer_id = discovery::ENTITYID_SEDP_PUBLICATIONS_WRITER;
  data.writer_sn = sn;
  data.serialized_payload = SharedBytes::copy_of(*payload);
  return one_submessage(participant.prefix(), destination, rtps::SUBMESSAGE_DATA, data);
}

std::vector<std::uint8_t> fragment_of(const ForgedParticipant& participant, const rtps::EntityId& writer,
                                      rtps::SequenceNumber sn, rtps::FragmentNumber number,
                                      std::uint32_t sample_size, std::uint16_t fragment_size) {
  // Every byte is 0x5A except the first four, an encapsulation header for little-endian CDR with
  // zero options, written whatever the fragment number. fragment_size must be at least 4.
  std::vector<std::uint8_t> bytes(fragment_size, 0x5A);
  bytes[0] = 0x00;
  bytes[1] = 0x01;  // CDR_LE
  bytes[2] = bytes[3] = 0x00;
  rtps::DataFragSubmessage frag;
  // ENTITYID_UNKNOWN and no destination prefix: the fragment is addressed to any reader of this
  // writer on the receiving participant.
  frag.reader_id = rtps::ENTITYID_UNKNOWN;
  frag.writer_id = writer;
  frag.writer_sn = sn;
  frag.fragment_starting_num = number;
  // One fragment per datagram, while sample_size announces the size of the whole sample it belongs
  // to.
  frag.fragments_in_submessage = 1;
  frag.fragment_size = fragment_size;
  frag.sample_size = sample_size;
  frag.fragment_data = SharedBytes::copy_of(bytes);
  return one_submessage(participant.prefix(), std::nullopt, rtps::SUBMESSAGE_DATA_FRAG, frag);
}

builtin_data::ParticipantBuiltinTopicData listen_for_announcement(std::uint32_t domain,
                                                                  const rtps::GuidPrefix& of) {
  const auto port = static_cast<std::uint16_t>(kSpdpPortBase + kDomainGain * domain);
  // The one-second receive time-out makes recv return regularly, so the 30 s deadline is checked
  // even when nothing arrives.
  auto socket =
      or_throw(transport::UdpTransport::with_timeout(
                   or_throw(transport::UdpTransport::bind_multicast_v4({239, 255, 0, 1}, port, {0, 0, 0, 0}),
                            "SPDP group"),
                   std::chrono::seconds(1)),
               "receive time-out");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    auto received = socket.recv();
    // Time-outs, undecodable datagrams and other SPDP messages are skipped; only an announcement
    // whose prefix equals `of` ends the wait.
    if (!received) continue;
    auto decoded = rtps::decode_datagram(received->data);
    if (!decoded) continue;
    auto message = discovery::parse_spdp(*decoded, rtps::GuidPrefix{});
    if (!message) continue;
    if (const auto* announcement = std::get_if<discovery::SpdpAnnouncement>(&*message);
        announcement != nullptr && announcement->data.guid.prefix == of) {
      return announcement->data;
    }
  }
  throw std::runtime_error("the runtime's announcement never came");
}

ForgedSender::ForgedSender()
    : socket_(or_throw(
          transport::UdpTransport::with_multicast_sending(
              or_throw(transport::UdpTransport::bind_v4({127, 0, 0, 1}, 0), "forged sender"), {127, 0, 0, 1}),
          "multicast sending")) {}

void ForgedSender::send(const rtps::Locator& to, std::span<const std::uint8_t> datagram) const {
  if (!socket_.send(to, datagram)) throw std::runtime_error("forged datagram not sent");
}

void ForgedSender::send_to_group(std::uint32_t domain, std::span<const std::uint8_t> datagram) const {
  send(rtps::Locator::udpv4({239, 255, 0, 1}, kSpdpPortBase + kDomainGain * domain), datagram);
}

// Bound on all addresses at kForgedPort to catch what the runtime sends to any forged locator; the
// 100 ms time-out lets the thread notice stop_.
ForgedSink::ForgedSink()
    : socket_(
          or_throw(transport::UdpTransport::with_timeout(
                       or_throw(transport::UdpTransport::bind_v4({0, 0, 0, 0}, kForgedPort), "forged sink"),
                       std::chrono::milliseconds(100)),
                   "receive time-out")),
      thread_([this] {
        while (!stop_) {
          // Only counts datagrams; their contents are discarded.
          if (socket_.recv()) ++received_;
        }
      }) {}

ForgedSink::~ForgedSink() {
  // join returns within about one receive time-out after stop_ is set.
  stop_ = true;
  thread_.join();
}

// Sums user and system time of this process's threads whose name starts with kvln-; threads that
// have already exited are not counted.
std::chrono::nanoseconds runtime_cpu_time() {
  const long ticks_per_second = sysconf(_SC_CLK_TCK);
  std::uint64_t ticks = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name.rfind("kvln-", 0) != 0) continue;
    // The stat line holds the thread name in parentheses, and the name may itself contain spaces
    // or parentheses, hence the split after the last ')'; + 2 skips it and the following space.
    std::ifstream stat(task.path() / "stat");
    std::string line;
    std::getline(stat, line);
    // Fields after the name in parentheses; utime and stime are the 12th and 13th of those.
    std::istringstream fields(line.substr(line.rfind(')') + 2));
    std::string field;
    for (int i = 1; i <= 13 && fields >> field; ++i) {
      if (i >= 12) ticks += std::stoull(field);
    }
  }
  // Example: 250 ticks at 100 ticks per second are 2.5 s, or 2,500,000,000 ns.
  return std::chrono::nanoseconds(
      static_cast<std::int64_t>(ticks * 1'000'000'000ULL / static_cast<std::uint64_t>(ticks_per_second)));
}

// statm's second field is the resident page count; e.g. 5000 pages of 4096 bytes are 20,480,000
// bytes.
std::size_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t total = 0, resident = 0;
  statm >> total >> resident;
  return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

}  // namespace kelvane::interop
