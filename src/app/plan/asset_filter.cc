/*
 * Decides by item type and creation time whether an asset is processed, and words the debug line
 * for one that is not. build_passer() binds an account's options into a callable that hands its
 * asset to where_builder(), which turns a creation limit into a point in time and compares it with
 * the asset's. Types are tested before dates and the first rejection ends the check, so an asset
 * logs at most one reason.
 */
#include "app/plan/asset_filter.h"

#include <variant>

#include <fmt/format.h>

#include "client/asset.h"
#include "client/log.h"

namespace zelnor {
namespace {

// A value without zone is first read as local time; if that conversion fails, its instant is used
// as it stands.
SysMicros moment_of(const DateTime& value) {
  if (value.is_aware()) return value.instant;
  if (auto local = to_local(value)) return local->instant;
  return value.instant;
}

}  // namespace

bool datetime_before(const DateTime& a, const DateTime& b) { return moment_of(a) < moment_of(b); }

DateTime offset_to_datetime(const CreationLimit& limit) {
  if (const auto* point = std::get_if<DateTime>(&limit)) return *point;
  DateTime now = local_now();
  // A day is 24 hours here, not a calendar day: at 12:00 on the day clocks go forward an hour, one
  // day back is 11:00 the day before.
  now.instant -= std::get<std::chrono::days>(limit);
  // The offset of the earlier moment may differ across a daylight-saving change.
  return to_local(now).value_or(now);
}

std::string photo_video_phrase_for(AssetItemType desired_item_type) {
  return desired_item_type == AssetItemType::IMAGE ? "photos" : "videos";
}

std::string asset_type_skip_message(AssetItemType desired_item_type,
                                    const FilenameBuilder& filename_builder, const PhotoAsset& photo) {
  const auto item_type = photo.item_type();
  return fmt::format("Skipping {}, only downloading {}. (Item type was: {})", filename_builder(photo),
                     photo_video_phrase_for(desired_item_type),
                     item_type ? enum_name(*item_type) : std::string_view("None"));
}

std::string skip_created_before_message(const DateTime& target_created_date, const PhotoAsset& photo,
                                        const FilenameBuilder& filename_builder) {
  return fmt::format("Skipping {}, as it was created {}, before {}.", filename_builder(photo),
                     datetime_text(photo.created()), datetime_text(target_created_date));
}

std::string skip_created_after_message(const DateTime& target_created_date, const PhotoAsset& photo,
                                       const FilenameBuilder& filename_builder) {
  return fmt::format("Skipping {}, as it was created {}, after {}.", filename_builder(photo),
                     datetime_text(photo.created()), datetime_text(target_created_date));
}

bool where_builder(Logger& logger, bool skip_videos,
                   const std::optional<CreationLimit>& skip_created_before,
                   const std::optional<CreationLimit>& skip_created_after, bool skip_photos,
                   const FilenameBuilder& filename_builder, const PhotoAsset& photo) {
  const auto item_type = photo.item_type();
  // An asset without a known item type matches neither type test, so it passes both even with both
  // skip options set.
  if (skip_videos && item_type == AssetItemType::MOVIE) {
    // The message takes the type still wanted, not the one rejected.
    logger.debug("{}", asset_type_skip_message(AssetItemType::IMAGE, filename_builder, photo));
    return false;
  }
  if (skip_photos && item_type == AssetItemType::IMAGE) {
    logger.debug("{}", asset_type_skip_message(AssetItemType::MOVIE, filename_builder, photo));
    return false;
  }
  if (skip_created_before) {
    const DateTime limit = offset_to_datetime(*skip_created_before);
    if (datetime_before(photo.created(), limit)) {
      logger.debug("{}", skip_created_before_message(limit, photo, filename_builder));
      return false;
    }
  }
  if (skip_created_after) {
    const DateTime limit = offset_to_datetime(*skip_created_after);
    // The swapped arguments ask for strictly after, so an asset created exactly at either limit is
    // kept.
    if (datetime_before(limit, photo.created())) {
      logger.debug("{}", skip_created_after_message(limit, photo, filename_builder));
      return false;
    }
  }
  return true;
}

Passer build_passer(Logger& logger, const UserConfig& user, FilenameBuilder filename_builder) {
  // The logger is captured by reference and must outlive the passer; the options are copied. A
  // limit in days stays in days, so its cutoff moves on from call to call during a long pass.
  return [&logger, skip_videos = user.skip_videos, before = user.skip_created_before,
          after = user.skip_created_after, skip_photos = user.skip_photos,
          filename_builder = std::move(filename_builder)](const PhotoAsset& photo) {
    return where_builder(logger, skip_videos, before, after, skip_photos, filename_builder, photo);
  };
}

}  // namespace zelnor
