#include "app/auth/password_sources.h"

#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "app/terminal/console.h"
#include "app/status/status.h"
#include "client/keyring.h"
#include "client/log.h"

namespace zelnor {

PasswordReader create_constant_password_provider(std::optional<std::string> password) {
  // The lambda owns its copy of the password, so the reader does not depend on the configuration
  // it was built from.
  return [password = std::move(password)](const std::string&) { return password; };
}

std::optional<std::string> ask_password_in_console(const std::string& user) {
  return ask_password_in_console(user, standard_console());
}

std::optional<std::string> ask_password_in_console(const std::string& user, Console& console) {
  // Piped input is read without a prompt that nobody would answer, and that
  // would stay on the line of whatever comes next.
  if (!console.interactive()) return console.read_secret_line();
  console.write("iCloud Password for " + user + ":");
  std::optional<std::string> password = console.read_secret_line();
  if (!password) console.write("\n");
  return password;
}

std::string no_password_message(const GlobalConfig& global_config, const UserConfig& user_config,
                                bool console_is_terminal) {
  std::string tried;
  std::vector<std::string> ways;
  bool parameter = false;
  bool webui = false;
  for (PasswordProvider provider : global_config.password_providers) {
    std::string why;
    switch (provider) {
      case PasswordProvider::PARAMETER:
        parameter = true;
        why = user_config.password ? "-p was empty" : "no -p given";
        break;
      case PasswordProvider::KEYRING:
        why = "no password stored";
        break;
      case PasswordProvider::CONSOLE:
        why = console_is_terminal ? "nothing typed" : "no terminal";
        if (!console_is_terminal) ways.emplace_back("type it when zelnor runs on a terminal");
        break;
      case PasswordProvider::WEBUI:
        webui = true;
        why = "no password from the web page";
        break;
    }
    tried += fmt::format("{}{} ({})", tried.empty() ? "" : ", ", enum_value(provider), why);
  }
  ways.insert(ways.begin(), parameter ? "-p PASSWORD" : "--password-provider parameter -p PASSWORD");
  if (!webui) ways.emplace_back("enter it on the web page with --password-provider webui");
  std::string how;
  for (std::size_t i = 0; i < ways.size(); ++i) {
    how += (i == 0 ? "" : i + 1 == ways.size() ? " or " : ", ") + ways[i];
  }
  return fmt::format("None of providers gave password for {}: tried {}. Give it with {}", user_config.username,
                     tried.empty() ? std::string("no source") : tried, how);
}

ServerErrorReporter::ServerErrorReporter(Logger& logger, const StatusExchange& status_exchange,
                                         std::string waiting_for)
    : logger_(logger), status_exchange_(status_exchange), waiting_for_(std::move(waiting_for)) {}

void ServerErrorReporter::check() {
  // Called at every step of a wait for an answer: a run that waits is alive.
  status_exchange_.waited_one_step();
  std::optional<std::string> error = status_exchange_.get_server_error();
  if (!error) return;
  const auto now = std::chrono::steady_clock::now();
  // An empty last_report_ lets the first failure through at once. After a report at second 0,
  // calls at seconds 1 to 59 stay silent and the next report comes at second 60 or later. The time
  // is kept when the error goes away, so a new failure inside that span is held back too.
  if (last_report_ && now - *last_report_ < SERVER_ERROR_REPEAT) return;
  last_report_ = now;
  logger_.error("Waiting for {} from the web UI, but the web server is not running: {}",
                waiting_for_, *error);
}

std::optional<std::string> get_password_from_webui(Logger& logger, StatusExchange& status_exchange,
                                                   const std::string& /*user*/,
                                                   std::chrono::milliseconds poll_interval) {
  // The change happens only from NO_INPUT_NEEDED, so a request cannot overwrite an exchange that
  // is already under way.
  if (!status_exchange.replace_status(Status::NO_INPUT_NEEDED, Status::NEED_PASSWORD)) {
    logger.error("Expected NO_INPUT_NEEDED, but got something else");
    return std::nullopt;
  }
  ServerErrorReporter server_error(logger, status_exchange, "a password");
  // The check runs before the first look at the status and after each sleep, so every pass marks
  // the run as alive.
  for (server_error.check(); status_exchange.get_status() == Status::NEED_PASSWORD;
       server_error.check()) {
    std::this_thread::sleep_for(poll_interval);
  }
  // Any status other than NEED_PASSWORD ends the wait, so this confirms that an answer really came
  // before the payload is read.
  if (!status_exchange.replace_status(Status::SUPPLIED_PASSWORD, Status::CHECKING_PASSWORD))
    return std::nullopt;
  std::optional<std::string> password = status_exchange.get_payload();
  if (!password || password->empty()) {
    logger.error("Internal error: did not get password for SUPPLIED_PASSWORD status");
    // No check will follow an empty answer, and a status left at CHECKING_PASSWORD would make the
    // next request fail at its first step.
    status_exchange.replace_status(Status::CHECKING_PASSWORD, Status::NO_INPUT_NEEDED);
    return std::nullopt;
  }
  return password;
}

void update_password_status_in_webui(StatusExchange& status_exchange, const std::string& /*user*/,
                                     const std::string& /*password*/) {
  status_exchange.replace_status(Status::CHECKING_PASSWORD, Status::NO_INPUT_NEEDED);
}

bool update_auth_error_in_webui(StatusExchange& status_exchange, const std::string& error) {
  return status_exchange.set_error(error);
}

void dummy_password_writter(const std::string& /*user*/, const std::string& /*password*/) {}

PasswordWriter keyring_password_writter(Logger& logger) {
  return [&logger](const std::string& user, const std::string& password) {
    try {
      store_password_in_keyring(user, password);
    } catch (const std::exception& error) {
      // A writer must not fail; the store's text never holds the password.
      logger.warning("Password was not saved to keyring");
      logger.debug("{}", error.what());
    }
  };
}

PasswordProviders build_password_providers(const GlobalConfig& global_config,
                                           const UserConfig& user_config, Logger& logger,
                                           StatusExchange& status_exchange) {
  PasswordProviders providers;
  for (PasswordProvider provider : global_config.password_providers) {
    PasswordSource source;
    switch (provider) {
      case PasswordProvider::PARAMETER:
        source = {create_constant_password_provider(user_config.password), dummy_password_writter};
        break;
      case PasswordProvider::KEYRING:
        source = {get_password_from_keyring, keyring_password_writter(logger)};
        break;
      case PasswordProvider::CONSOLE:
        // The lambda settles which overload is meant; the bare function name would be ambiguous
        // here.
        source = {[](const std::string& user) { return ask_password_in_console(user); },
                  dummy_password_writter};
        break;
      case PasswordProvider::WEBUI:
        source = {[&logger, &status_exchange](const std::string& user) {
                    return get_password_from_webui(logger, status_exchange, user);
                  },
                  [&status_exchange](const std::string& user, const std::string& password) {
                    update_password_status_in_webui(status_exchange, user, password);
                  }};
        break;
    }
    providers.emplace_back(provider, std::move(source));
  }
  return providers;
}

}  // namespace zelnor
