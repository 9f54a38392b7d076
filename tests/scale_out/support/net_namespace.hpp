#pragma once

// Network namespaces for tests that need several "hosts" on one machine.
//
//   auto hosts = make_linked_hosts();            // two namespaces joined by a veth pair
//   ASSERT_TRUE(hosts) << hosts.error();
//   hosts->a.ns.run_inside([&] { daemon.emplace(DaemonProcess::spawn(args)); });
//
// A namespace is held only by a file descriptor of the test process, never by a name in
// /run/netns: it disappears with the last process and socket inside it once the object
// is gone, and with the test process whatever way that ends, taking its links along.

#include <array>
#include <expected>
#include <functional>
#include <string>
#include <vector>

namespace kelvane::scale_out {

class NetNamespace {
 public:
  // A fresh namespace with only a loopback interface, brought up.
  [[nodiscard]] static std::expected<NetNamespace, std::string> create();

  NetNamespace(NetNamespace&& other) noexcept;
  NetNamespace& operator=(NetNamespace&&) = delete;
  NetNamespace(const NetNamespace&) = delete;
  NetNamespace& operator=(const NetNamespace&) = delete;
  ~NetNamespace();

  // A path naming the namespace to other programs (ip ... netns PATH, nsenter --net=PATH).
  [[nodiscard]] std::string path() const;

  // Runs fn on a thread that joined the namespace: sockets it opens and processes it
  // starts (with their threads) live there. An exception of fn is rethrown here;
  // std::system_error when the namespace cannot be joined.
  void run_inside(const std::function<void()>& fn) const;

  // Runs a program (searched in PATH) inside the namespace and waits for it; the error
  // names the command, its exit status and what it wrote.
  [[nodiscard]] std::expected<void, std::string> run(const std::vector<std::string>& argv) const;

 private:
  explicit NetNamespace(int fd) : fd_(fd) {}

  int fd_ = -1;
};

// A host on the test link: its namespace, the name of its link end and its address.
struct Host {
  NetNamespace ns;
  std::string interface;
  std::string address;  // dotted quad, without prefix length
};

// Two hosts joined by a veth pair on 198.18.0.0/24 (the address block reserved for
// network tests). Each routes multicast (224.0.0.0/4) and its default route over the
// link, so a program probing for its outward address finds its link address, and
// multicast reaches the other host and nothing else.
struct LinkedHosts {
  Host a;
  Host b;
};
[[nodiscard]] std::expected<LinkedHosts, std::string> make_linked_hosts();

}  // namespace kelvane::scale_out
