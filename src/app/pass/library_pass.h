#pragma once

#include "app/pass/pass_lines.h"
#include "app/plan/callbacks.h"
#include "app/settings/config.h"
#include "client/callbacks.h"

namespace zelnor {

class Logger;
class StatusExchange;
class TrelvaneService;

/// The status of an account run that walked its library but could not
/// download some files.
inline constexpr int INCOMPLETE_STATUS = 3;

/// Everything an account pass does once signed in: answers the sign-in-only
/// and listing requests, walks the chosen albums through `passer` and
/// `downloader`, deletes in the cloud when asked, removes local copies of
/// deleted assets, and logs the summary line. Returns 0; 3 when files could
/// not be downloaded; 1 for an unknown library or album. A record that cannot
/// be read costs its asset only; other errors propagate.
int walk_library(Logger& logger, StatusExchange& status_exchange, const GlobalConfig& global, const UserConfig& user,
                 const Passer& passer, const Downloader& downloader, const LpFilenameGenerator& lp_filename_generator,
                 TrelvaneService& icloud);

}  // namespace zelnor
