/*
 * Builds the phrases of a pass's log lines from the account's skip options, albums and sizes, with
 * photo_video_phrase() giving the wording that the closing line and, while no count is known, the
 * opening line share.
 */
#include "app/pass/pass_lines.h"

#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace zelnor {
namespace {

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string joined;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) joined += separator;
    joined += parts[i];
  }
  return joined;
}

}  // namespace

std::string photo_video_phrase(const UserConfig& user) {
  // If both skip options are set, this test wins and the answer is "photos".
  if (user.skip_videos) return "photos";
  if (user.skip_photos) return "videos";
  return "photos and videos";
}

std::string album_phrase(const UserConfig& user) {
  if (user.albums.empty()) return "";
  if (user.albums.size() == 1) return " from album " + user.albums.front();
  return " from albums " + join(user.albums, ",");
}

std::string album_end_message(const UserConfig& user) {
  if (user.dry_run) return fmt::format("[DRY RUN] All {} have been looked at; nothing was downloaded", photo_video_phrase(user));
  return fmt::format("All {} have been downloaded", photo_video_phrase(user));
}

std::string downloading_message(const UserConfig& user, std::optional<long long> count,
                                const std::string& download_root) {
  std::vector<std::string> sizes;
  for (AssetVersionSize size : user.sizes) sizes.emplace_back(enum_value(size));
  std::string count_text = "???";
  std::string count_phrase = photo_video_phrase(user);
  if (count) {
    // A count of 1 reads "the first" with a singular noun, so with skip_videos the line says "the
    // first ... photo"; a count of 0 gives "0 ... photos".
    count_text = *count == 1 ? "the first" : std::to_string(*count);
    if (user.skip_videos || user.skip_photos) {
      count_phrase = std::string(user.skip_videos ? "photo" : "video") + (*count == 1 ? "" : "s");
    } else {
      count_phrase = *count == 1 ? "photo or video" : "photos and videos";
    }
  }
  return fmt::format("Downloading {} {} {} to {} ...", count_text, join(sizes, ","), count_phrase,
                     download_root);
}

}  // namespace zelnor
