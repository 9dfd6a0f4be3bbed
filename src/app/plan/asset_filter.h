#pragma once

#include <optional>
#include <string>

#include "app/plan/callbacks.h"
#include "app/settings/config.h"
#include "client/callbacks.h"
#include "client/datetime.h"
#include "client/item_type.h"

namespace zelnor {

class Logger;
class PhotoAsset;

/// The point in time a creation limit stands for: a point unchanged, an
/// interval as the local time now (with its zone) minus the interval.
DateTime offset_to_datetime(const CreationLimit& limit);

/// "photos" for IMAGE, "videos" for MOVIE.
std::string photo_video_phrase_for(AssetItemType desired_item_type);

/// "Skipping {filename}, only downloading {photos|videos}. (Item type was: {MOVIE|IMAGE})".
std::string asset_type_skip_message(AssetItemType desired_item_type,
                                    const FilenameBuilder& filename_builder, const PhotoAsset& photo);
/// "Skipping {filename}, as it was created {created}, before {limit}."
std::string skip_created_before_message(const DateTime& target_created_date, const PhotoAsset& photo,
                                        const FilenameBuilder& filename_builder);
/// "Skipping {filename}, as it was created {created}, after {limit}."
std::string skip_created_after_message(const DateTime& target_created_date, const PhotoAsset& photo,
                                       const FilenameBuilder& filename_builder);

/// Whether the asset is to be processed, by item type and creation time. The
/// first test that rejects logs its message at debug level. An interval limit
/// is measured back from the moment of the call.
bool where_builder(Logger& logger, bool skip_videos,
                   const std::optional<CreationLimit>& skip_created_before,
                   const std::optional<CreationLimit>& skip_created_after, bool skip_photos,
                   const FilenameBuilder& filename_builder, const PhotoAsset& photo);

/// where_builder bound to the account's settings: the account's passer.
Passer build_passer(Logger& logger, const UserConfig& user, FilenameBuilder filename_builder);

/// True when `a` lies strictly before `b`. A value without zone counts as
/// local wall-clock time.
bool datetime_before(const DateTime& a, const DateTime& b);

}  // namespace zelnor
