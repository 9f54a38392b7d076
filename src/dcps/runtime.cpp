/*
 * Starts and stops the DCPS runtime. start derives the SPDP port from the domain id, opens four
 * UDP sockets, builds the participant announcement, and launches three receive threads and a tick
 * thread on a shared DcpsRuntime. shutdown sets stop_, wakes and joins those threads, then says
 * goodbye; the destructor calls it. The remaining members query writer and reader slots under each
 * slot's mutex or block on the match and acknowledgement signals.
 */
#include "dcps/runtime.hpp"

#include <algorithm>
#include <exception>
#include <limits>
#include <string>
#include <string_view>
#include <system_error>

#include "common/log.hpp"
#include "common/thread_name.hpp"
#include "dcps/announce_locator.hpp"
#include "dcps/thread_tuning.hpp"
#include "dcps/user_slots.hpp"
#include "discovery/entity_ids.hpp"

namespace kelvane::dcps {

namespace {

using std::chrono::nanoseconds;

// The SPDP port is 7400 + 250 × domain id, so domain 1 gives 7650; domain 232 gives 65400, the
// last one at or under 65535.
constexpr std::uint64_t kPortBase = 7400;
constexpr std::uint64_t kDomainGain = 250;
constexpr std::uint64_t kMaxPort = 65535;
// Bounds how long a receive thread can sit in recv before it notices stop_.
constexpr auto kReceiveTimeout = std::chrono::seconds(1);
// RTPS durations carry seconds in an int32, so longer spans are clamped to this.
constexpr std::int64_t kMaxDurationSeconds = std::numeric_limits<std::int32_t>::max();
constexpr transport::Ipv4 kLoopback{127, 0, 0, 1};
// The builtin endpoints this participant serves: SPDP and SEDP announcers and detectors,
// the participant-message writer and reader, and the type-lookup service and client.
constexpr std::uint32_t kBuiltinEndpointSet =
    discovery::BUILTIN_ENDPOINT_PARTICIPANT_ANNOUNCER | discovery::BUILTIN_ENDPOINT_PARTICIPANT_DETECTOR |
    discovery::BUILTIN_ENDPOINT_PUBLICATIONS_ANNOUNCER | discovery::BUILTIN_ENDPOINT_PUBLICATIONS_DETECTOR |
    discovery::BUILTIN_ENDPOINT_SUBSCRIPTIONS_ANNOUNCER | discovery::BUILTIN_ENDPOINT_SUBSCRIPTIONS_DETECTOR |
    discovery::BUILTIN_ENDPOINT_PARTICIPANT_MESSAGE_WRITER |
    discovery::BUILTIN_ENDPOINT_PARTICIPANT_MESSAGE_READER |
    discovery::BUILTIN_ENDPOINT_TYPE_LOOKUP_REQUEST_WRITER |
    discovery::BUILTIN_ENDPOINT_TYPE_LOOKUP_REQUEST_READER |
    discovery::BUILTIN_ENDPOINT_TYPE_LOOKUP_REPLY_WRITER |
    discovery::BUILTIN_ENDPOINT_TYPE_LOOKUP_REPLY_READER;

DdsError transport_error(std::string_view label) {
  return DdsError{DdsError::Kind::TransportError, std::string(label)};
}

// Turns a bind result into a socket with kReceiveTimeout, reporting the failed step by its label.
template <typename T>
std::expected<transport::UdpTransport, DdsError> with_receive_timeout(T opened, std::string_view bind_label,
                                                                      std::string_view timeout_label) {
  if (!opened) return std::unexpected(transport_error(bind_label));
  auto timed = transport::UdpTransport::with_timeout(std::move(*opened), kReceiveTimeout);
  if (!timed) return std::unexpected(transport_error(timeout_label));
  return std::move(*timed);
}

// Splits the duration into whole seconds and a fraction in units of 2^-32 s. For 1.5 s, seconds is
// 1 and fraction is (500000000 << 32) / 1e9 = 2147483648. The remainder is under 1e9, so the shift
// fits in 64 bits; negative seconds clamp to 0.
builtin_data::Duration to_rtps_duration(nanoseconds duration) {
  const auto seconds = std::chrono::floor<std::chrono::seconds>(duration);
  const auto rest = duration - seconds;
  builtin_data::Duration out;
  out.seconds = static_cast<std::int32_t>(std::clamp<std::int64_t>(seconds.count(), 0, kMaxDurationSeconds));
  out.fraction =
      static_cast<std::uint32_t>((static_cast<std::uint64_t>(rest.count()) << 32) / 1'000'000'000ULL);
  return out;
}

}  // namespace

void DcpsRuntime::Signal::notify() {
  // Taking the mutex orders the change before a waiter's predicate check.
  { const std::lock_guard lock(mutex); }
  changed.notify_all();
}

std::expected<std::shared_ptr<DcpsRuntime>, DdsError> DcpsRuntime::start(std::uint32_t domain_id,
                                                                         rtps::GuidPrefix guid_prefix,
                                                                         RuntimeConfig config) {
  // The sum is computed in 64 bits, so a large domain id reaches the range check instead of
  // wrapping.
  const std::uint64_t spdp_port = kPortBase + kDomainGain * domain_id;
  if (spdp_port > kMaxPort) {
    return std::unexpected(
        DdsError{DdsError::Kind::BadParameter, "domain_id too large for SPDP port mapping"});
  }
  const auto port = static_cast<std::uint16_t>(spdp_port);
  const transport::Ipv4 any{0, 0, 0, 0};
  auto spdp_multicast =
      with_receive_timeout(transport::UdpTransport::bind_multicast_v4(config.spdp_multicast_group, port,
                                                                      config.multicast_interface),
                           "spdp multicast bind", "spdp multicast set_timeout");
  if (!spdp_multicast) return std::unexpected(spdp_multicast.error());
  // Port 0 lets the system choose; the chosen ports are read back through local() for the
  // announced locators.
  auto metatraffic = with_receive_timeout(transport::UdpTransport::bind_v4(any, 0), "spdp unicast bind",
                                          "spdp unicast set_timeout");
  if (!metatraffic) return std::unexpected(metatraffic.error());
  auto user = with_receive_timeout(transport::UdpTransport::bind_v4(any, 0), "user unicast bind",
                                   "user unicast set_timeout");
  if (!user) return std::unexpected(user.error());
  // Multicast announcements go out from their own socket rather than one of the three receive
  // sockets.
  auto multicast_bound = transport::UdpTransport::bind_v4(any, 0);
  if (!multicast_bound) return std::unexpected(transport_error("spdp mc-tx bind"));
  // Announcements leave through the configured interface, not by the default route.
  auto multicast_tx = transport::UdpTransport::with_multicast_sending(std::move(*multicast_bound),
                                                                      config.multicast_interface);
  if (!multicast_tx) return std::unexpected(transport_error("spdp mc-tx set_multicast_if"));

  builtin_data::ParticipantBuiltinTopicData participant;
  participant.protocol_version = rtps::PROTOCOLVERSION_2_5;
  participant.vendor_id = rtps::VENDORID_KELVANE;
  participant.guid = rtps::Guid{guid_prefix, rtps::ENTITYID_PARTICIPANT};
  participant.domain_id = domain_id;
  participant.default_unicast_locators = {announce_locator(user->local(), config.multicast_interface)};
  participant.metatraffic_unicast_locators = {
      announce_locator(metatraffic->local(), config.multicast_interface)};
  participant.metatraffic_multicast_locators = {rtps::Locator::udpv4(config.spdp_multicast_group, port)};
  // The lease announced to peers is the configured lease converted to RTPS seconds and fraction.
  participant.lease_duration = to_rtps_duration(config.lease_duration);
  participant.builtin_endpoint_set = kBuiltinEndpointSet;
  participant.user_data = config.user_data;

  Sockets sockets{std::move(*spdp_multicast), std::move(*metatraffic), std::move(*user),
                  std::move(*multicast_tx)};
  std::shared_ptr<DcpsRuntime> runtime(
      new DcpsRuntime(domain_id, guid_prefix, std::move(config), std::move(sockets), std::move(participant)));

  struct ThreadSpec {
    std::string_view name;
    std::string_view tuning;
    void (DcpsRuntime::*body)();
    bool receives;
  };
  const ThreadSpec specs[] = {
      {"kvln-recv-spdp-mc", "recv-spdp-mc", &DcpsRuntime::spdp_multicast_loop, true},
      {"kvln-recv-meta", "recv-meta", &DcpsRuntime::metatraffic_loop, true},
      {"kvln-recv-user", "recv-user", &DcpsRuntime::user_loop, true},
      {"kvln-tick", "tick", &DcpsRuntime::tick_loop, false},
  };
  // handles_ is filled under handles_mutex_, the same lock shutdown uses to take the handles.
  const std::lock_guard lock(runtime->handles_mutex_);
  for (const ThreadSpec& spec : specs) {
    // Threads capture a raw pointer; shutdown, which the destructor calls, joins them before the
    // object goes away.
    DcpsRuntime* self = runtime.get();
    try {
      runtime->handles_.emplace_back([self, spec] {
        set_current_thread_name(spec.name);
        const auto& cfg = self->config_;
        // Receive threads get the receive priority and CPU set, and the tick thread gets its own.
        apply_thread_tuning(spec.tuning, spec.receives ? cfg.recv_thread_priority : cfg.tick_thread_priority,
                            spec.receives ? cfg.recv_thread_cpus : cfg.tick_thread_cpus);
        // An exception ends only this thread, after a log line naming it.
        try {
          (self->*spec.body)();
        } catch (const std::exception& e) {
          log_line(std::string(spec.name) + " ended: " + e.what());
        }
      });
    } catch (const std::system_error&) {
      // The threads already running see the flag and are joined by the destructor.
      runtime->stop_ = true;
      return std::unexpected(
          DdsError{DdsError::Kind::PreconditionNotMet, "spawn " + std::string(spec.name) + " thread"});
    }
  }
  return runtime;
}

// When wlp_period is zero, the liveliness period falls back to a third of the lease, so a 30 s
// lease gives 10 s.
DcpsRuntime::DcpsRuntime(std::uint32_t domain_id, rtps::GuidPrefix guid_prefix, RuntimeConfig config,
                         Sockets sockets, builtin_data::ParticipantBuiltinTopicData participant)
    : config_(std::move(config)),
      start_instant_(std::chrono::steady_clock::now()),
      guid_prefix_(guid_prefix),
      domain_id_(domain_id),
      spdp_destination_(sockets.spdp_multicast.local()),
      sockets_(std::move(sockets)),
      reassembly_(std::make_shared<reliability::ReassemblyPool>(config_.reassembly)),
      participants_(domain_id),
      sedp_(guid_prefix, rtps::VENDORID_KELVANE, reassembly_, domain_id),
      wlp_(guid_prefix, rtps::VENDORID_KELVANE,
           config_.wlp_period.count() != 0 ? config_.wlp_period : config_.lease_duration / 3, reassembly_),
      type_lookup_(guid_prefix, rtps::VENDORID_KELVANE, reassembly_, domain_id),
      beacon_(std::move(participant), rtps::VENDORID_KELVANE),
      spdp_replies_(kSpdpRepliesPerSecond, kSpdpRepliesPerSecond) {}

DcpsRuntime::~DcpsRuntime() { shutdown(); }

// A second call finds handles_ empty and returns without sending wake-ups or a goodbye.
void DcpsRuntime::shutdown() {
  stop_ = true;
  std::vector<std::thread> threads;
  {
    const std::lock_guard lock(handles_mutex_);
    threads.swap(handles_);
  }
  if (threads.empty()) return;
  // Wake the unicast receive threads at once instead of after their time-out.
  const std::uint8_t wake[1] = {0};
  for (const auto* socket : {&sockets_.metatraffic_unicast, &sockets_.user_unicast}) {
    (void)sockets_.spdp_multicast_tx.send(rtps::Locator::udpv4(kLoopback, socket->local().port), wake);
  }
  for (auto& thread : threads) {
    if (thread.joinable()) thread.join();
  }
  // The goodbye is sent only after every thread has been joined.
  say_goodbye();
}

// Runtime time since start on the steady clock, never negative; the QoS timers and writers run on
// it.
std::chrono::nanoseconds DcpsRuntime::now() const {
  return std::max(std::chrono::steady_clock::now() - start_instant_, std::chrono::steady_clock::duration{0});
}

// The next counter value supplies three key bytes, high first: a counter of 258 gives 0, 1, 2.
// Bits above 24 do not reach the id.
rtps::EntityId DcpsRuntime::next_entity_id(rtps::EntityKind kind) {
  const std::uint32_t key = next_entity_key_.fetch_add(1);
  return rtps::make_entity_id(static_cast<std::uint8_t>(key >> 16), static_cast<std::uint8_t>(key >> 8),
                              static_cast<std::uint8_t>(key), kind);
}

const rtps::GuidPrefix& DcpsRuntime::guid_prefix() const { return guid_prefix_; }

std::uint32_t DcpsRuntime::domain_id() const { return domain_id_; }

std::size_t DcpsRuntime::known_participants() const {
  const std::lock_guard lock(participants_mutex_);
  return participants_.size();
}

std::size_t DcpsRuntime::reassembly_bytes() const { return reassembly_->bytes(); }

std::size_t DcpsRuntime::matched_remote_readers(const rtps::EntityId& writer) const {
  const auto slot = writer_slot(writer);
  if (!slot) return 0;
  const std::lock_guard lock(slot->mutex);
  return slot->state.writer.reader_proxies().size();
}

std::size_t DcpsRuntime::matched_remote_writers(const rtps::EntityId& reader) const {
  const auto slot = reader_slot(reader);
  if (!slot) return 0;
  const std::lock_guard lock(slot->mutex);
  return slot->state.reader.writer_proxies().size();
}

// The writer slots are tried first, then the readers; an unknown id gets a default status.
IncompatibleQosStatus DcpsRuntime::incompatible_qos(const rtps::EntityId& endpoint) const {
  if (const auto slot = writer_slot(endpoint)) {
    const std::lock_guard lock(slot->mutex);
    return slot->state.incompatible;
  }
  if (const auto slot = reader_slot(endpoint)) {
    const std::lock_guard lock(slot->mutex);
    return slot->state.incompatible;
  }
  return {};
}

// An unknown writer reports false, so waiting on it runs until the time-out.
bool DcpsRuntime::all_acknowledged(const rtps::EntityId& writer) const {
  const auto slot = writer_slot(writer);
  if (!slot) return false;
  const std::lock_guard lock(slot->mutex);
  return slot->state.writer.all_acknowledged();
}

// Either side's count is taken, so endpoint may be a writer or a reader. The predicate takes slot
// locks while match_signal_.mutex is held, and at the time-out wait_for returns its last value.
bool DcpsRuntime::wait_for_matches(const rtps::EntityId& endpoint, std::size_t count,
                                   std::chrono::milliseconds timeout) const {
  const auto matched = [&] {
    return std::max(matched_remote_readers(endpoint), matched_remote_writers(endpoint)) >= count;
  };
  std::unique_lock lock(match_signal_.mutex);
  return match_signal_.changed.wait_for(lock, timeout, matched);
}

bool DcpsRuntime::wait_for_acknowledgements(const rtps::EntityId& writer,
                                            std::chrono::milliseconds timeout) const {
  // Ask for the acknowledgements now rather than at the writer's next heartbeat.
  if (const auto slot = writer_slot(writer)) {
    const std::lock_guard lock(slot->mutex);
    if (auto announced = slot->state.writer.announce(now())) send_user(*announced);
  }
  std::unique_lock lock(ack_signal_.mutex);
  // ack_signal_ is notified elsewhere; each wake re-checks all_acknowledged for this writer.
  return ack_signal_.changed.wait_for(lock, timeout, [&] { return all_acknowledged(writer); });
}

}  // namespace kelvane::dcps
