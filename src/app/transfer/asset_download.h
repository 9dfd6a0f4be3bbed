#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/plan/asset_plan.h"
#include "app/plan/callbacks.h"
#include "app/settings/config.h"
#include "client/asset.h"
#include "client/callbacks.h"
#include "client/file_match.h"
#include "client/raw_policy.h"
#include "client/version_size.h"

namespace zelnor {

class Counter;
class Logger;
class TrelvaneService;

/// Name of the file, in the working directory, that keeps the records of an
/// asset that could not be handled, for a problem report.
inline constexpr std::string_view PHOTO_ERROR_FILE = "zelnor-photo-error.json";

/// Standard output through the progress display.
LinePrinter standard_line_printer();

/// Fetches one version of the asset to a path: download_media bound to the
/// logger, the dry-run flag, the service and the filename builder.
using VersionFetch = std::function<bool(const PhotoAsset& photo, const std::string& download_path,
                                        const AssetVersion& version, const VersionSize& size)>;

/// The settings of one account (the printer left empty).
DownloaderSettings downloader_settings(const GlobalConfig& global, const UserConfig& user,
                                       LpFilenameGenerator lp_filename_generator,
                                       FilenameBuilder filename_builder);

/// The run-thread step before a planned file's transfer, in plan order: logs
/// what the plan found, counts a present requested size and resets the counter
/// for one printed or fetched, prints in print-only mode, logs the force-size
/// error. True when the file is to be fetched now.
bool begin_version(Logger& logger, const DownloaderSettings& settings, const AssetPlan& plan,
                   const PlannedVersion& file, Counter& counter, const LinePrinter& print);

/// The run-thread step after it: records `fetched` (absent when nothing was
/// fetched) into the file's result and, for a downloaded requested size,
/// stamps the EXIF date and sets the file's times, logs "Downloaded", then
/// writes the sidecar.
void end_version(Logger& logger, const DownloaderSettings& settings, const PhotoAsset& photo,
                 const AssetPlan& plan, PlannedVersion& file, std::optional<bool> fetched);

/// Carries out the plan: its moves first (move_planned_files), then one
/// file after another begin_version, the fetch, end_version. A plan with a record error prints the record-error lines and
/// writes PHOTO_ERROR_FILE instead. Service and file-system errors that the
/// fetch does not handle propagate.
void execute_plan(Logger& logger, const DownloaderSettings& settings, const VersionFetch& fetch, Counter& counter,
                  const PhotoAsset& photo, AssetPlan& plan);

/// Plans the asset and carries the plan out, fetching with download_media.
AssetPlan download_builder(Logger& logger, const DownloaderSettings& settings, TrelvaneService& icloud,
                           Counter& counter, const PhotoAsset& photo);

/// The account's downloader: download_builder bound to the account's settings
/// when it has a download directory, else a function that plans nothing.
Downloader build_downloader(Logger& logger, const GlobalConfig& global, const UserConfig& user,
                            LpFilenameGenerator lp_filename_generator, FilenameBuilder filename_builder);

/// Prints the record-error lines for a missing field, writes the asset's records to
/// PHOTO_ERROR_FILE in the working directory.
/// `missing_field` is the field's name in single quotes.
void report_record_error(std::string_view missing_field, const PhotoAsset& photo, const LinePrinter& print);

/// Writes the asset's records to PHOTO_ERROR_FILE in the working directory and
/// prints where they went.
void save_photo_error(const PhotoAsset& photo, const LinePrinter& print);

/// The asset's two records as one line of JSON: {"master_record": ..., "asset_record": ...}.
std::string photo_error_json(const PhotoAsset& photo);

/// The text shortened in its middle to fit `length` characters (code points).
/// Throws functional::ValueError "n must be greater than or equal to 1" for a
/// negative length.
std::string truncate_middle(std::string_view text, long long length);

/// Length in log lines of the paths the downloader shortens.
inline constexpr long long LOGGED_PATH_LENGTH = 96;

}  // namespace zelnor
