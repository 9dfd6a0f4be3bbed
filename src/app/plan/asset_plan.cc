#include "app/plan/asset_plan.h"

#include <algorithm>
#include <utility>

#include "app/metadata/exif_stamp.h"
#include "app/plan/file_proof.h"
#include "app/plan/paths.h"
#include "app/settings/folder_template.h"
#include "client/encoding.h"
#include "client/log.h"
#include "client/naming.h"
#include "client/record.h"
#include "functional/string_utils.h"

namespace zelnor {
namespace {

bool has_jpeg_extension(std::string_view filename) {
  const std::string lowered = functional::lower(filename);
  return lowered.ends_with(".jpg") || lowered.ends_with(".jpeg");
}

// The asset's own mark for a name that another asset's file holds even
// under the size suffix (same name, same day, same size).
std::string twin_suffix(const AssetPlan& plan) {
  return "_" + clean_filename(base64_encode(plan.asset_name).substr(0, 7));
}

void fetch_at(const DownloaderSettings& settings, PlannedVersion& file) {
  file.state = settings.only_print_filenames ? VersionState::TO_PRINT : VersionState::TO_DOWNLOAD;
}

// Where a file goes once its plain name is taken: the policy's size suffix,
// then the asset's own mark. A name held by another asset is never this
// asset's copy; one held by no row is taken at its word, as before the record.
void place_elsewhere(const DownloaderSettings& settings, const AssetPlan& plan, PlannedVersion& file,
                     bool size_suffix) {
  const AssetVersion& version = *file.version;
  if (size_suffix) {
    // The size goes into the plain name even when the "-original" file was found.
    file.path = add_size_to_path(file.path, version.size);
    file.deduplicated = true;
    // Print-only mode prints a live-photo video's de-duplicated name without looking.
    if (file.live_photo && settings.only_print_filenames) return fetch_at(settings, file);
    const Holder held = holder_of(settings, plan, file.path, version);
    if (held == Holder::NONE) return fetch_at(settings, file);
    if (held != Holder::OTHER_ASSET) {
      file.state = VersionState::PRESENT;
      return;
    }
  }
  file.path = add_suffix_to_filename(twin_suffix(plan), file.path);
  if (holder_of(settings, plan, file.path, version) == Holder::NONE) return fetch_at(settings, file);
  file.state = VersionState::PRESENT;
}

// A twin's copy stays where it was put while the plain name was taken:
// once that name is free again (the other photo deleted), the copy the
// record holds for this asset under the size or id suffix is still its file,
// not a reason to fetch a second one.
bool found_moved_copy(const DownloaderSettings& settings, const AssetPlan& plan, PlannedVersion& file) {
  if (settings.record == nullptr) return false;
  const AssetVersion& version = *file.version;
  const std::string sized = add_size_to_path(file.path, version.size);
  std::vector<std::pair<std::string, bool>> candidates;
  if (settings.file_match_policy == FileMatchPolicy::NAME_SIZE_DEDUP_WITH_SUFFIX) {
    candidates.emplace_back(sized, true);
    candidates.emplace_back(add_suffix_to_filename(twin_suffix(plan), sized), true);
  }
  candidates.emplace_back(add_suffix_to_filename(twin_suffix(plan), file.path), false);
  for (auto& [candidate, deduplicated] : candidates) {
    if (holder_of(settings, plan, candidate, version) != Holder::THIS_ASSET) continue;
    file.path = std::move(candidate);
    file.deduplicated = deduplicated;
    file.state = VersionState::PRESENT;
    return true;
  }
  return false;
}

// Presence, twins and de-duplication of one planned file.
void place_file(const DownloaderSettings& settings, const AssetPlan& plan, PlannedVersion& file) {
  const AssetVersion& version = *file.version;
  // The one look at the file that holds the name; its length decides below.
  std::optional<FileStamp> present;
  Holder held = holder_of(settings, plan, file.path, version, &present);
  std::string original_path;
  if (held == Holder::NONE && !file.live_photo && file.size == VersionSize(AssetVersionSize::ORIGINAL)) {
    std::string candidate = add_suffix_to_filename("-original", file.path);
    std::optional<FileStamp> original;
    const Holder original_held = holder_of(settings, plan, candidate, version, &original);
    if (original_held != Holder::NONE) {
      held = original_held;
      original_path = std::move(candidate);
      present = original;
    }
  }
  const std::string& present_path = original_path.empty() ? file.path : original_path;
  const bool dedup = settings.file_match_policy == FileMatchPolicy::NAME_SIZE_DEDUP_WITH_SUFFIX;
  switch (held) {
    case Holder::NONE:
      if (found_moved_copy(settings, plan, file)) return;
      return fetch_at(settings, file);
    case Holder::THIS_ASSET:
      file.state = VersionState::PRESENT;
      return;
    case Holder::UNRECORDED: {
      // UNRECORDED is only said of a file that was looked at.
      const bool same_length = present && present->length == version.size;
      // Stamping an EXIF date lengthens a JPEG, so a later run would take the
      // program's own copy for another photo of the same name and fetch it again.
      const auto stamp_date = file.stamps_exif ? std::optional(plan.stamp_date) : std::nullopt;
      if (!dedup || same_length ||
          (!file.live_photo && is_stamped_copy(present_path, version.size, stamp_date))) {
        file.state = VersionState::PRESENT;
        return;
      }
      return place_elsewhere(settings, plan, file, true);
    }
    case Holder::OTHER_ASSET:
      return place_elsewhere(settings, plan, file, dedup);
  }
}

// The requested sizes resolved to versions and names, before anything is
// looked up on disk. Throws MissingKeyError.
std::vector<PlannedVersion> requested_versions(const DownloaderSettings& settings, const PhotoAsset& photo,
                                               const VersionMap& raw_versions, const std::string& base_filename,
                                               const std::string& folder) {
  auto [versions, overrides] =
      disambiguate_filenames(raw_versions, settings.sizes, photo, settings.lp_filename_generator);
  auto requested = [&](AssetVersionSize size) {
    return std::find(settings.sizes.begin(), settings.sizes.end(), size) != settings.sizes.end();
  };
  std::vector<PlannedVersion> planned;
  for (AssetVersionSize size : settings.sizes) {
    if (!versions.contains(size) && size != AssetVersionSize::ORIGINAL) {
      if (settings.force_size) {
        PlannedVersion missing;
        missing.size = size;
        missing.state = VersionState::NOT_OFFERED;
        planned.push_back(std::move(missing));
        continue;
      }
      if (requested(AssetVersionSize::ORIGINAL)) continue;  // handled in its own turn
      size = AssetVersionSize::ORIGINAL;
    }
    const AssetVersion* version = versions.find(size);
    if (version == nullptr) throw MissingKeyError(std::string(enum_value(size)));
    const std::string* override_name = overrides.find(size);
    PlannedVersion file;
    file.size = size;
    file.version = *version;
    file.filename = calculate_version_filename(
        base_filename, *version, size, settings.lp_filename_generator, photo.item_type(),
        override_name ? std::optional<std::string>(*override_name) : std::nullopt);
    file.path = local_download_path(file.filename, folder);
    file.stamps_exif = settings.set_exif_datetime && has_jpeg_extension(file.filename);
    planned.push_back(std::move(file));
  }
  return planned;
}

std::optional<PlannedVersion> live_photo_version(const DownloaderSettings& settings, const PhotoAsset& photo,
                                                 const VersionMap& versions, const std::string& base_filename,
                                                 const std::string& folder) {
  if (settings.skip_live_photos) return std::nullopt;
  const VersionSize size = settings.live_photo_size;
  const AssetVersion* version = versions.find(size);
  if (version == nullptr) return std::nullopt;
  PlannedVersion video;
  video.size = size;
  video.live_photo = true;
  video.version = *version;
  video.filename =
      calculate_version_filename(base_filename, *version, size, settings.lp_filename_generator, photo.item_type());
  if (settings.live_photo_size != LivePhotoVersionSize::ORIGINAL) {
    video.filename = add_suffix_to_filename(size_to_suffix(size), video.filename);
  }
  video.path = local_download_path(video.filename, folder);
  return video;
}

// A file to fetch that the record holds at another path (the layout
// changed) is moved from there instead: exactly where a download was
// planned, so names and twins come out as a fresh sync's.
void plan_moves(const DownloaderSettings& settings, AssetPlan& plan) {
  if (settings.record == nullptr || plan.asset_name.empty()) return;
  std::optional<std::vector<RecordedFile>> rows;
  for (PlannedVersion& file : plan.versions) {
    if (file.state != VersionState::TO_DOWNLOAD) continue;
    // One look at the record per asset, and only for one with a file to fetch.
    if (!rows) rows = settings.record->files_of(settings.zone, plan.asset_name);
    if (rows->empty()) return;
    if (auto from = recorded_elsewhere(settings, plan, file, *rows)) {
      file.state = VersionState::TO_MOVE;
      file.move_from = std::move(from);
    }
  }
}

}  // namespace

AssetPlace asset_place(Logger& logger, const PhotoAsset& photo, const FolderTemplate& folder_structure,
                       const std::string& directory, DateReport report) {
  const bool download = report == DateReport::DOWNLOAD;
  // created() is the asset's date in local time, and a local date converts
  // to itself: one conversion does for both, unless it fails, when created()
  // reports its failure and the conversion is tried again as before.
  DateTime created;
  std::optional<DateTime> local = to_local(photo.asset_date());
  if (!local) {
    created = photo.created();
    local = to_local(created);
  }
  if (local) {
    created = *local;
  } else if (download) {
    logger.error("Could not convert photo created date to local timezone ({})", datetime_text(created));
  } else {
    logger.error("Could not convert media created date to local timezone {}", datetime_text(created));
  }
  std::string date_path;
  if (!folder_structure.no_date_folder()) {
    auto formatted = folder_structure.folder_for(created);
    if (!formatted) {
      // The downloader names the asset's own time, auto-delete the converted one.
      logger.error("Photo created date was not valid ({})", datetime_text(download ? photo.created() : created));
      const DateTime epoch = local_epoch();
      if (download) created = epoch;
      formatted = folder_structure.folder_for(epoch);
    }
    date_path = formatted.value_or("");
  }
  return {created, join_path(directory, date_path)};
}

bool AssetPlan::all_on_disk() const {
  if (record_error || versions.empty()) return false;
  return std::all_of(versions.begin(), versions.end(), [](const PlannedVersion& file) {
    return file.state == VersionState::PRESENT ||
           (file.state == VersionState::TO_DOWNLOAD && file.result == VersionResult::DOWNLOADED) ||
           (file.state == VersionState::TO_MOVE && file.result == VersionResult::MOVED);
  });
}

bool AssetPlan::fetched_any() const {
  return std::any_of(versions.begin(), versions.end(),
                     [](const PlannedVersion& file) { return file.result == VersionResult::DOWNLOADED; });
}

AssetPlan plan_asset(Logger& logger, const DownloaderSettings& settings, const PhotoAsset& photo) {
  AssetPlan plan;
  plan.asset_name = photo.asset_name();
  plan.master_name = photo.master_name();
  AssetPlace place = asset_place(logger, photo, settings.folder_structure, settings.directory, DateReport::DOWNLOAD);
  plan.created = place.created;
  plan.base_filename = settings.filename_builder(photo);
  plan.folder = is_normal_path(place.folder) ? std::move(place.folder) : normalise_path(place.folder);
  // Only stamped files read it.
  if (settings.set_exif_datetime) plan.stamp_date = format_datetime(plan.created, "%Y:%m:%d %H:%M:%S");
  // The policy's copy only when it may swap something.
  std::optional<VersionMap> swapped;
  if (settings.raw_policy != RawTreatmentPolicy::AS_IS) swapped = photo.versions_with_raw_policy(settings.raw_policy);
  const VersionMap& versions = swapped ? *swapped : photo.versions();
  try {
    plan.versions = requested_versions(settings, photo, versions, plan.base_filename, plan.folder);
  } catch (const MissingKeyError& error) {
    plan.record_error = error.what();
    return plan;
  }
  for (PlannedVersion& file : plan.versions) {
    if (file.state != VersionState::NOT_OFFERED) place_file(settings, plan, file);
  }
  if (auto video = live_photo_version(settings, photo, versions, plan.base_filename, plan.folder)) {
    place_file(settings, plan, *video);
    plan.versions.push_back(std::move(*video));
  }
  plan_moves(settings, plan);
  return plan;
}

}  // namespace zelnor
