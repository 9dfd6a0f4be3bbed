#pragma once

#include <optional>
#include <string>

#include "app/plan/callbacks.h"
#include "app/settings/config.h"
#include "client/callbacks.h"

namespace zelnor {

class Counter;
class Logger;
class StatusExchange;
class TrelvaneService;

/// True when `until_found` is present and the counter has reached it.
bool should_break(const Counter& counter, const std::optional<long long>& until_found);

/// "photos", "videos" or "photos and videos", after the account's skip options.
std::string photo_video_phrase(const UserConfig& user);
/// "", " from album A" or " from albums A,B".
std::string album_phrase(const UserConfig& user);
/// The opening line of an album pass, "Downloading ... to <root> ...".
std::string downloading_message(const UserConfig& user, std::optional<long long> count,
                                const std::string& download_root);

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
