#pragma once

// A peer program run as a child process. Its standard output is read line by line by a
// background thread; tests wait for lines with a deadline. The destructor kills
// (SIGKILL) and reaps a peer that is still running. Nothing here asserts.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace kelvane::interop {

class PeerProcess {
 public:
  // Starts `program` with `args`; a peer that cannot be started reports so in its output.
  PeerProcess(std::string program, std::vector<std::string> args);
  ~PeerProcess();
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

  // The first line starting with `prefix`, waiting up to `timeout` for it.
  [[nodiscard]] std::optional<std::string> await_line(std::string_view prefix,
                                                      std::chrono::milliseconds timeout);
  // Waits until `count` lines start with `prefix`; returns every such line seen.
  [[nodiscard]] std::vector<std::string> await_lines(std::string_view prefix, std::size_t count,
                                                     std::chrono::milliseconds timeout);
  [[nodiscard]] std::vector<std::string> lines(std::string_view prefix) const;

  // Waits for the exit; returns the exit status, nullopt when it did not exit in time (the
  // peer is then killed) or was killed by a signal.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout);
  // Sends SIGTERM, then wait_exit.
  std::optional<int> terminate(std::chrono::milliseconds timeout);
  void kill();
  // Sends the signal and waits until the peer is gone; whether it went by the signal.
  bool end_by(int signal_number);

  // The command and everything it printed so far, for failure messages.
  [[nodiscard]] std::string describe() const;

 private:
  void read_output(int fd);
  [[nodiscard]] std::vector<std::string> matching_locked(std::string_view prefix) const;

  std::string command_;
  pid_t pid_ = -1;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;  // guarded by mutex_
  bool closed_ = false;             // guarded by mutex_: the peer's output ended
  std::thread reader_;
};

}  // namespace kelvane::interop
