// Type lookup: the service answering peers' requests for our types, the lookups of the
// types our matching needs, and the type check of matching.
#include <mutex>
#include <optional>

#include "dcps/runtime.hpp"

namespace kelvane::dcps {

namespace {

// A peer's type information as announced; one that does not decode (some vendors put
// other things under this parameter) is treated as absent.
std::optional<xtypes::TypeInformation> type_information_of(const builtin_data::EndpointBuiltinTopicData& e) {
  if (!e.type_information) return std::nullopt;
  // Little-endian is tried first, then big-endian; the first byte order that decodes wins.
  for (const bool little_endian : {true, false}) {
    if (auto info = xtypes::TypeInformation::from_bytes(*e.type_information, little_endian)) return *info;
  }
  return std::nullopt;
}

}  // namespace

void DcpsRuntime::handle_type_lookup(const rtps::DecodedDatagram& datagram, std::chrono::nanoseconds now) {
  bool added = false;
  {
    const std::lock_guard lock(type_lookup_mutex_);
    // Only when the datagram added to what type lookup knows does every local endpoint get matched
    // again.
    added = type_lookup_.handle_datagram(datagram, now);
  }
  // The lock is released before rematching, so matching runs without type_lookup_mutex_ held.
  if (added) rematch_all();
}

void DcpsRuntime::type_lookup_participant_discovered(
    const builtin_data::ParticipantBuiltinTopicData& participant) {
  const std::lock_guard lock(type_lookup_mutex_);
  type_lookup_.on_participant_discovered(participant);
}

void DcpsRuntime::type_lookup_participant_removed(const rtps::GuidPrefix& participant) {
  bool failed = false;
  {
    const std::lock_guard lock(type_lookup_mutex_);
    // A true result makes every local endpoint get matched again once the lock is released.
    failed = type_lookup_.on_participant_removed(participant);
  }
  if (failed) rematch_all();
}

void DcpsRuntime::tick_type_lookup(std::chrono::nanoseconds now) {
  std::expected<std::vector<rtps::OutboundDatagram>, rtps::WireFormatError> datagrams;
  bool failed = false;
  {
    const std::lock_guard lock(type_lookup_mutex_);
    datagrams = type_lookup_.tick(now);
    // Expired lookups are checked on every tick; a true result rematches everything, as in the
    // removal case.
    failed = type_lookup_.expire_lookups(now);
  }
  if (datagrams) send_metatraffic(*datagrams);
  if (failed) rematch_all();
}

std::expected<DcpsRuntime::AnnouncedType, DdsError> DcpsRuntime::announced_type(
    const UserEndpointConfig& config) {
  // An endpoint without a type object registers nothing and announces a default AnnouncedType.
  if (!config.type) return AnnouncedType{};
  std::expected<xtypes::TypeInformation, xtypes::RegisterOutcome> info;
  bool keyed = false;
  {
    const std::lock_guard lock(type_lookup_mutex_);
    info = type_lookup_.add_local_type(*config.type);
    // Keyedness is read from the registry under the same lock that just added the type, so the
    // lookup finds it.
    if (info) keyed = xtypes::is_keyed(type_lookup_.registry(), info->minimal.typeid_with_size.type_id);
  }
  if (!info)
    return std::unexpected(DdsError{DdsError::Kind::BadParameter, "type objects cannot be registered"});
  // The announced bytes are always the little-endian encoding.
  auto bytes = info->to_bytes_le();
  if (!bytes)
    return std::unexpected(DdsError{DdsError::Kind::BadParameter, "type information cannot be encoded"});
  return AnnouncedType{std::move(*bytes), keyed};
}

discovery::TypeVerdict DcpsRuntime::check_types(const builtin_data::EndpointBuiltinTopicData& writer,
                                                const builtin_data::EndpointBuiltinTopicData& reader,
                                                const rtps::GuidPrefix& remote) {
  // Both announcements are decoded before the lock is taken, keeping the locked part to the check
  // itself.
  const auto writer_type = type_information_of(writer);
  const auto reader_type = type_information_of(reader);
  const std::lock_guard lock(type_lookup_mutex_);
  return type_lookup_.check(writer_type, reader_type, remote, now());
}

void DcpsRuntime::rematch_all() {
  // Snapshots let each match run without writers_mutex_ or readers_mutex_ held.
  for (const auto& [id, slot] : writer_slots_snapshot()) match_local_writer_against_cache(id);
  for (const auto& [id, slot] : reader_slots_snapshot()) match_local_reader_against_cache(id);
}

std::optional<xtypes::TypeObject> DcpsRuntime::known_type(const xtypes::TypeIdentifier& id) const {
  const std::lock_guard lock(type_lookup_mutex_);
  const xtypes::TypeObject* object = type_lookup_.registry().find(id);
  if (object == nullptr) return std::nullopt;
  // Returns a copy, so nothing the caller keeps points into the registry once the lock is
  // released.
  return *object;
}

}  // namespace kelvane::dcps
