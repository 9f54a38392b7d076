/*
 * Makes network namespaces that exist only through a descriptor of the test process, and joins two
 * of them into a pair of linked test hosts. create unshares on a short-lived thread, keeps the
 * namespace's descriptor and brings loopback up through run. run_inside runs a callable on a fresh
 * thread that has joined the namespace with setns, and run uses it so that run_here's spawned
 * program inherits that namespace. make_linked_hosts builds both namespaces, creates the veth pair
 * from inside host a with the peer sent to b by path, then configures each end in a fixed order.
 */
#include "scale_out/support/net_namespace.hpp"

#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <system_error>
#include <thread>
#include <utility>

extern char** environ;

namespace kelvane::scale_out {

namespace {

constexpr std::string_view kLinkPrefixLength = "/24";
constexpr std::string_view kMulticastRange = "224.0.0.0/4";

// Reads errno when called, so it must come straight after the failing call, before anything else
// can overwrite errno.
std::string errno_text(std::string_view what) {
  return std::string(what) + ": " + std::generic_category().message(errno);
}

std::string joined(const std::vector<std::string>& argv) {
  std::string text;
  // Puts a space before every argument except the first, so {"ip", "link"} becomes "ip link".
  for (const std::string& arg : argv) text.append(text.empty() ? "" : " ").append(arg);
  return text;
}

// Runs argv in the calling thread's namespaces, standard output and error collected.
std::expected<void, std::string> run_here(const std::vector<std::string>& argv) {
  int pipe_fds[2];
  // O_CLOEXEC keeps both pipe ends out of the child except for the copies dup2'd onto its standard
  // output and error.
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return std::unexpected(errno_text("pipe2"));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Standard input is /dev/null, so a program that asks for input reads end of file instead of
  // waiting.
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDERR_FILENO);
  // Copies argv because posix_spawnp takes non-const char pointers.
  std::vector<std::string> texts = argv;
  std::vector<char*> pointers;
  for (std::string& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawnp searches PATH and returns an error number instead of setting errno, which is why
  // rc is reported below.
  const int rc = ::posix_spawnp(&pid, pointers[0], &actions, nullptr, pointers.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  std::string output;
  char buffer[1024];
  ssize_t n = 0;
  // Reads until end of file or a real error, retrying after EINTR; when spawning failed, nothing
  // is read.
  while (rc == 0 && ((n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR))) {
    if (n > 0) output.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(pipe_fds[0]);
  if (rc != 0) return std::unexpected(joined(argv) + ": " + std::generic_category().message(rc));
  int status = 0;
  // Retries waitpid when a signal interrupts it, so the child is always reaped.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Only a normal exit with code 0 counts as success; death by a signal fails.
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  // The raw wait status is reported, so exit code 1 appears as 256.
  return std::unexpected(joined(argv) + ": status " + std::to_string(status) + ": " + output);
}

}  // namespace

std::expected<NetNamespace, std::string> NetNamespace::create() {
  // unshare moves only the calling thread, so a short-lived thread makes the namespace
  // and leaves a descriptor that keeps it alive.
  std::expected<int, std::string> fd = std::unexpected("not run");
  // The thread is joined before fd is read, so capturing by reference is sound; once the thread
  // ends, only the descriptor keeps the namespace alive.
  std::thread([&fd] {
    if (::unshare(CLONE_NEWNET) != 0) {
      fd = std::unexpected(errno_text("unshare(CLONE_NEWNET)"));
      return;
    }
    // thread-self names this thread's namespace, the one just made; /proc/self would name the main
    // thread's.
    const int opened = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (opened < 0) {
      fd = std::unexpected(errno_text("open /proc/thread-self/ns/net"));
      return;
    }
    fd = opened;
  }).join();
  if (!fd) return std::unexpected(fd.error());
  // From here ns owns the descriptor, so an early return closes it.
  NetNamespace ns(*fd);
  // Loopback starts down in a new namespace.
  if (auto up = ns.run({"ip", "link", "set", "lo", "up"}); !up) return std::unexpected(up.error());
  return ns;
}

// Leaves -1 behind so the moved-from destructor closes nothing.
NetNamespace::NetNamespace(NetNamespace&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

NetNamespace::~NetNamespace() {
  if (fd_ >= 0) ::close(fd_);
}

// The path stays valid only while this process runs and fd_ is open.
std::string NetNamespace::path() const {
  return "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(fd_);
}

void NetNamespace::run_inside(const std::function<void()>& fn) const {
  std::exception_ptr failure;
  // A new thread for each call keeps the caller's own thread in its namespace.
  std::thread([&] {
    try {
      if (::setns(fd_, CLONE_NEWNET) != 0) throw std::system_error(errno, std::generic_category(), "setns");
      fn();
    } catch (...) {
      // An exception escaping a std::thread would call std::terminate, so it is carried over to
      // the joining thread.
      failure = std::current_exception();
    }
  }).join();
  if (failure) std::rethrow_exception(failure);
}

std::expected<void, std::string> NetNamespace::run(const std::vector<std::string>& argv) const {
  std::expected<void, std::string> result;
  try {
    run_inside([&] { result = run_here(argv); });
  } catch (const std::exception& e) {
    // A failed setns becomes an error string, so callers of run only ever see std::expected.
    result = std::unexpected(std::string(e.what()));
  }
  return result;
}

std::expected<LinkedHosts, std::string> make_linked_hosts() {
  auto ns_a = NetNamespace::create();
  if (!ns_a) return std::unexpected(ns_a.error());
  auto ns_b = NetNamespace::create();
  if (!ns_b) return std::unexpected(ns_b.error());
  LinkedHosts hosts{{std::move(*ns_a), "kv-a", "198.18.0.1"}, {std::move(*ns_b), "kv-b", "198.18.0.2"}};

  // Both ends are made in place: the pair never exists in the test's own namespace.
  if (auto link = hosts.a.ns.run({"ip", "link", "add", "name", hosts.a.interface, "type", "veth", "peer",
                                  "name", hosts.b.interface, "netns", hosts.b.ns.path()});
      !link) {
    return std::unexpected(link.error());
  }
  // Each end is configured from inside its own namespace; the peer's address serves as the default
  // gateway.
  for (const auto& [host, peer] : {std::pair{&hosts.a, &hosts.b}, std::pair{&hosts.b, &hosts.a}}) {
    const std::string& dev = host->interface;
    // Runs in order, address and link up before the routes that use the device.
    const std::vector<std::vector<std::string>> commands{
        {"ip", "address", "add", host->address + std::string(kLinkPrefixLength), "dev", dev},
        {"ip", "link", "set", dev, "multicast", "on", "up"},
        {"ip", "route", "add", std::string(kMulticastRange), "dev", dev},
        {"ip", "route", "add", "default", "via", peer->address, "dev", dev, "onlink"},
    };
    for (const auto& command : commands) {
      // The first failing command ends setup; hosts is then destroyed, closing both namespace
      // descriptors.
      if (auto done = host->ns.run(command); !done) return std::unexpected(done.error());
    }
  }
  return hosts;
}

}  // namespace kelvane::scale_out
