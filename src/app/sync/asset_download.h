#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "app/cli/config.h"
#include "app/sync/callbacks.h"
#include "client/asset.h"
#include "client/callbacks.h"
#include "client/file_match.h"
#include "client/raw_policy.h"
#include "client/version_size.h"

namespace zelnor {

class Counter;
class Logger;
class MissingKeyError;
class TrelvaneService;

/// Name of the file, in the working directory, that keeps the records of an
/// asset that could not be handled, for a problem report.
inline constexpr std::string_view PHOTO_ERROR_FILE = "zelnor-photo-error.json";

/// Where the record-error lines and the paths of print-only mode go: one line
/// on standard output, written above a progress bar.
using LinePrinter = std::function<void(std::string_view line)>;
/// Standard output through the progress display.
LinePrinter standard_line_printer();

/// Fetches one version of the asset to a path: download_media bound to the
/// logger, the dry-run flag, the service and the filename builder.
using VersionFetch = std::function<bool(const PhotoAsset& photo, const std::string& download_path,
                                        const AssetVersion& version, const VersionSize& size)>;

/// The downloader's settings, bound once per account, plus its seams.
struct DownloaderSettings {
  std::string folder_structure;
  std::string directory;
  std::vector<AssetVersionSize> sizes;
  bool force_size = false;
  bool only_print_filenames = false;
  bool set_exif_datetime = false;
  bool skip_live_photos = false;
  LivePhotoVersionSize live_photo_size = LivePhotoVersionSize::ORIGINAL;
  bool dry_run = false;
  FileMatchPolicy file_match_policy = FileMatchPolicy::NAME_SIZE_DEDUP_WITH_SUFFIX;
  bool xmp_sidecar = false;
  LpFilenameGenerator lp_filename_generator;
  FilenameBuilder filename_builder;
  RawTreatmentPolicy raw_policy = RawTreatmentPolicy::AS_IS;
  LinePrinter print;  // standard_line_printer() when empty
};

/// The settings of one account (the printer left empty).
DownloaderSettings downloader_settings(const GlobalConfig& global, const UserConfig& user,
                                       LpFilenameGenerator lp_filename_generator,
                                       FilenameBuilder filename_builder);

/// Handles every requested size and the live-photo video of one asset: finds
/// present files (by name, and by size under NAME_SIZE_DEDUP_WITH_SUFFIX),
/// prints or downloads the others, stamps EXIF dates and file times, writes
/// sidecars. True when the last requested size it tried to download was
/// downloaded (and the live-photo video too, if tried). A record without a
/// needed field is written to PHOTO_ERROR_FILE and gives false. Service and
/// file-system errors that download_media does not handle propagate.
bool download_builder(Logger& logger, const DownloaderSettings& settings, TrelvaneService& icloud,
                      Counter& counter, const PhotoAsset& photo);

/// download_builder with the fetching of a version handed in.
bool download_asset_versions(Logger& logger, const DownloaderSettings& settings, const VersionFetch& fetch,
                             Counter& counter, const PhotoAsset& photo);

/// The account's downloader: download_builder bound to the account's settings
/// when it has a download directory, else a function that always answers false.
Downloader build_downloader(Logger& logger, const GlobalConfig& global, const UserConfig& user,
                            LpFilenameGenerator lp_filename_generator, FilenameBuilder filename_builder);

/// Prints the record-error lines for `error`, writes the asset's records to
/// PHOTO_ERROR_FILE in the working directory.
void report_record_error(const MissingKeyError& error, const PhotoAsset& photo, const LinePrinter& print);

/// The asset's two records as one line of JSON: {"master_record": ..., "asset_record": ...}.
std::string photo_error_json(const PhotoAsset& photo);

/// The text shortened in its middle to fit `length` characters (code points).
/// Throws functional::ValueError "n must be greater than or equal to 1" for a
/// negative length.
std::string truncate_middle(std::string_view text, long long length);

/// Length in log lines of the paths the downloader shortens.
inline constexpr long long LOGGED_PATH_LENGTH = 96;

}  // namespace zelnor
