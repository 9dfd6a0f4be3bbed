#pragma once

#include <map>
#include <set>
#include <span>
#include <string>

#include "client/callbacks.h"
#include "client/raw_policy.h"
#include "client/version_size.h"

namespace zelnor {

class DownloadRecord;
class Logger;
class PhotoAsset;
class PhotoLibrary;

/// The folder the downloader files an asset under: `directory` joined with the
/// folder template filled with the asset's local creation date (the epoch's
/// local date when the template cannot format it; nothing for "none").
std::string autodelete_folder(Logger& logger, const PhotoAsset& photo, const std::string& folder_structure,
                              const std::string& directory);

/// Every local file a deleted asset may have left, normalised, with the byte
/// lengths of the versions that give that name: the files of its versions
/// under the asset's default base name and, when `filename_builder` is given,
/// under the account's own base name too. Sidecars are not listed; each file's
/// ".xmp" goes with it.
std::map<std::string, std::set<long long>> autodelete_candidate_files(
    Logger& logger, const PhotoAsset& photo, const std::string& folder_structure, const std::string& directory,
    std::span<const AssetVersionSize> sizes, const LpFilenameGenerator& lp_filename_generator,
    RawTreatmentPolicy raw_policy, const FilenameBuilder& filename_builder = nullptr);

/// Removes the file; logs "Deleted %s" at info level. Throws
/// std::filesystem::filesystem_error when it cannot be removed (a folder included).
bool delete_file(Logger& logger, const std::string& path);
/// Logs "[DRY RUN] Would delete %s" at info level; removes nothing.
bool delete_file_dry_run(Logger& logger, const std::string& path);

/// The step of autodelete_photos() for one asset in Recently Deleted, as
/// it describes; true when a local file of it went (in a dry run: would have).
bool autodelete_asset(Logger& logger, bool dry_run, const PhotoAsset& photo, const std::string& folder_structure,
                      const std::string& directory, std::span<const AssetVersionSize> sizes,
                      const LpFilenameGenerator& lp_filename_generator, RawTreatmentPolicy raw_policy,
                      const FilenameBuilder& filename_builder, const std::set<std::string>& kept,
                      DownloadRecord* record, const std::string& zone);

/// Walks the library's "Recently Deleted" album and removes the local copies
/// of every asset in it: the files that `record` holds for the asset in
/// `zone` and that are still the same file (stat data and bytes,
/// verified_hash()), with their sidecars. Assets named
/// in `kept` (the ones this program itself deleted in the cloud) keep their
/// copies; a file that only has the asset's name is kept with a line. Without
/// a record nothing is removed. Answers how many assets lost a local file (in
/// a dry run: would have). Errors of the walk and of removing a file propagate.
int autodelete_photos(Logger& logger, bool dry_run, PhotoLibrary& library, const std::string& folder_structure,
                       const std::string& directory, std::span<const AssetVersionSize> sizes,
                       const LpFilenameGenerator& lp_filename_generator, RawTreatmentPolicy raw_policy,
                       const FilenameBuilder& filename_builder = nullptr,
                       const std::set<std::string>& kept = {}, DownloadRecord* record = nullptr,
                       const std::string& zone = {});

}  // namespace zelnor
