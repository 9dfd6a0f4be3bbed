#include "app/run/run_driver.h"

#include <unistd.h>

#include <exception>
#include <memory>

#include "app/notify/service_notifier.h"
#include "app/terminal/progress_bar.h"
#include "app/terminal/terminal.h"
#include "app/run/account_functions.h"
#include "app/run/account_run.h"
#include "app/web/server.h"

namespace zelnor {
namespace {

LogSeverity severity_of(LogLevel level) {
  switch (level) {
    case LogLevel::DEBUG: return LogSeverity::DEBUG;
    case LogLevel::INFO: return LogSeverity::INFO;
    case LogLevel::ERROR: return LogSeverity::ERROR;
  }
  return LogSeverity::DEBUG;
}

bool watching(const GlobalConfig& global) { return global.watch_with_interval.value_or(0) != 0; }

}  // namespace

DriverHooks& driver_hooks() {
  static DriverHooks hooks = [] {
    DriverHooks defaults;
    defaults.serve_app = start_serve_app_thread;
    return defaults;
  }();
  return hooks;
}

Logger& create_logger(const GlobalConfig& global) {
  // Every logger of the process writes through the progress display, so a
  // bar on the screen is cleared before a line and drawn again after it.
  set_log_sink([](const LogRecord& record) {
    // A line per file on a pass: one buffer per thread, not one per line.
    thread_local std::string line;
    format_log_line(record, line);
    ProgressDisplay::instance().write_line(line, record.severity == LogSeverity::DEBUG);
  });
  Logger& logger = Logger::get("zelnor");
  logger.set_disabled(global.only_print_filenames);
  logger.set_level(severity_of(global.log_level));
  // The client library's loggers show their warnings and errors only.
  Logger::get("trelvane").set_level(LogSeverity::WARNING);
  return logger;
}

int _process_all_users_once(const GlobalConfig& global, const std::vector<UserConfig>& users,
                            Logger& logger, StatusExchange& status, const AccountRun& account_run) {
  status.set_global_config(global);
  status.set_user_configs(users);
  int status_of_pass = 0;
  for (const UserConfig& user : users) {
    AccountFunctions functions = build_account_functions(logger, status, global, user);
    status.set_current_user(user.username);
    logger.info("Processing user: {}", user.username);
    status.get_figures().pass_started(user.username);
    int result = 1;
    try {
      result = account_run(logger, status, global, user, functions.password_providers, functions.passer,
                           functions.downloader, functions.notificator, functions.lp_filename_generator);
    } catch (const std::exception& error) {
      // Watch mode runs for months: one account's bad pass must not end it.
      if (!watching(global)) throw;
      logger.error("Unexpected error for user {}: {}", user.username, error.what());
    }
    status.get_figures().pass_ended(user.username, result);
    if (result == 0) continue;
    if (result == INCOMPLETE_STATUS) {
      // The account was walked; the others still get their turn.
      status_of_pass = INCOMPLETE_STATUS;
      if (!watching(global)) continue;
    } else if (!watching(global)) {
      return result;
    }
    logger.error("Error processing user {}, continuing with next user...", user.username);
  }
  return watching(global) ? 0 : status_of_pass;
}

int run_with_configs(const GlobalConfig& global, const std::vector<UserConfig>& users,
                     const AccountRun& account_run, const DriverHooks& hooks) {
  Logger& logger = create_logger(global);
  auto status_owner = std::make_unique<StatusExchange>();
  StatusExchange& status = *status_owner;

  bool web_needed = global.mfa_provider == MFAProvider::WEBUI;
  for (PasswordProvider provider : global.password_providers) {
    web_needed = web_needed || provider == PasswordProvider::WEBUI;
  }
  const bool web_page = (web_needed || global.webui) && hooks.serve_app;
  for (const UserConfig& user : users) status.get_figures().add_account(user.username);
  status.hear_transfers();

  // Under systemd (Type=notify): ready once the page listens, status lines,
  // watchdog pings while the run moves, and STOPPING=1 on every way out.
  std::unique_ptr<ServiceNotifier> notifier = ServiceNotifier::from_environment();
  if (notifier) notifier->watch(status, web_page);
  struct SaysStopping {
    ServiceNotifier* notifier;
    ~SaysStopping() {
      if (notifier) notifier->stopping();
    }
  } says_stopping{notifier.get()};

  // The server says "Starting web server..." itself: the page alone needs no line of its own here.
  if (web_needed) logger.info("Starting web server for WebUI authentication...");
  if (web_page) {
    hooks.serve_app(logger, status);
    // The server thread is never joined and reads the exchange (and through
    // it the notifier) until the process ends, also after this function has
    // returned: keep them alive.
    static auto* kept_for_web = new std::vector<std::unique_ptr<StatusExchange>>();
    static auto* kept_notifiers = new std::vector<std::unique_ptr<ServiceNotifier>>();
    kept_for_web->push_back(std::move(status_owner));
    if (notifier) kept_notifiers->push_back(std::move(notifier));
  }

  if (!watching(global)) return _process_all_users_once(global, users, logger, status, account_run);

  bool stdout_tty = hooks.stdout_is_terminal ? hooks.stdout_is_terminal() : is_terminal(STDOUT_FILENO);
  bool bars_hidden = progress_bars_suppressed(global, stdout_tty);
  long long interval = *global.watch_with_interval;
  Progress& progress = status.get_progress();
  while (true) {
    int result = _process_all_users_once(global, users, logger, status, account_run);
    if (result == 0 && !users.empty() &&
        (users.front().auth_only || users.front().list_albums || users.front().list_libraries)) {
      return 0;
    }
    status.clear_current_user();
    logger.info("Waiting for {} sec...", interval);
    ProgressBar bar("Waiting...", interval > 0 ? interval : 0, !bars_hidden && interval > 0);
    for (long long k = 0; k < interval; ++k) {
      progress.set_waiting(interval - k);
      if (progress.resume()) {
        progress.reset();
        break;
      }
      hooks.sleep_one_second();
      bar.advance();
    }
    bar.close();
  }
}

}  // namespace zelnor
