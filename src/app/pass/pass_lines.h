#pragma once

// The phrases of the lines a pass logs about what it walks.

#include <optional>
#include <string>

#include "app/settings/config.h"

namespace zelnor {

/// "photos", "videos" or "photos and videos", after the account's skip options.
std::string photo_video_phrase(const UserConfig& user);
/// "", " from album A" or " from albums A,B".
std::string album_phrase(const UserConfig& user);
/// The line that ends an album pass that was not cancelled: "All photos and
/// videos have been downloaded", or in a dry run what it did instead.
std::string album_end_message(const UserConfig& user);
/// The opening line of an album pass, "Downloading ... to <root> ...".
std::string downloading_message(const UserConfig& user, std::optional<long long> count,
                                const std::string& download_root);

}  // namespace zelnor
