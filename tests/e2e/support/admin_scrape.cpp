/*
 * Reads the daemon's admin endpoint: it finds the endpoint's address in the log, fetches a path
 * with a bare HTTP/1.1 GET, and searches a /metrics document for whole lines or a series value.
 * metrics_show polls by repeating http_get and has_line, because counters can lag behind what a
 * client has already seen.
 */
#include "e2e/support/admin_scrape.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "e2e/support/daemon_process.hpp"

namespace kelvane::e2e {

std::string admin_address(const std::string& log) {
  const std::string marker = std::string(kLogPrefix) + "admin endpoint on ";
  const auto at = log.find(marker);
  if (at == std::string::npos) return {};
  const auto start = at + marker.size();
  // Takes the text after the marker up to the next space; with no space, npos makes substr take
  // the rest of the log.
  return log.substr(start, log.find(' ', start) - start);
}

std::string http_get(const std::string& address, std::string_view path) {
  const int fd = connect_tcp(address);
  if (fd < 0) return "connect failed";
  const std::string request = "GET " + std::string(path) + " HTTP/1.1\r\nHost: test\r\n\r\n";
  static_cast<void>(::send(fd, request.data(), request.size(), MSG_NOSIGNAL));
  std::string answer;
  char buffer[4096];
  ssize_t n = 0;
  while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) answer.append(buffer, static_cast<std::size_t>(n));
  ::close(fd);
  return answer;
}

bool has_line(const std::string& text, std::string_view line) {
  // Needs a newline on both sides, so the first line, and a last line without a trailing newline,
  // never match.
  return text.find("\n" + std::string(line) + "\n") != std::string::npos;
}

std::optional<double> metric_value(const std::string& metrics, std::string_view series) {
  const std::string start = "\n" + std::string(series) + " ";
  const auto at = metrics.find(start);
  if (at == std::string::npos) return std::nullopt;
  // strtod parses the number after the space; text that is not a number gives 0.
  return std::strtod(metrics.c_str() + at + start.size(), nullptr);
}

bool metrics_show(const std::string& address, std::string_view line) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < deadline) {
    if (has_line(http_get(address, "/metrics"), line)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

}  // namespace kelvane::e2e
