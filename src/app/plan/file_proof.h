#pragma once

// What the download record says about planned files: who holds a name on
// disk (for naming twins apart) and whether an asset's files are proven to
// be on disk (before it may be deleted in the cloud).

#include <optional>
#include <string>
#include <vector>

#include "app/plan/asset_plan.h"
#include "app/record/download_record.h"

namespace zelnor {
class Logger;
}

namespace zelnor {

/// The record's key of a planned version: the size's value ("original",
/// "medium", ...), with "live_" before it for a live photo's video.
[[nodiscard]] std::string version_key(const PlannedVersion& file);

/// Who holds the file at a path, as far as naming goes.
enum class Holder {
  NONE,         // no file there and none on its way
  THIS_ASSET,   // recorded for this asset or for a copy of the same checksum, or on its way for it
  OTHER_ASSET,  // recorded for another asset, or on its way for one
  UNRECORDED,   // a file that no row describes as it is now: known by name and size only
};

/// Who holds `path` for the asset of `plan`, planning `version`: files on
/// their way (settings.pending_file), then the file on disk and the rows
/// that still describe it. Without a record every file is UNRECORDED. When
/// `seen` is given it receives the stamp of the file on disk, if it was
/// looked at, so that the caller need not look again.
[[nodiscard]] Holder holder_of(const DownloaderSettings& settings, const AssetPlan& plan, const std::string& path,
                               const AssetVersion& version, std::optional<FileStamp>* seen = nullptr);

/// Rows for the files of the plan downloaded in this run, with their stat
/// data now. REQUIRES: the files are durable (bytes, EXIF date and times,
/// rename, folder). Files outside the download folder get none.
[[nodiscard]] std::vector<RecordedFile> finished_files(const DownloaderSettings& settings, const AssetPlan& plan);

/// The row a planned file will have once it is in place, without its stamp
/// and hash: what a pending row of it starts from. Nothing for a file that
/// gets no row (outside the download folder, a dry run, no asset name).
[[nodiscard]] std::optional<RecordedFile> pending_row(const DownloaderSettings& settings, const AssetPlan& plan,
                                                      const PlannedVersion& file);

/// The row among `rows` (the asset's) of the same version as `file`, with
/// its checksum, at another path below the download folder that no other
/// file of `plan` has, whose file there is a regular file (not a link) still
/// the one the row describes: the same stamp, or else the same length and
/// content hash (then the row comes with the stamp found). What a planned
/// download may be moved from instead; nothing when no row will do.
[[nodiscard]] std::optional<RecordedFile> recorded_elsewhere(const DownloaderSettings& settings,
                                                             const AssetPlan& plan, const PlannedVersion& file,
                                                             const std::vector<RecordedFile>& rows);

/// True when the plan has versions and every one is proven to be on disk:
/// downloaded in this run (in a dry run: would have been) and its bytes read
/// back still hash to what was written, or recorded for this asset with the
/// version's checksum and still the same file (stat data, and bytes read
/// back, verified_hash()), or moved here in this run from a recorded file
/// (its row now names this path). Files only present by name and size, on their
/// way, printed or not offered prove nothing. Reads every file once: for a
/// deletion only.
[[nodiscard]] bool proven(Logger& logger, const DownloaderSettings& settings, const AssetPlan& plan);

/// The photo's original resources (its original, its live-photo video and
/// its alternative original, such as the RAW file of a RAW+JPEG pair, where
/// it has them) that no planned file of `plan` holds, by name for a log line
/// ("original", "live-photo video", "alternative original"): a cloud
/// deletion would lose them, whatever sizes were asked for.
[[nodiscard]] std::vector<std::string> originals_not_planned(const AssetPlan& plan, const PhotoAsset& photo);

/// The stat data of a recorded file still match the file at the row's path
/// below `directory`.
[[nodiscard]] bool still_same(const std::string& directory, const RecordedFile& row);

/// The SHA-256 of the recorded file when it is still the file of `row`: its
/// stat data match the row and its bytes, read once now, hash to the row's
/// hash. A row from before content hashes is vouched for by its stat data
/// alone this once: the hash of this read becomes its hash (stored in
/// `record` when given). Nothing when the file is gone, changed, unreadable
/// or its bytes differ (bit rot, an edit in place that kept length and times).
[[nodiscard]] std::optional<std::string> verified_hash(DownloadRecord* record, const std::string& directory,
                                                       const RecordedFile& row);

}  // namespace zelnor
