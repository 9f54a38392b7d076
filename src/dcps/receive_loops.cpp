// The three receive threads: each owns one socket and runs until the stop flag is set,
// noticing it at the latest after the socket's receive time-out.
#include <exception>
#include <string>

#include "common/log.hpp"
#include "dcps/deliveries.hpp"
#include "dcps/runtime.hpp"

namespace kelvane::dcps {

namespace {

// Datagrams the user receive thread handles before handing their samples over.
constexpr std::size_t kReceiveBatch = 32;

// Handles one datagram; a failure is logged and the datagram skipped.
template <typename Handle>
void handle_or_log(std::string_view thread, const transport::ReceivedDatagram& datagram, Handle& handle) {
  try {
    handle(datagram);
  } catch (const std::exception& e) {
    log_line(std::string(thread) + ": datagram dropped: " + e.what());
  }
}

// Receives datagrams until `stop`. `after_batch` runs once the datagrams queued behind
// each received one (up to `batch` in all) are handled.
template <typename Handle, typename AfterBatch>
void receive_until_stopped(const std::atomic<bool>& stop, const transport::UdpTransport& socket,
                           std::string_view thread, std::size_t batch, Handle&& handle,
                           AfterBatch&& after_batch) {
  while (!stop) {
    auto received = socket.recv();
    if (!received || stop) continue;
    handle_or_log(thread, *received, handle);
    for (std::size_t more = 1; more < batch && !stop; ++more) {
      auto queued = socket.try_recv();
      if (!queued) break;
      handle_or_log(thread, *queued, handle);
    }
    after_batch();
  }
}

template <typename Handle>
void receive_until_stopped(const std::atomic<bool>& stop, const transport::UdpTransport& socket,
                           std::string_view thread, Handle&& handle) {
  receive_until_stopped(stop, socket, thread, 1, handle, [] {});
}

}  // namespace

// Metatraffic arriving on the group (peers send SEDP and liveliness there too) is
// handled like unicast metatraffic.
void DcpsRuntime::spdp_multicast_loop() {
  receive_until_stopped(stop_, sockets_.spdp_multicast, "kvln-recv-spdp-mc",
                        [&](const transport::ReceivedDatagram& datagram) {
                          handle_metatraffic(datagram.data, datagram.source, now());
                        });
}

void DcpsRuntime::metatraffic_loop() {
  receive_until_stopped(stop_, sockets_.metatraffic_unicast, "kvln-recv-meta",
                        [&](const transport::ReceivedDatagram& datagram) {
                          handle_metatraffic(datagram.data, datagram.source, now());
                        });
}

// Datagrams already queued behind the first are handled before the samples of all of
// them are handed to the readers' sinks together; the acknowledgements they made due go
// out after that, so that no sample waits for a send.
void DcpsRuntime::user_loop() {
  Deliveries deliveries;
  std::vector<rtps::OutboundDatagram> owed;
  receive_until_stopped(
      stop_, sockets_.user_unicast, "kvln-recv-user", kReceiveBatch,
      [&](const transport::ReceivedDatagram& datagram) {
        handle_user_datagram(datagram.data, now(), deliveries, owed);
      },
      [&] {
        deliveries.flush();
        send_user(owed);
        owed.clear();
      });
}

}  // namespace kelvane::dcps
