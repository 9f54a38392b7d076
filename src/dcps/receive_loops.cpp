// The three receive threads: each owns one socket and runs until the stop flag is set,
// noticing it at the latest after the socket's receive time-out.
#include <exception>
#include <string>

#include "common/log.hpp"
#include "dcps/runtime.hpp"

namespace kelvane::dcps {

namespace {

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

void DcpsRuntime::user_loop() {
  receive_until_stopped(stop_, sockets_.user_unicast, "kvln-recv-user",
                        [&](const SharedBytes& bytes) { handle_user_datagram(bytes, now()); });
}

}  // namespace kelvane::dcps
