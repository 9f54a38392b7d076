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

// Receives datagrams until `stop`; a failure on one datagram is logged and skipped.
template <typename Handle>
void receive_until_stopped(const std::atomic<bool>& stop, const transport::UdpTransport& socket,
                           std::string_view thread, Handle&& handle) {
  while (!stop) {
    auto received = socket.recv();
    if (!received || stop) continue;
    try {
      handle(received->data);
    } catch (const std::exception& e) {
      log_line(std::string(thread) + ": datagram dropped: " + e.what());
    }
  }
}

}  // namespace

// Metatraffic arriving on the group (peers send SEDP and liveliness there too) is
// handled like unicast metatraffic.
void DcpsRuntime::spdp_multicast_loop() {
  receive_until_stopped(stop_, sockets_.spdp_multicast, "kvln-recv-spdp-mc",
                        [&](const SharedBytes& bytes) { handle_metatraffic(bytes, now()); });
}

void DcpsRuntime::metatraffic_loop() {
  receive_until_stopped(stop_, sockets_.metatraffic_unicast, "kvln-recv-meta",
                        [&](const SharedBytes& bytes) { handle_metatraffic(bytes, now()); });
}

// Datagrams already queued behind the first are handled before the samples of all of
// them are handed to the readers' channels together.
void DcpsRuntime::user_loop() {
  Deliveries deliveries;
  const auto handle = [&](const SharedBytes& bytes) { handle_user_datagram(bytes, now(), deliveries); };
  receive_until_stopped(stop_, sockets_.user_unicast, "kvln-recv-user", [&](const SharedBytes& bytes) {
    handle(bytes);
    for (std::size_t more = 1; more < kReceiveBatch && !stop_; ++more) {
      auto queued = sockets_.user_unicast.try_recv();
      if (!queued) break;
      handle(queued->data);
    }
    deliveries.flush();
  });
}

}  // namespace kelvane::dcps
