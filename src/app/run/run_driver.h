#pragma once

#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "app/auth/callbacks.h"
#include "app/plan/callbacks.h"
#include "app/settings/config.h"
#include "app/status/status.h"
#include "client/callbacks.h"
#include "client/log.h"

namespace zelnor {

/// One account's run, called with core_single_run's parameters; returns 0 or 1.
using AccountRun = std::function<int(
    Logger& logger, StatusExchange& status, const GlobalConfig& global, const UserConfig& user,
    const PasswordProviders& password_providers, const Passer& passer, const Downloader& downloader,
    const Notificator& notificator, const LpFilenameGenerator& lp_filename_generator)>;

/// Starts the web UI on a thread of its own that does not keep the process
/// alive; must return without waiting for the server to be ready.
using ServeApp = std::function<void(Logger& logger, StatusExchange& status)>;

/// What the driver needs from the outside world, replaceable by the wiring
/// code and by tests.
struct DriverHooks {
  /// Null until the web UI is wired in; then the web server is started through it.
  ServeApp serve_app;
  /// One step of the watch pause.
  std::function<void()> sleep_one_second = [] {
    std::this_thread::sleep_for(std::chrono::seconds(1));
  };
  /// Whether standard output is a terminal (bars are hidden when it is not).
  std::function<bool()> stdout_is_terminal;
};

/// The process's hooks, used when none are handed in.
DriverHooks& driver_hooks();

/// Configures the log output (lines on standard output through the progress
/// display) and returns the program logger "zelnor", silent in print-only mode.
Logger& create_logger(const GlobalConfig& global);

/// Runs every account once, or for ever with a pause between passes when a
/// watch interval is set. Returns 0, or the first failing account's status
/// in run-once mode. Errors escaping an account run end a run-once run;
/// watch mode logs them and goes on.
int run_with_configs(const GlobalConfig& global, const std::vector<UserConfig>& users,
                     const AccountRun& account_run, const DriverHooks& hooks = driver_hooks());

/// One pass over all accounts in order; 0, the first failing account's status,
/// or INCOMPLETE_STATUS when every account was walked but some files could not
/// be downloaded (run-once mode only: in watch mode failures, unexpected
/// errors included, are logged and skipped).
int _process_all_users_once(const GlobalConfig& global, const std::vector<UserConfig>& users,
                            Logger& logger, StatusExchange& status, const AccountRun& account_run);

}  // namespace zelnor
