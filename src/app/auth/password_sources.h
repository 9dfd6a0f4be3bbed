#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "app/settings/config.h"
#include "app/auth/callbacks.h"

namespace zelnor {

class Console;
class Logger;
class StatusExchange;

/// How often a run waiting for an answer from the web page looks at the status record.
inline constexpr std::chrono::milliseconds WEB_POLL_INTERVAL = std::chrono::seconds(1);
/// How often a run that waits for the web page repeats that the web server is down.
inline constexpr std::chrono::seconds SERVER_ERROR_REPEAT = std::chrono::seconds(60);

/// A reader that always gives `password` (nothing when it is absent).
PasswordReader create_constant_password_provider(std::optional<std::string> password);

/// Asks "iCloud Password for {user}:" and reads a line without echo on a
/// terminal; without a terminal it reads a line of the input without asking.
/// Nothing at the end of input (after a prompt, its line is ended).
std::optional<std::string> ask_password_in_console(const std::string& user);
std::optional<std::string> ask_password_in_console(const std::string& user, Console& console);

/// The one line of an account for which no source gave a password: which
/// sources were tried, why each gave nothing, and how to give one.
std::string no_password_message(const GlobalConfig& global_config, const UserConfig& user_config,
                                bool console_is_terminal);

/// Asks the web page for a password through the status record and waits for it
/// without a time limit. Gives nothing when another exchange is under way or
/// the posted password is empty; never throws.
std::optional<std::string> get_password_from_webui(
    Logger& logger, StatusExchange& status_exchange, const std::string& user,
    std::chrono::milliseconds poll_interval = WEB_POLL_INTERVAL);

/// Ends a web password check that succeeded (CHECKING_PASSWORD to NO_INPUT_NEEDED);
/// does nothing in any other state.
void update_password_status_in_webui(StatusExchange& status_exchange, const std::string& user,
                                     const std::string& password);

/// Shows `error` on the page; true only while a password or code is being checked.
bool update_auth_error_in_webui(StatusExchange& status_exchange, const std::string& error);

/// A writer that does nothing.
void dummy_password_writter(const std::string& user, const std::string& password);

/// A writer that stores the password in the keyring; a failure is logged as a
/// warning "Password was not saved to keyring" and goes no further.
PasswordWriter keyring_password_writter(Logger& logger);

/// The account's password sources in the configured order. `logger` and
/// `status_exchange` must outlive the table.
PasswordProviders build_password_providers(const GlobalConfig& global_config,
                                           const UserConfig& user_config, Logger& logger,
                                           StatusExchange& status_exchange);

/// Logs, at error, why the web server is not running while the run waits for
/// the web page: at the first call that sees the failure, then after each
/// SERVER_ERROR_REPEAT. Owned by one waiting loop.
class ServerErrorReporter {
 public:
  ServerErrorReporter(Logger& logger, const StatusExchange& status_exchange,
                      std::string waiting_for);
  void check();

 private:
  Logger& logger_;
  const StatusExchange& status_exchange_;
  std::string waiting_for_;
  std::optional<std::chrono::steady_clock::time_point> last_report_;
};

}  // namespace zelnor
