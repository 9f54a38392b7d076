/*
 * Runs a peer program as a child whose standard output goes through a pipe to a reader thread.
 * That thread splits the output into lines kept under mutex_ and wakes waiters through changed_.
 * The await methods match lines by prefix and return at a deadline or once the output has ended.
 * The exit methods signal and reap the child, then set pid_ to -1, so later signals are no-ops.
 * The reader thread never touches pid_.
 */
#include "peer_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>

extern char** environ;

namespace kelvane::interop {

using namespace std::chrono_literals;

PeerProcess::PeerProcess(std::string program, std::vector<std::string> args) : command_(program) {
  for (const auto& arg : args) command_ += " " + arg;
  // argv points into the by-value copies program and args, which outlive the posix_spawn call.
  std::vector<char*> argv{program.data()};
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::array<int, 2> pipe_fds{};
  // O_CLOEXEC keeps both pipe ends out of the child except the write end that dup2 places on its
  // standard output, so the child's exit brings end of file on the read end.
  if (pipe2(pipe_fds.data(), O_CLOEXEC) != 0) {
    // No reader thread starts on this path; closed_ makes every wait return at once, and describe
    // shows the message.
    lines_.push_back("cannot create a pipe");
    closed_ = true;
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) {
    pid_ = -1;
    lines_.push_back("cannot start " + program);
  }
  posix_spawn_file_actions_destroy(&actions);
  // The parent must drop its write end or read would never see end of file; after a failed spawn
  // this was the only writer, so the reader ends at once.
  close(pipe_fds[1]);
  reader_ = std::thread([this, fd = pipe_fds[0]] { read_output(fd); });
}

PeerProcess::~PeerProcess() {
  kill();
  if (reader_.joinable()) reader_.join();
}

void PeerProcess::read_output(int fd) {
  std::string pending;
  std::array<char, 4096> buffer{};
  ssize_t n;
  // EINTR retries; end of file or any other error ends the loop, and text after the last newline
  // at that point is never recorded.
  while ((n = read(fd, buffer.data(), buffer.size())) > 0 || (n < 0 && errno == EINTR)) {
    if (n < 0) continue;
    pending.append(buffer.data(), static_cast<std::size_t>(n));
    std::size_t end;
    std::lock_guard lock(mutex_);
    while ((end = pending.find('\n')) != std::string::npos) {
      lines_.push_back(pending.substr(0, end));
      pending.erase(0, end + 1);
    }
    changed_.notify_all();
  }
  close(fd);
  std::lock_guard lock(mutex_);
  closed_ = true;
  changed_.notify_all();
}

std::vector<std::string> PeerProcess::matching_locked(std::string_view prefix) const {
  std::vector<std::string> found;
  for (const auto& line : lines_) {
    if (line.starts_with(prefix)) found.push_back(line);
  }
  return found;
}

std::vector<std::string> PeerProcess::lines(std::string_view prefix) const {
  std::lock_guard lock(mutex_);
  return matching_locked(prefix);
}

std::vector<std::string> PeerProcess::await_lines(std::string_view prefix, std::size_t count,
                                                  std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  std::vector<std::string> found;
  // The predicate runs under the lock, once more at the time-out too, so found holds the lines at
  // return: possibly more than count, or fewer after a time-out or closed output.
  changed_.wait_for(lock, timeout, [&] {
    found = matching_locked(prefix);
    return found.size() >= count || closed_;
  });
  return found;
}

std::optional<std::string> PeerProcess::await_line(std::string_view prefix,
                                                   std::chrono::milliseconds timeout) {
  auto found = await_lines(prefix, 1, timeout);
  if (found.empty()) return std::nullopt;
  return found.front();
}

std::optional<int> PeerProcess::terminate(std::chrono::milliseconds timeout) {
  if (pid_ > 0) ::kill(pid_, SIGTERM);
  return wait_exit(timeout);
}

// Polls waitpid every 10 ms, using changed_ as an interruptible sleep. A normal exit gives its
// status, death by a signal gives nullopt, and a child still alive at the deadline is killed and
// reaped.
std::optional<int> PeerProcess::wait_exit(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    const pid_t reaped = waitpid(pid_, &status, WNOHANG);
    if (reaped == pid_) {
      pid_ = -1;
      return WIFEXITED(status) ? std::optional<int>(WEXITSTATUS(status)) : std::nullopt;
    }
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, 10ms);
  }
  kill();
  return std::nullopt;
}

void PeerProcess::kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  // A blocking reap after SIGKILL leaves no zombie; pid_ -1 then turns repeated calls, including
  // the destructor's, into no-ops.
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

bool PeerProcess::end_by(int signal_number) {
  if (pid_ <= 0) return false;
  ::kill(pid_, signal_number);
  int status = 0;
  // Waits with no deadline. Example: a peer run with --abrupt-term dies by SIGTERM and gives true;
  // one that catches it and exits normally gives false.
  const bool reaped = waitpid(pid_, &status, 0) == pid_;
  pid_ = -1;
  return reaped && WIFSIGNALED(status) && WTERMSIG(status) == signal_number;
}

std::string PeerProcess::describe() const {
  std::lock_guard lock(mutex_);
  std::string text = "peer `" + command_ + "` printed:";
  for (const auto& line : lines_) text += "\n  " + line;
  return text;
}

}  // namespace kelvane::interop
