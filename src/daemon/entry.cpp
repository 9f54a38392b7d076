/*
 * Parses the command line, builds the daemon configuration and runs the bridge until the shutdown
 * flag is raised, turning every outcome into a process exit status. run blocks the watched
 * signals, raises the file limit and rejects arguments that are not UTF-8, then hands over to
 * run_daemon. Any exception escaping that path is logged as fatal and the process exits with
 * status 1.
 */
#include "daemon/entry.hpp"

#include <unistd.h>

#include <exception>
#include <string>
#include <vector>

#include "common/log.hpp"
#include "common/utf8.hpp"
#include "config/daemon_config.hpp"
#include "config/text.hpp"
#include "daemon/cli.hpp"
#include "daemon/fd_limit.hpp"
#include "daemon/readiness.hpp"
#include "daemon/server.hpp"
#include "daemon/signals.hpp"

namespace kelvane::daemon {

namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;

// Prints the message and then the full help text, both to standard error, and always returns the
// failure status.
int usage_error(const std::string& message) {
  write_raw_line(STDERR_FILENO, "error: " + message);
  write_raw_line(STDERR_FILENO, kHelpText);
  return kExitFailure;
}

int run_daemon(const std::vector<std::string>& args) {
  auto cli = parse(args);
  if (!cli) return usage_error(cli.error().message());
  // Help wins over version when both are given.
  if (cli->help) {
    write_raw_line(STDOUT_FILENO, kHelpText);
    return kExitOk;
  }
  if (cli->version) {
    write_raw_line(STDOUT_FILENO, kVersionText);
    return kExitOk;
  }

  // Configuration is layered: built-in development defaults, replaced as a whole by a config file
  // when one is named, then single fields overridden by the listen, domain and log-level options.
  config::DaemonConfig config = config::default_for_dev();
  if (cli->config) {
    auto loaded = config::load_from_file(*cli->config);
    if (!loaded) {
      const ServerError error = ServerError::io("config: " + loaded.error().message());
      log_line(error.line());
      return error.exit_status();
    }
    config = std::move(*loaded);
  }
  if (cli->listen) config.listen = *cli->listen;
  if (cli->domain) config.domain = *cli->domain;
  if (cli->log_level) config.log_level = *cli->log_level;

  auto handle = start(std::move(config));
  if (!handle) {
    log_line(handle.error().line());
    return handle.error().exit_status();
  }
  log_line("running on " + handle->bound_address);
  notify_ready("serving on " + handle->bound_address);
  // Blocks the main thread until the flag is raised, and teardown starts only after that.
  wait_for_flag(handle->shutdown_flag);
  notify_stopping();
  handle->shutdown();
  return kExitOk;
}

}  // namespace

int run(int argc, char** argv) {
  try {
    // Before any thread exists, so that every thread inherits the blocked signals.
    block_watched_signals();
    raise_open_file_limit();
    // Skips argv[0] when it is present, and the check below numbers arguments from 1, so the first
    // option given is reported as argument 1.
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    for (std::size_t i = 0; i < args.size(); ++i) {
      if (!is_valid_utf8(args[i])) {
        return usage_error("argument " + std::to_string(i + 1) + " is not valid UTF-8");
      }
    }
    return run_daemon(args);
  } catch (const std::exception& e) {
    log_line(std::string("fatal: ") + e.what());
  } catch (...) {
    log_line("fatal: unknown exception");
  }
  return kExitFailure;
}

}  // namespace kelvane::daemon
