#include "app/run/account_run.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <exception>
#include <memory>
#include <optional>
#include <random>
#include <thread>

#include <fmt/format.h>

#include "app/archive/status_report.h"
#include "app/archive/verify.h"
#include "app/auth/authentication.h"
#include "app/auth/error_text.h"
#include "app/auth/password_sources.h"
#include "app/plan/paths.h"
#include "app/record/download_record.h"
#include "app/status/status.h"
#include "app/terminal/progress_bar.h"
#include "app/terminal/terminal.h"
#include "app/transfer/asset_download.h"
#include "client/backoff.h"
#include "client/exceptions.h"
#include "client/log.h"
#include "client/service.h"
#include "client/session.h"
#include "client/session_files.h"
#include "client/session_lock.h"

namespace zelnor {
namespace {

using nlohmann::ordered_json;

// How an attempt ended when it did not return a status.
enum class AttemptFailure { RETRY, FAIL };

bool has_webui_password(const GlobalConfig& global) {
  for (PasswordProvider provider : global.password_providers) {
    if (provider == PasswordProvider::WEBUI) return true;
  }
  return false;
}

// Keeps the order of the table, so sources reach the authenticator in the order they were
// configured.
PasswordProvidersByName by_name(const PasswordProviders& providers) {
  PasswordProvidersByName named;
  for (const auto& [provider, source] : providers) named.emplace_back(enum_value(provider), source);
  return named;
}

// A deliberate wait tells the run's watcher (a service manager's watchdog) at
// least this often that the run is alive.
constexpr std::chrono::milliseconds ALIVE_STEP{1000};

// The account's lock, taken before sign-in and held to the end of the pass;
// nothing, with the status to return, when another run holds it or the lock
// file cannot be made.
std::optional<SessionLock> lock_session(Logger& logger, const UserConfig& user, int& refused) {
  const std::filesystem::path folder = prepare_cookie_directory(user.cookie_directory);
  try {
    return SessionLock(folder, user.username);
  } catch (const SessionInUse& busy) {
    const std::string holder = busy.holder() ? fmt::format(" (pid {})", *busy.holder()) : std::string();
    logger.error("The session files of {} in {} are in use by another zelnor process{}; not starting a second run "
                 "for this account",
                 user.username, folder.string(), holder);
    refused = 1;
  } catch (const SessionFilesError& error) {
    logger.error("{}; not starting a run for this account", error.what());
    refused = error.disk_full() ? INCOMPLETE_STATUS : 1;
  }
  return std::nullopt;
}

// A CLIENT_ID that is set but empty gives an empty string, not nullopt; only an unset variable
// counts as absent.
std::optional<std::string> client_id_from_environment() {
  const char* value = std::getenv("CLIENT_ID");
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// --verify, offline: 0 when every recorded file matches, 3 when one does
// not, 1 when there is nothing to verify against.
int verify_account(Logger& logger, const GlobalConfig& global, const UserConfig& user) {
  if (!user.directory) {
    logger.error("--verify needs the download folder (-d)");
    return 1;
  }
  const auto path =
      DownloadRecord::beside_session(session_path_of(user.cookie_directory, user.username));
  if (!std::filesystem::exists(path)) {
    logger.error("Nothing to verify: there is no download record {} for {}", path.string(), user.username);
    return 1;
  }
  try {
    DownloadRecord record(logger, path);
    VerifySettings settings{normalise_path(*user.directory), user.verify_rate, user.dry_run,
                            !progress_bars_suppressed(global, is_terminal(STDOUT_FILENO))};
    return verify_archive(logger, record, settings).all_match() ? 0 : INCOMPLETE_STATUS;
  } catch (const RecordLocked&) {
    logger.error("The download record {} is in use by another zelnor process; verify when its pass has ended",
                 path.string());
    return 1;
  } catch (const RecordError& error) {
    logger.error("Cannot use the download record {}: {}", path.string(), error.what());
    return 1;
  }
}

}  // namespace

void dump_responses(const std::function<void(std::string_view)>& write,
                    const std::vector<nlohmann::ordered_json>& records) {
  // Bodies and headers are the service's bytes, which need not be UTF-8
  // (a Latin-1 error page): those are written with replacement characters.
  for (const auto& record : records) {
    // The strict default of the JSON library throws on invalid UTF-8. Here that would happen
    // inside a catch handler and replace the failure being reported.
    write(record.dump(2, ' ', true, nlohmann::ordered_json::error_handler_t::replace));
  }
}

void wait_telling(StatusExchange& status_exchange, std::chrono::milliseconds wait, const AttemptSleep& sleep) {
  while (wait > std::chrono::milliseconds(0)) {
    const auto step = std::min(wait, ALIVE_STEP);
    sleep(step);
    status_exchange.waited_one_step();
    wait -= step;
  }
}

std::chrono::milliseconds retry_delay(int failures, double jitter) {
  // The first failure gives 1000 ms and the fourth 8000 ms. The clamp makes 0 or less count as the
  // first failure and stops the shift at 20, so a large count cannot overflow. With 3 failures and
  // a jitter of 0.5 the result is 4000 + 1000 = 5000 ms.
  const auto base = std::chrono::milliseconds(1000LL << std::clamp(failures - 1, 0, 20));
  return base + std::chrono::milliseconds(static_cast<long long>(static_cast<double>(base.count()) *
                                                                 std::clamp(jitter, 0.0, 1.0) / 2));
}

static void sleep_plainly(std::chrono::milliseconds delay) { std::this_thread::sleep_for(delay); }

int core_single_run(Logger& logger, StatusExchange& status_exchange, const GlobalConfig& global_config,
                    const UserConfig& user_config, const PasswordProviders& password_providers,
                    const Passer& passer, const Downloader& downloader, const Notificator& notificator,
                    const LpFilenameGenerator& lp_filename_generator) {
  return core_single_run_with_sleep(
      logger, status_exchange, global_config, user_config, password_providers, passer, downloader, notificator,
      lp_filename_generator,
      [&status_exchange](std::chrono::milliseconds delay) { wait_telling(status_exchange, delay, sleep_plainly); });
}

int core_single_run_with_sleep(Logger& logger, StatusExchange& status_exchange, const GlobalConfig& global_config,
                               const UserConfig& user_config, const PasswordProviders& password_providers,
                               const Passer& passer, const Downloader& downloader, const Notificator& notificator,
                               const LpFilenameGenerator& lp_filename_generator, const AttemptSleep& sleep) {
  if (user_config.status_report) {
    const auto session = session_path_of(user_config.cookie_directory, user_config.username);
    return print_status_report(logger, user_config.username, DownloadRecord::beside_session(session).string(),
                               standard_line_printer());
  }
  if (user_config.verify) {
    const int verified = verify_account(logger, global_config, user_config);
    if (!user_config.repair || verified == 1) return verified;
  }
  const bool webui_password = has_webui_password(global_config);
  const bool webui_code = global_config.mfa_provider == MFAProvider::WEBUI;
  const auto dump = [&logger](const std::vector<ordered_json>& records) {
    dump_responses([&logger](std::string_view text) { logger.debug("{}", text); }, records);
  };
  // The web page can show a failure and take a new password or code.
  const auto publish = [&](const std::string& text) { return update_auth_error_in_webui(status_exchange, text); };
  // A failure is said as a person would, on one line; the exchanges of the
  // sign-in that led to it follow at debug. The session has already logged
  // the errors it mapped at error level: those are repeated at info only.
  const auto report = [&](const std::exception& error, const std::vector<ordered_json>& records,
                          LogSeverity severity = LogSeverity::ERROR) {
    const std::string text = readable_error(error);
    logger.log(severity, text);
    dump(records);
    return text;
  };
  // A failure of the service: with a web source, the page shows it and a new
  // attempt starts once the page accepted it.
  const auto shown_for_new_answer = [&](const std::exception& error, const std::vector<ordered_json>& records,
                                        LogSeverity severity = LogSeverity::ERROR) {
    const std::string text = report(error, records, severity);
    return (webui_password || webui_code) && publish(text);
  };

  int refused = 0;
  const std::optional<SessionLock> lock = lock_session(logger, user_config, refused);
  if (!lock) return refused;

  int transfer_failures = 0;
  std::mt19937 random(std::random_device{}());
  std::uniform_real_distribution<double> jitter(0.0, 1.0);
  while (true) {
    std::vector<ordered_json> captured_responses;
    try {
      std::unique_ptr<TrelvaneService> icloud = authenticator(
          logger, global_config.domain, by_name(password_providers), global_config.mfa_provider,
          status_exchange, user_config.username, notificator,
          [&captured_responses](const ordered_json& record) { captured_responses.push_back(record); },
          user_config.cookie_directory, client_id_from_environment());
      // Only the exchanges of sign-in are kept for a failure report.
      icloud->set_response_observer({});
      // The library's own waits (a listing page asked again) keep the watchdog fed.
      icloud->session().set_pause([&status_exchange](std::chrono::milliseconds wait) {
        wait_telling(status_exchange, wait, sleep_plainly);
      });
      return walk_library(logger, status_exchange, global_config, user_config, passer, downloader,
                          lp_filename_generator, *icloud);
    } catch (const TrelvaneFailedLoginException& error) {
      const std::string text = report(error, captured_responses);
      if (webui_password && publish(text)) continue;
      return 1;
    } catch (const TrelvaneFailedMFAException& error) {
      const std::string text = report(error, captured_responses);
      if (!webui_code) return 1;
      publish(text);
      continue;
    } catch (const NoPasswordError&) {
      // The person's to mend, not an unexpected error: one line with the way out.
      logger.error("{}", no_password_message(global_config, user_config, standard_console().interactive()));
      return 1;
    } catch (const TrelvaneAPIResponseException& error) {
      // Service not activated is one of these.
      if (shown_for_new_answer(error, captured_responses, LogSeverity::INFO)) continue;
      return 1;
    } catch (const TrelvaneServiceUnavailableException& error) {
      if (shown_for_new_answer(error, captured_responses)) continue;
      return 1;
    } catch (const TrelvaneConnectionErrorException& error) {
      if (shown_for_new_answer(error, captured_responses)) continue;
      return 1;
    } catch (const HttpTransferError& error) {
      logger.debug("{}", error.what());
      // A server that breaks every answer must not be asked again at once and for ever.
      if (++transfer_failures >= MAX_ATTEMPTS) {
        logger.error("Giving up after {} attempts, the transfers kept breaking: {}", MAX_ATTEMPTS, error.what());
        return 1;
      }
      logger.debug("Retrying...");
      const std::chrono::milliseconds delay = retry_delay(transfer_failures, jitter(random));
      if (delay > SAID_WAIT) {
        logger.info("Waiting {} before signing in again: a transfer broke off ({})", wait_text(delay),
                    error.what());
      }
      sleep(delay);
      continue;
    } catch (const SessionFilesError& error) {
      // The session on disk stays as it was; every later exchange would fail alike.
      logger.error("{}; ending this pass, the next one goes on", error.what());
      return error.disk_full() ? INCOMPLETE_STATUS : 1;
    } catch (...) {
      dump(captured_responses);
      throw;
    }
  }
}

}  // namespace zelnor
