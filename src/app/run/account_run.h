#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/auth/callbacks.h"
#include "app/pass/library_pass.h"
#include "app/plan/callbacks.h"
#include "app/settings/config.h"
#include "client/callbacks.h"

namespace zelnor {

class Logger;
class StatusExchange;

/// Writes each exchange record, in order, as JSON indented by two spaces with
/// non-ASCII characters escaped: one call of `write` per record.
void dump_responses(const std::function<void(std::string_view)>& write,
                    const std::vector<nlohmann::ordered_json>& records);

/// Attempts of an account run that end in broken transfers before it gives up.
inline constexpr int MAX_ATTEMPTS = 5;

/// Waits between two attempts.
using AttemptSleep = std::function<void(std::chrono::milliseconds)>;

/// Waits `wait` through `sleep` in steps of at most a second, telling the
/// status record after each (StatusExchange::waited_one_step), so that a
/// service manager's watchdog hears the run through a deliberate wait.
void wait_telling(StatusExchange& status_exchange, std::chrono::milliseconds wait, const AttemptSleep& sleep);

/// The wait after the `failures`-th broken attempt: 1 s doubling with each
/// failure, plus up to half of that again by `jitter` (0 to 1).
std::chrono::milliseconds retry_delay(int failures, double jitter);

/// One pass of one account: takes the account's lock (SessionLock: a second
/// run on the same session files is refused at once, with one line naming
/// the holder, status 1), signs in, answers the sign-in-only and listing
/// requests, walks the chosen albums through `passer` and `downloader`,
/// deletes in the cloud when asked, then removes local copies of deleted
/// assets, and logs a summary line. Returns 0; 3 when files could not be
/// downloaded; 1 for an unknown library or album, for the service failures
/// that the web page cannot fix, and when MAX_ATTEMPTS attempts ended in
/// broken transfers (each starts the next attempt after retry_delay, said
/// when longer than two seconds). A session file that cannot be saved ends
/// the pass with one line: status 3 when the disk is full, else 1. A record
/// that cannot be read costs its asset only. Other errors propagate.
int core_single_run(Logger& logger, StatusExchange& status_exchange, const GlobalConfig& global_config,
                    const UserConfig& user_config, const PasswordProviders& password_providers,
                    const Passer& passer, const Downloader& downloader, const Notificator& notificator,
                    const LpFilenameGenerator& lp_filename_generator);

/// core_single_run with the wait between attempts handed in.
int core_single_run_with_sleep(Logger& logger, StatusExchange& status_exchange, const GlobalConfig& global_config,
                    const UserConfig& user_config, const PasswordProviders& password_providers,
                    const Passer& passer, const Downloader& downloader, const Notificator& notificator,
                    const LpFilenameGenerator& lp_filename_generator, const AttemptSleep& sleep);

}  // namespace zelnor
