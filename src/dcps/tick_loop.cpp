// The tick thread: announcements, lease expiry, discovery and liveliness housekeeping,
// heartbeats, repairs and acknowledgements of the user endpoints, and their QoS timers.
#include <exception>
#include <mutex>
#include <thread>

#include "common/log.hpp"
#include "dcps/qos_timers.hpp"
#include "dcps/runtime.hpp"
#include "dcps/runtime_events.hpp"
#include "dcps/user_slots.hpp"

namespace kelvane::dcps {

void DcpsRuntime::tick_loop() {
  using Clock = std::chrono::steady_clock;
  // Starts due, so the first pass announces at once.
  auto next_announcement = Clock::now();
  while (!stop_) {
    try {
      tick_once(next_announcement);
    } catch (const std::exception& e) {
      log_line(std::string("kvln-tick: pass skipped: ") + e.what());
    }
    // The sleep follows each pass, so passes start tick_period plus the pass's own duration apart.
    std::this_thread::sleep_for(config_.tick_period);
  }
}

void DcpsRuntime::tick_once(std::chrono::steady_clock::time_point& next_announcement) {
  const auto now_time = now();
  if (std::chrono::steady_clock::now() >= next_announcement) {
    announce_periodically();
    // Measured from after the announcement, so each period starts when the last announcement
    // finished.
    next_announcement = std::chrono::steady_clock::now() + config_.spdp_period;
  }

  // Expired peers are collected under participants_mutex_, then reported and removed after it is
  // released.
  std::vector<rtps::GuidPrefix> expired;
  {
    const std::lock_guard lock(participants_mutex_);
    expired = participants_.expire(now_time);
  }
  for (const auto& participant : expired) {
    config_.sink->record(participant_lost_event(participant, ParticipantLoss::LeaseExpired));
    participant_removed(participant);
  }

  // SEDP, type lookup and WLP each tick under their own mutex; a tick that fails to encode sends
  // nothing.
  std::expected<std::vector<rtps::OutboundDatagram>, rtps::WireFormatError> sedp;
  {
    const std::lock_guard lock(sedp_mutex_);
    sedp = sedp_.tick(now_time);
  }
  if (sedp) send_metatraffic(*sedp);
  tick_type_lookup(now_time);
  std::expected<std::vector<rtps::OutboundDatagram>, rtps::WireFormatError> wlp;
  {
    const std::lock_guard lock(wlp_mutex_);
    wlp = wlp_.tick(now_time);
  }
  if (wlp) send_metatraffic(*wlp);

  std::vector<rtps::OutboundDatagram> out;
  for (const auto& [id, slot] : writer_slots_snapshot()) {
    const std::lock_guard lock(slot->mutex);
    // Writer datagrams go out while the writer's slot is locked, like every other send of a
    // writer's datagrams.
    if (auto datagrams = slot->state.writer.tick(now_time)) send_user(*datagrams);
    tick_writer_timers(slot->state, now_time);
  }
  for (const auto& [id, slot] : reader_slots_snapshot()) {
    const std::lock_guard lock(slot->mutex);
    if (auto datagrams = slot->state.reader.tick_outbound(now_time)) {
      for (auto& datagram : *datagrams) out.push_back(std::move(datagram));
    }
    tick_reader_timers(slot->state, now_time);
  }
  // Reader acknowledgements are gathered across all readers and sent once, after every reader lock
  // is released.
  send_user(out);
}

}  // namespace kelvane::dcps
