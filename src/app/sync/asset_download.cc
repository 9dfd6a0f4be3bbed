#include "app/sync/asset_download.h"

#include <filesystem>
#include <fstream>
#include <optional>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "app/cli/progress_bar.h"
#include "app/metadata/exif_datetime.h"
#include "app/metadata/exif_stamp.h"
#include "app/metadata/xmp_sidecar.h"
#include "app/sync/counter.h"
#include "app/sync/download_media.h"
#include "app/sync/folder_template.h"
#include "app/sync/paths.h"
#include "client/log.h"
#include "client/naming.h"
#include "client/record.h"
#include "client/session.h"
#include "functional/errors.h"
#include "functional/string_utils.h"

namespace zelnor {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view GIST_URL = "https://gist.github.com/";
constexpr std::string_view ISSUES_URL = "https://github.com/zelnor/zelnor/issues";

bool is_regular_file(const std::string& path) {
  std::error_code ignored;
  return fs::is_regular_file(path, ignored);
}

std::optional<std::uintmax_t> file_size(const std::string& path) {
  std::error_code error;
  auto size = fs::file_size(path, error);
  if (error) return std::nullopt;
  return size;
}

std::string shortened(const std::string& path) { return truncate_middle(path, LOGGED_PATH_LENGTH); }

bool has_jpeg_extension(std::string_view filename) {
  const std::string lowered = functional::lower(filename);
  return lowered.ends_with(".jpg") || lowered.ends_with(".jpeg");
}

// The path of a present file under NAME_SIZE_DEDUP_WITH_SUFFIX: unchanged when
// the sizes agree, else the name carrying the version's size.
std::string deduplicated_path(Logger& logger, const std::string& path, const std::string& present_path,
                              const AssetVersion& version) {
  const auto present_size = file_size(present_path);
  if (present_size && static_cast<long long>(*present_size) == version.size) return path;
  std::string dedup = add_size_to_path(path, version.size);
  logger.debug("{} deduplicated", shortened(dedup));
  return dedup;
}

// Stamping an EXIF date lengthens a JPEG, so a later run would take the
// program's own copy for another photo of the same name and fetch it again.
bool stamped_by_us(const std::string& present_path, const AssetVersion& version,
                   const std::optional<std::string>& stamp_date) {
  const auto present_size = file_size(present_path);
  if (present_size && static_cast<long long>(*present_size) == version.size) return false;
  return is_stamped_copy(present_path, version.size, stamp_date);
}

// One requested size resolved to the version and file name it stands for.
struct PlannedFile {
  AssetVersionSize size;
  std::optional<AssetVersion> version;  // absent: skipped with the force-size error
  std::string filename;
};

// Works out, before anything is written, which version and name each requested
// size gets, so that a missing field stops the asset before any side effect.
// Throws MissingKeyError.
std::vector<PlannedFile> plan_files(const DownloaderSettings& settings, const PhotoAsset& photo,
                                    const std::string& base_filename) {
  const VersionMap raw_versions = photo.versions_with_raw_policy(settings.raw_policy);
  auto [versions, overrides] =
      disambiguate_filenames(raw_versions, settings.sizes, photo, settings.lp_filename_generator);
  auto requested = [&](AssetVersionSize size) {
    return std::find(settings.sizes.begin(), settings.sizes.end(), size) != settings.sizes.end();
  };
  std::vector<PlannedFile> plan;
  for (AssetVersionSize size : settings.sizes) {
    if (!versions.contains(size) && size != AssetVersionSize::ORIGINAL) {
      if (settings.force_size) {
        plan.push_back({size, std::nullopt, {}});
        continue;
      }
      if (requested(AssetVersionSize::ORIGINAL)) continue;  // handled in its own turn
      size = AssetVersionSize::ORIGINAL;
    }
    const AssetVersion* version = versions.find(size);
    if (version == nullptr) throw MissingKeyError(std::string(enum_value(size)));
    const std::string* override_name = overrides.find(size);
    std::string filename = calculate_version_filename(
        base_filename, *version, size, settings.lp_filename_generator, photo.item_type(),
        override_name ? std::optional<std::string>(*override_name) : std::nullopt);
    plan.push_back({size, *version, std::move(filename)});
  }
  return plan;
}

}  // namespace

LinePrinter standard_line_printer() {
  return [](std::string_view line) { ProgressDisplay::instance().write_line(line); };
}

// Leaves record, zone and print at their defaults: AlbumPass::open_record fills in the first two
// on its own copy, and execute_plan falls back to the standard printer when print is empty. An
// absent directory becomes an empty string.
DownloaderSettings downloader_settings(const GlobalConfig& global, const UserConfig& user,
                                       LpFilenameGenerator lp_filename_generator,
                                       FilenameBuilder filename_builder) {
  DownloaderSettings settings;
  settings.folder_structure = user.folder_structure;
  settings.directory = user.directory.value_or("");
  settings.sizes = user.sizes;
  settings.force_size = user.force_size;
  settings.only_print_filenames = global.only_print_filenames;
  settings.set_exif_datetime = user.set_exif_datetime;
  settings.skip_live_photos = user.skip_live_photos;
  settings.live_photo_size = user.live_photo_size;
  settings.dry_run = user.dry_run;
  settings.file_match_policy = user.file_match_policy;
  settings.xmp_sidecar = user.xmp_sidecar;
  settings.lp_filename_generator = std::move(lp_filename_generator);
  settings.filename_builder = std::move(filename_builder);
  settings.raw_policy = user.align_raw;
  return settings;
}

std::string photo_error_json(const PhotoAsset& photo) {
  // The ordered type keeps insertion order, so the master record comes first in the text.
  nlohmann::ordered_json record = nlohmann::ordered_json::object();
  record["master_record"] = photo.master_record();
  record["asset_record"] = photo.asset_record();
  return json_dumps(record);
}

void report_record_error(const MissingKeyError& error, const PhotoAsset& photo, const LinePrinter& print) {
  print(fmt::format("KeyError: {} attribute was not found in the photo fields.", error.what()));
  {
    std::ofstream out(std::string(PHOTO_ERROR_FILE), std::ios::binary | std::ios::trunc);
    out << photo_error_json(photo);
  }
  print(fmt::format("zelnor has saved the photo record to: ./{}", PHOTO_ERROR_FILE));
  print(fmt::format("Please create a Gist with the contents of this file: {}", GIST_URL));
  print(fmt::format("Then create an issue on GitHub: {}", ISSUES_URL));
  print("Include a link to the Gist in your issue, so that we can see what went wrong.");
  print("");
}

bool download_builder(Logger& logger, const DownloaderSettings& settings, TrelvaneService& icloud,
                      Counter& counter, const PhotoAsset& photo) {
  const VersionFetch fetch = [&](const PhotoAsset& asset, const std::string& download_path,
                                 const AssetVersion& version, const VersionSize& size) {
    return download_media(logger, settings.dry_run, icloud, asset, download_path, version, size,
                          settings.filename_builder);
  };
  return download_asset_versions(logger, settings, fetch, counter, photo);
}

bool download_asset_versions(Logger& logger, const DownloaderSettings& settings, const VersionFetch& fetch,
                             Counter& counter, const PhotoAsset& photo) {
  const LinePrinter print = settings.print ? settings.print : standard_line_printer();

  // 1. and 2.: creation date and date folder.
  DateTime created_date = photo.created();
  if (auto local = to_local(created_date)) {
    created_date = *local;
  } else {
    logger.error("Could not convert photo created date to local timezone ({})", datetime_text(created_date));
  }
  std::string date_path;
  if (functional::lower(settings.folder_structure) != "none") {
    auto formatted = format_folder_template(settings.folder_structure, created_date);
    if (!formatted) {
      logger.error("Photo created date was not valid ({})", datetime_text(photo.created()));
      created_date = local_epoch();
      formatted = format_folder_template(settings.folder_structure, created_date);
    }
    date_path = formatted.value_or("");
  }

  // 3.: versions and names.
  const std::string base_filename = settings.filename_builder(photo);
  std::vector<PlannedFile> plan;
  try {
    plan = plan_files(settings, photo, base_filename);
  } catch (const MissingKeyError& error) {
    report_record_error(error, photo, print);
    return false;
  }

  // 4. and 5.
  const std::string download_dir = normalise_path(join_path(settings.directory, date_path));
  bool success = false;

  // 6.: the requested sizes.
  for (const PlannedFile& file : plan) {
    if (!file.version) {
      logger.error("{} size does not exist for {}. Skipping...", enum_value(file.size), base_filename);
      continue;
    }
    const AssetVersion& version = *file.version;
    std::string download_path = local_download_path(file.filename, download_dir);
    std::optional<std::string> present_path;
    if (is_regular_file(download_path)) {
      present_path = download_path;
    } else if (file.size == AssetVersionSize::ORIGINAL) {
      std::string original_path = add_suffix_to_filename("-original", download_path);
      if (is_regular_file(original_path)) present_path = original_path;
    }
    bool file_exists = present_path.has_value();
    const std::string stamp_date = format_datetime(created_date, "%Y:%m:%d %H:%M:%S");
    const bool stamps = settings.set_exif_datetime && has_jpeg_extension(file.filename);
    if (file_exists && settings.file_match_policy == FileMatchPolicy::NAME_SIZE_DEDUP_WITH_SUFFIX &&
        !stamped_by_us(*present_path, version, stamps ? std::optional(stamp_date) : std::nullopt)) {
      std::string dedup_path = deduplicated_path(logger, download_path, *present_path, version);
      if (dedup_path != download_path) {
        download_path = std::move(dedup_path);
        file_exists = is_regular_file(download_path);
      }
    }

    if (file_exists) {
      counter.increment();
      logger.debug("{} already exists", shortened(download_path));
    } else {
      counter.reset();
      if (settings.only_print_filenames) {
        print(download_path);
      } else {
        logger.debug("Downloading {}...", shortened(download_path));
        success = fetch(photo, download_path, version, file.size);
        if (success) {
          if (!settings.dry_run && stamps && get_photo_exif(logger, download_path).value_or("").empty()) {
            logger.debug("Setting EXIF timestamp for {}: {}", download_path,
                         format_datetime(created_date, "%Y-%m-%d %H:%M:%S%z"));
            set_photo_exif(logger, download_path, stamp_date);
            (void)record_stamp(download_path, version.size, stamp_date);
          }
          if (!settings.dry_run) set_utime(download_path, created_date);
          logger.info("Downloaded {}", shortened(download_path));
        }
      }
    }

    // Print-only mode only names files; it leaves the tree untouched.
    if (settings.xmp_sidecar && !settings.only_print_filenames) {
      std::error_code ignored;
      if (fs::is_directory(fs::path(download_path).parent_path(), ignored)) {
        generate_xmp_file(logger, download_path, photo.asset_record(), settings.dry_run);
      }
    }
  }

  // 7.: the live-photo video.
  if (!settings.skip_live_photos) {
    const VersionMap versions = photo.versions_with_raw_policy(settings.raw_policy);
    const VersionSize lp_size = settings.live_photo_size;
    if (const AssetVersion* version = versions.find(lp_size)) {
      std::string lp_filename = calculate_version_filename(base_filename, *version, lp_size,
                                                           settings.lp_filename_generator, photo.item_type());
      if (settings.live_photo_size != LivePhotoVersionSize::ORIGINAL) {
        lp_filename = add_suffix_to_filename(size_to_suffix(lp_size), lp_filename);
      }
      std::string lp_path = local_download_path(lp_filename, download_dir);
      const bool dedup = settings.file_match_policy == FileMatchPolicy::NAME_SIZE_DEDUP_WITH_SUFFIX;
      if (settings.only_print_filenames) {
        if (!is_regular_file(lp_path)) {
          print(lp_path);
        } else if (dedup) {
          const auto present_size = file_size(lp_path);
          if (!present_size || static_cast<long long>(*present_size) != version->size) {
            std::string dedup_path = add_size_to_path(lp_path, version->size);
            logger.debug("{} deduplicated", shortened(dedup_path));
            print(dedup_path);
          }
        }
      } else {
        bool lp_exists = is_regular_file(lp_path);
        if (lp_exists && dedup) {
          lp_path = deduplicated_path(logger, lp_path, lp_path, *version);
          lp_exists = is_regular_file(lp_path);
        }
        if (lp_exists) {
          logger.debug("{} already exists", shortened(lp_path));
        } else {
          logger.debug("Downloading {}...", shortened(lp_path));
          const bool lp_success = fetch(photo, lp_path, *version, lp_size);
          success = lp_success && success;
          if (lp_success) logger.info("Downloaded {}", shortened(lp_path));
        }
      }
    }
  }
  return success;
}

Downloader build_downloader(Logger& logger, const GlobalConfig& global, const UserConfig& user,
                            LpFilenameGenerator lp_filename_generator, FilenameBuilder filename_builder) {
  if (!user.directory) {
    return [](TrelvaneService&, Counter&, const PhotoAsset&) { return false; };
  }
  return [&logger, settings = downloader_settings(global, user, std::move(lp_filename_generator),
                                                  std::move(filename_builder))](
             TrelvaneService& icloud, Counter& counter, const PhotoAsset& photo) {
    return download_builder(logger, settings, icloud, counter, photo);
  };
}

std::string truncate_middle(std::string_view text, long long length) {
  // Character boundaries, so that a name is never cut inside a UTF-8 sequence;
  // a byte that is not valid UTF-8 counts as one character.
  std::vector<std::size_t> starts;
  for (std::size_t pos = 0; pos < text.size();) {
    starts.push_back(pos);
    auto decoded = functional::detail::decode_utf8(text, pos);
    pos += decoded ? decoded->second : 1;
  }
  const auto count = static_cast<long long>(starts.size());
  if (count <= length) return std::string(text);
  if (length < 0) throw functional::ValueError("n must be greater than or equal to 1");
  if (length <= 3) return std::string("...").substr(0, static_cast<std::size_t>(length));
  long long end = length / 2 - 2;
  const long long start = length - end - 4;
  end = std::max(end, 1LL);
  std::string result(text.substr(0, starts[static_cast<std::size_t>(start)]));
  result += "...";
  result += text.substr(starts[static_cast<std::size_t>(count - end)]);
  return result;
}

}  // namespace zelnor
