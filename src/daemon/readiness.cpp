/*
 * Sends readiness and stopping notices to the service manager through sd_notify and ignores its
 * result.
 */
#include "daemon/readiness.hpp"

#include <systemd/sd-daemon.h>

#include <string>

namespace kelvane::daemon {

void notify_ready(std::string_view status) {
  const std::string message = "READY=1\nSTATUS=" + std::string(status);
  (void)::sd_notify(0, message.c_str());
}

void notify_stopping() { (void)::sd_notify(0, "STOPPING=1\nSTATUS=stopping"); }

}  // namespace kelvane::daemon
