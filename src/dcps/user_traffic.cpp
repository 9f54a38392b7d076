// User traffic: DATA, DATA_FRAG, HEARTBEAT and GAP to the local readers, ACKNACK and
// NACK_FRAG to the local writers, and delivery into the readers' channels.
#include <algorithm>
#include <array>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <variant>

#include "common/small_vector.hpp"
#include "dcps/deliveries.hpp"
#include "dcps/qos_timers.hpp"
#include "dcps/runtime.hpp"
#include "dcps/runtime_events.hpp"
#include "dcps/user_samples.hpp"
#include "dcps/user_slots.hpp"
#include "rtps/addressed.hpp"
#include "rtps/bitmap_sets.hpp"
#include "transport/transport.hpp"

namespace kelvane::dcps {

namespace {

bool is_user_entity(const rtps::EntityId& id) {
  using rtps::EntityKind;
  switch (id.entity_kind) {
    case EntityKind::UserWriterWithKey:
    case EntityKind::UserWriterNoKey:
    case EntityKind::UserReaderNoKey:
    case EntityKind::UserReaderWithKey:
      return true;
    default:
      return false;
  }
}

bool has_writer(const reliability::ReliableReader& reader, const rtps::Guid& writer) {
  for (const auto& w : reader.writer_proxies()) {
    if (w.proxy.remote_writer_guid == writer) return true;
  }
  return false;
}

// Samples one submessage yields for one reader; nearly always at most one.
using UserSamples = SmallVector<UserSample, 4>;

// Hands one submessage for readers to one reader that knows the writer and delivers what
// comes out. With `answer_now` the acknowledgements it made due are added to `out`.
template <typename Handle>
void to_reader(UserReaderSlot& slot, const rtps::Guid& writer, std::chrono::nanoseconds now, bool answer_now,
               std::vector<rtps::OutboundDatagram>& out, Deliveries& deliveries, Handle& handle) {
  UserSamples samples;
  SharedSink sink;
  {
    const std::lock_guard lock(slot.mutex);
    UserReaderState& state = slot.state;
    if (!has_writer(state.reader, writer)) return;
    for (const auto& delivered : handle(state.reader)) {
      if (auto sample = delivered_to_user_sample(delivered, state.writer_strengths)) {
        samples.push_back(std::move(*sample));
      }
    }
    if (answer_now) {
      if (auto owed = state.reader.tick_outbound(now)) {
        for (auto& datagram : *owed) out.push_back(std::move(datagram));
      }
    }
    if (samples.empty()) return;
    note_delivery(state, now);
    sink = state.sink;
  }
  for (auto& sample : samples) deliveries.add(sink, std::move(sample));
}

}  // namespace

void DcpsRuntime::handle_user_datagram(const SharedBytes& bytes, std::chrono::nanoseconds now) {
  // Kept from one datagram to the next with their buffers.
  thread_local Deliveries deliveries;
  thread_local std::vector<rtps::OutboundDatagram> owed;
  handle_user_datagram(bytes, now, deliveries, owed);
  deliveries.flush();
  send_user(owed);
  owed.clear();
}

void DcpsRuntime::handle_user_datagram(const SharedBytes& bytes, std::chrono::nanoseconds now,
                                       Deliveries& deliveries, std::vector<rtps::OutboundDatagram>& owed) {
  const auto decoded = rtps::decode_datagram(bytes);
  if (!decoded) return;
  count_unknown_submessages(*decoded);
  {
    // Peers that announce rarely are kept alive by their data traffic too.
    const std::lock_guard lock(participants_mutex_);
    participants_.renew(decoded->guid_prefix, now);
  }
  std::optional<ReaderSlots> all_readers;
  // A submessage naming its reader goes to that one (looked up without copying the
  // reader map); one naming none to every reader that knows the writer.
  const auto to_readers = [&](const rtps::EntityId& reader_id, const rtps::Guid& writer, bool answer_now,
                              auto&& handle) {
    if (reader_id != rtps::ENTITYID_UNKNOWN) {
      if (const auto slot = reader_slot(reader_id))
        to_reader(*slot, writer, now, answer_now, owed, deliveries, handle);
      return;
    }
    if (!all_readers) all_readers = reader_slots_snapshot();
    for (const auto& [id, slot] : *all_readers)
      to_reader(*slot, writer, now, answer_now, owed, deliveries, handle);
  };
  bool acknowledged = false;
  std::vector<std::function<void()>> woken;  // room_waiters of writers that have room again
  rtps::for_each_addressed(
      *decoded, guid_prefix_,
      [&](const rtps::SubmessageSource& source, const rtps::ParsedSubmessage& submessage) {
        const auto& from = source.guid_prefix;
        if (const auto* data = std::get_if<rtps::DataSubmessage>(&submessage)) {
          if (!is_user_entity(data->writer_id)) return;
          to_readers(data->reader_id, rtps::Guid{from, data->writer_id}, false,
                     [&](reliability::ReliableReader& r) { return r.handle_data(from, *data); });
        } else if (const auto* frag = std::get_if<rtps::DataFragSubmessage>(&submessage)) {
          if (!is_user_entity(frag->writer_id)) return;
          to_readers(frag->reader_id, rtps::Guid{from, frag->writer_id}, false,
                     [&](reliability::ReliableReader& r) { return r.handle_data_frag(from, *frag, now); });
        } else if (const auto* heartbeat = std::get_if<rtps::HeartbeatSubmessage>(&submessage)) {
          if (!is_user_entity(heartbeat->writer_id)) return;
          to_readers(
              heartbeat->reader_id, rtps::Guid{from, heartbeat->writer_id}, true,
              [&](reliability::ReliableReader& r) { return r.handle_heartbeat(from, *heartbeat, now); });
        } else if (const auto* gap = std::get_if<rtps::GapSubmessage>(&submessage)) {
          if (!is_user_entity(gap->writer_id)) return;
          to_readers(gap->reader_id, rtps::Guid{from, gap->writer_id}, false,
                     [&](reliability::ReliableReader& r) { return r.handle_gap(from, *gap); });
        } else if (const auto* acknack = std::get_if<rtps::AckNackSubmessage>(&submessage)) {
          const auto slot = writer_slot(acknack->writer_id);
          if (!slot) return;
          const std::lock_guard lock(slot->mutex);
          auto& writer = slot->state.writer;
          writer.handle_acknack(rtps::Guid{from, acknack->reader_id}, *acknack);
          // Under the writer's lock, like every send of its datagrams (see send_user).
          if (auto repairs = writer.tick(now)) send_user(*repairs);
          // Waiters want everything acknowledged: waking them for each ACKNACK of a
          // busy writer would cost a thread switch per sample.
          acknowledged = acknowledged || writer.all_acknowledged();
          if (!slot->state.room_waiters.empty() && writer.can_write()) {
            std::ranges::move(slot->state.room_waiters, std::back_inserter(woken));
            slot->state.room_waiters.clear();
          }
        } else if (const auto* nackfrag = std::get_if<rtps::NackFragSubmessage>(&submessage)) {
          const auto slot = writer_slot(nackfrag->writer_id);
          if (!slot) return;
          const std::lock_guard lock(slot->mutex);
          slot->state.writer.handle_nackfrag(rtps::Guid{from, nackfrag->reader_id}, *nackfrag);
        }
      });
  if (acknowledged) ack_signal_.notify();
  for (const auto& wake : woken) wake();
}

void DcpsRuntime::send_user(const std::vector<rtps::OutboundDatagram>& datagrams) const {
  for (const auto& datagram : datagrams) {
    if (!datagram.targets) continue;
    for (const auto& target : *datagram.targets) {
      if (target.kind == rtps::LOCATOR_KIND_UDPv4) (void)sockets_.user_unicast.send(target, datagram.bytes);
    }
  }
}

}  // namespace kelvane::dcps
