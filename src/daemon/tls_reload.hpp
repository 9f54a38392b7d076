#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <thread>

#include "access/tls_config.hpp"
#include "daemon/flags.hpp"

namespace kelvane::daemon {

// How often the reload thread looks at the reload flag.
inline constexpr std::chrono::milliseconds kTlsReloadPeriod{250};

// Reloads the certificate and key and logs the outcome: "SIGHUP TLS-cert reloaded", or
// "SIGHUP TLS-cert reload FAILED: <why> (keeping old cert)" with the old one still served.
void reload_tls_and_log(access::RotatingTlsConfig& tls);

// The thread "kelvane-ws-tls-reload": until the shutdown flag is raised it wakes every
// kTlsReloadPeriod, takes (and clears) the reload flag the signal watcher raises on
// SIGHUP, and reloads when it was raised; two SIGHUPs within one period make one reload.
class TlsReloadThread {
 public:
  // The error is the system's text when the thread cannot be started.
  [[nodiscard]] static std::expected<TlsReloadThread, std::string> start(
      std::shared_ptr<access::RotatingTlsConfig> tls, SharedFlag shutdown, SharedFlag reload);

  TlsReloadThread(TlsReloadThread&&) noexcept = default;
  TlsReloadThread& operator=(TlsReloadThread&&) noexcept = default;
  ~TlsReloadThread() { stop(); }

  // Ends the thread at once (without waiting for the period) and joins it. Idempotent.
  void stop();

 private:
  explicit TlsReloadThread(std::jthread thread) : thread_(std::move(thread)) {}
  std::jthread thread_;
};

}  // namespace kelvane::daemon
