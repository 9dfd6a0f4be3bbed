#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/record/download_record.h"
#include "app/settings/folder_template.h"
#include "client/asset.h"
#include "client/callbacks.h"
#include "client/datetime.h"
#include "client/file_match.h"
#include "client/raw_policy.h"
#include "client/version_size.h"

namespace zelnor {

class DownloadRecord;
class Logger;
class PhotoAsset;

/// Where the record-error lines and the paths of print-only mode go: one line
/// on standard output, written above a progress bar.
using LinePrinter = std::function<void(std::string_view line)>;

/// A file on its way to disk: whose it is.
struct PendingFile {
  std::string asset;     // the asset record's name
  std::string checksum;  // the version's checksum
};

/// The downloader's settings, bound once per account, plus its seams.
struct DownloaderSettings {
  FolderTemplate folder_structure;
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
  /// Files being downloaded that are not on disk yet: the plan counts them as
  /// taken when naming, never as proof. Empty: none.
  std::function<std::optional<PendingFile>(const std::string& path)> pending_file;
  /// The account's download record while a walk is on (null: files are
  /// known by name and size only), and the zone of the library walked.
  DownloadRecord* record = nullptr;
  std::string zone;
};

/// Which wording the date-failure lines of asset_place use: the downloader's
/// or auto-delete's.
enum class DateReport { DOWNLOAD, AUTODELETE };

/// An asset's creation date in the local zone and the folder its files go in.
struct AssetPlace {
  /// The creation date in the local zone (unchanged when it cannot be
  /// converted; the epoch's local date when the folder template cannot
  /// format it and the wording is DOWNLOAD).
  DateTime created;
  /// The download directory joined with the date folder, not normalised.
  std::string folder;
};

/// The one place an asset's date is converted and its folder formed, for the
/// downloader and auto-delete alike. Logs the date failures at error level.
AssetPlace asset_place(Logger& logger, const PhotoAsset& photo, const FolderTemplate& folder_structure,
                       const std::string& directory, DateReport report);

/// What happens to one planned file.
enum class VersionState {
  PRESENT,      // on disk already, under `path`
  TO_DOWNLOAD,  // to be fetched to `path`
  TO_MOVE,      // recorded at another path below the download folder: moved to `path` instead of fetched
  TO_PRINT,     // print-only mode: `path` is printed
  NOT_OFFERED,  // the asset lacks the size and force-size is set: skipped with an error line
};

/// What came of a planned download.
/// A file moved (in a dry run: that would have been) is PRESENT at its path
/// from then on, for all that follows (sidecar, album entries, proof).
enum class VersionResult { NONE, DOWNLOADED, MOVED, FAILED };

/// One requested size of an asset, or its live-photo video.
struct PlannedVersion {
  VersionSize size;    // the size fetched (the original when a missing size falls back to it)
  bool live_photo = false;
  std::optional<AssetVersion> version;  // absent when NOT_OFFERED
  std::string filename;                 // after every naming rule, before de-duplication
  std::string path;                     // the final path, de-duplication included
  bool deduplicated = false;            // `path` carries the version's size ("%s deduplicated")
  bool stamps_exif = false;             // a JPEG that gets an EXIF date once downloaded
  VersionState state = VersionState::PRESENT;
  VersionResult result = VersionResult::NONE;
  /// DOWNLOADED (not in a dry run): the SHA-256 of the file as written,
  /// hashed while its bytes streamed (and again when its EXIF date went in).
  std::string sha256;
  /// TO_MOVE: the row that holds this version at another path, with the
  /// stamp its file had when the plan looked (still its row's, or proven
  /// by length and content hash).
  std::optional<RecordedFile> move_from;
};

/// Everything decided about one asset before any file is written: its date,
/// folder and, in order, each requested version with its final path and state.
/// The executor records each download's result back into it.
struct AssetPlan {
  std::string asset_name;   // the asset record's name; empty when the record has none
  std::string master_name;  // the master record's name; empty when the record has none
  std::string base_filename;
  DateTime created;      // local creation date, computed once
  std::string folder;    // normalised download folder
  std::string stamp_date;  // the EXIF date written into stamped JPEGs
  std::vector<PlannedVersion> versions;  // requested sizes in order, then the live-photo video
  /// The record lacked a needed field: nothing is planned. Holds the field's
  /// name in single quotes.
  std::optional<std::string> record_error;

  /// True when the asset has versions planned and every one is on disk now:
  /// present before, or downloaded or moved (in a dry run: would have been). False
  /// after a record error, and with a size not offered, a file only printed,
  /// or a download failed or not yet done.
  [[nodiscard]] bool all_on_disk() const;
  /// True when this run downloaded at least one of the files (in a dry run:
  /// would have).
  [[nodiscard]] bool fetched_any() const;
};

/// Decides, without writing anything, what each requested size and the
/// live-photo video of the asset mean on disk: versions after the raw policy
/// and fallbacks, names, presence (by name, and by size under
/// NAME_SIZE_DEDUP_WITH_SUFFIX) and state. A record without a needed field
/// gives a plan with `record_error` set and no versions.
AssetPlan plan_asset(Logger& logger, const DownloaderSettings& settings, const PhotoAsset& photo);

}  // namespace zelnor
