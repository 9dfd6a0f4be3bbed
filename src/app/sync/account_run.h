#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/cli/config.h"
#include "app/sync/callbacks.h"
#include "client/callbacks.h"

namespace zelnor {

class Counter;
class Logger;
class StatusExchange;

/// Writes each exchange record, in order, as JSON indented by two spaces with
/// non-ASCII characters escaped: one call of `write` per record.
void dump_responses(const std::function<void(std::string_view)>& write,
                    const std::vector<nlohmann::ordered_json>& records);

/// True when `until_found` is present and the counter has reached it.
bool should_break(const Counter& counter, const std::optional<long long>& until_found);

/// "photos", "videos" or "photos and videos", after the account's skip options.
std::string photo_video_phrase(const UserConfig& user);
/// "", " from album A" or " from albums A,B".
std::string album_phrase(const UserConfig& user);
/// The opening line of an album pass, "Downloading ... to <root> ...".
std::string downloading_message(const UserConfig& user, std::optional<long long> count,
                                const std::string& download_root);

/// One pass of one account: signs in, answers the sign-in-only and listing
/// requests, walks the chosen albums through `passer` and `downloader`,
/// deletes in the cloud when asked, then removes local copies of deleted
/// assets. Returns 0, or 1 for an unknown library or album and for the
/// service failures that the web page cannot fix; a broken transfer starts
/// the attempt again. Other errors propagate.
int core_single_run(Logger& logger, StatusExchange& status_exchange, const GlobalConfig& global_config,
                    const UserConfig& user_config, const PasswordProviders& password_providers,
                    const Passer& passer, const Downloader& downloader, const Notificator& notificator,
                    const LpFilenameGenerator& lp_filename_generator);

}  // namespace zelnor
