#include "app/pass/pass_choice.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "app/plan/paths.h"
#include "client/datetime.h"
#include "client/enum_table.h"
#include "client/file_match.h"
#include "client/live_photo_mov_filename_policy.h"
#include "client/raw_policy.h"
#include "client/version_size.h"

namespace zelnor {
namespace {

constexpr std::int64_t DAY_SECONDS = 86'400;

std::string limit_text(const std::optional<CreationLimit>& limit) {
  if (!limit) return "-";
  if (const auto* days = std::get_if<std::chrono::days>(&*limit)) return fmt::format("{}d", days->count());
  return datetime_text(std::get<DateTime>(*limit));
}

bool moves_with_the_clock(const std::optional<CreationLimit>& limit) {
  return limit && std::holds_alternative<std::chrono::days>(*limit);
}

std::string local_minute(std::int64_t seconds) {
  const auto moment = datetime_from_unix_seconds(static_cast<double>(seconds));
  const auto local = moment ? to_local(*moment) : std::nullopt;
  return local ? format_datetime(*local, "%Y-%m-%d %H:%M") : iso_utc_text(seconds);
}

// The host's time zone as configured: a walk would file photos under other
// dates once it changes.
std::string local_zone() {
  const char* zone = std::getenv("TZ");
  std::error_code ignored;
  const std::filesystem::path target = std::filesystem::read_symlink("/etc/localtime", ignored);
  return std::string(zone != nullptr ? zone : "") + "@" + target.string();
}

// Tokens of a walk that noted no photo the window keeps cannot tell a
// delta pass which photos aged out of it: the window's text says that it did.
std::string keep_days_text(const std::optional<long long>& days) {
  return days ? fmt::format("{},noted", *days) : "-";
}

PassChoice walk(std::string why, bool keeps_tokens) {
  return {PassKind::FULL_WALK, "Walking the whole library: " + why, keeps_tokens};
}

}  // namespace

std::string_view pass_kind_text(PassKind kind) { return kind == PassKind::DELTA ? "delta" : "full walk"; }

std::string walking_instead(const std::string& why) { return "Walking the whole library: " + why; }

std::string pass_settings(const GlobalConfig& global, const UserConfig& user) {
  std::string sizes;
  for (AssetVersionSize size : user.sizes) sizes += fmt::format("{},", enum_value(size));
  std::string smart;
  for (const std::string& album : user.album_folders_smart) smart += album + ",";
  // Every field is named, so that a new one changes the text of every record.
  return fmt::format(
      "directory={}|library={}|folders={}|sizes={}|live={}|force_size={}|skip_videos={}|skip_photos={}|"
      "skip_live={}|before={}|after={}|policy={}|unicode={}|mov={}|raw={}|exif={}|xmp={}|auto_delete={}|"
      "delete_after={}|keep_days={}|albums={}|albums_dir={}|links={}|smart={}|locale={}|zone={}",
      normalise_path(user.directory.value_or("")), user.library, user.folder_structure, sizes,
      enum_value(user.live_photo_size), user.force_size, user.skip_videos, user.skip_photos, user.skip_live_photos,
      limit_text(user.skip_created_before), limit_text(user.skip_created_after), enum_value(user.file_match_policy),
      user.keep_unicode_in_filenames, enum_value(user.live_photo_mov_filename_policy), enum_value(user.align_raw),
      user.set_exif_datetime, user.xmp_sidecar, user.auto_delete, user.delete_after_download,
      keep_days_text(user.keep_icloud_recent_days), user.album_folders,
      user.album_folders_directory.value_or(""), user.album_links, smart, global.use_os_locale, local_zone());
}

PassChoice choose_pass(const GlobalConfig& global, const UserConfig& user, const std::optional<ChangeTokens>& kept,
                       bool has_record, std::int64_t now) {
  // Options that need the listing itself: its order, or all of it.
  if (global.only_print_filenames) return walk("--only-print-filenames lists every file", false);
  if (user.recent) return walk("--recent takes the newest photos of the listing", false);
  if (user.until_found) return walk("--until-found walks the listing until it finds photos it has", false);
  if (!user.albums.empty()) return walk("--album walks the album's listing", false);
  if (user.record_existing) return walk("--record-existing needs every photo of the library", !user.dry_run);
  // What moves with the clock, not with the library, shows in no change;
  // photos aging out of a keep window are found in the record instead.
  if (moves_with_the_clock(user.skip_created_before)) {
    return walk("--skip-created-before with days moves with the clock", false);
  }
  if (moves_with_the_clock(user.skip_created_after)) {
    return walk("--skip-created-after with days moves with the clock", false);
  }
  if (!has_record) return walk("no download record to keep change tokens in", false);
  const bool keeps = !user.dry_run;
  if (user.full_walk) return walk("--full-walk", keeps);
  if (!kept) return walk("no change token yet", keeps);
  if (kept->settings != pass_settings(global, user)) return walk("the settings changed since the last full walk", keeps);
  if (user.full_walk_every > 0 && now - kept->walked >= user.full_walk_every * DAY_SECONDS) {
    return walk(fmt::format("the last full walk was on {} (--full-walk-every {})", local_minute(kept->walked),
                            user.full_walk_every),
                keeps);
  }
  return {PassKind::DELTA, fmt::format("Looking for changes since {}...", local_minute(kept->taken)), keeps};
}

}  // namespace zelnor
