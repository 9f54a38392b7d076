/*
 * Runs the certificate reload thread, a jthread that checks the reload flag once per period and
 * reloads when it was raised. The thread ends when the shutdown flag is raised or when stop()
 * requests a stop.
 */
#include "daemon/tls_reload.hpp"

#include <condition_variable>
#include <exception>
#include <mutex>
#include <system_error>

#include "common/log.hpp"
#include "common/os_error.hpp"
#include "common/thread_name.hpp"

namespace kelvane::daemon {

namespace {

void watch(std::stop_token stop, access::RotatingTlsConfig& tls, const SharedFlag& shutdown,
           const SharedFlag& reload) {
  // The mutex and condition variable are local and never notified; they exist only to make the
  // timed wait respond to the stop token.
  std::mutex mutex;
  std::condition_variable_any wake;  // only a stop request wakes it early
  std::unique_lock lock(mutex);
  while (!shutdown->load()) {
    // Returns true only when a stop was requested, which ends the thread at once; after a timeout
    // the flags are read again.
    if (wake.wait_for(lock, stop, kTlsReloadPeriod, [&] { return stop.stop_requested(); })) return;
    if (shutdown->load()) return;
    if (reload->exchange(false)) reload_tls_and_log(tls);
  }
}

}  // namespace

void reload_tls_and_log(access::RotatingTlsConfig& tls) {
  const auto reloaded = tls.reload();
  if (reloaded) {
    log_line("SIGHUP TLS-cert reloaded");
  } else {
    log_line("SIGHUP TLS-cert reload FAILED: " + reloaded.error().to_string() + " (keeping old cert)");
  }
}

std::expected<TlsReloadThread, std::string> TlsReloadThread::start(
    std::shared_ptr<access::RotatingTlsConfig> tls, SharedFlag shutdown, SharedFlag reload) {
  // Here only starting the thread can throw std::system_error; exceptions inside the thread are
  // caught by its own handlers and end just that thread.
  try {
    return TlsReloadThread(std::jthread([tls = std::move(tls), shutdown = std::move(shutdown),
                                         reload = std::move(reload)](std::stop_token stop) {
      set_current_thread_name("kelvane-ws-tls-reload");
      try {
        watch(stop, *tls, shutdown, reload);
      } catch (const std::exception& e) {
        log_line(std::string("tls reload thread failed: ") + e.what());
      } catch (...) {
        log_line("tls reload thread failed");
      }
    }));
  } catch (const std::system_error& e) {
    return std::unexpected(os_error_text(e.code().value()));
  }
}

void TlsReloadThread::stop() {
  // A moved-from or already joined thread is not joinable, so calling stop again, or the
  // destructor after stop, does nothing.
  if (!thread_.joinable()) return;
  thread_.request_stop();
  thread_.join();
}

}  // namespace kelvane::daemon
