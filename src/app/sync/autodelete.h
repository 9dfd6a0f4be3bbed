#pragma once

#include <set>
#include <span>
#include <string>

#include "client/callbacks.h"
#include "client/raw_policy.h"
#include "client/version_size.h"

namespace zelnor {

class Logger;
class PhotoAsset;
class PhotoLibrary;

/// The folder the downloader files an asset under: `directory` joined with the
/// folder template filled with the asset's local creation date (the epoch's
/// local date when the template cannot format it; nothing for "none").
std::string autodelete_folder(Logger& logger, const PhotoAsset& photo, const std::string& folder_structure,
                              const std::string& directory);

/// Every local path a deleted asset may have left, normalised: the files of its
/// versions under the asset's default base name and, when `filename_builder`
/// is given, under the account's own base name too, and their ".xmp" sidecars.
std::set<std::string> autodelete_candidate_paths(Logger& logger, const PhotoAsset& photo,
                                                 const std::string& folder_structure,
                                                 const std::string& directory,
                                                 std::span<const AssetVersionSize> sizes,
                                                 const LpFilenameGenerator& lp_filename_generator,
                                                 RawTreatmentPolicy raw_policy,
                                                 const FilenameBuilder& filename_builder = nullptr);

/// Removes the file; logs "Deleted %s" at info level. Throws
/// std::filesystem::filesystem_error when it cannot be removed (a folder included).
bool delete_file(Logger& logger, const std::string& path);
/// Logs "[DRY RUN] Would delete %s" at info level; removes nothing.
bool delete_file_dry_run(Logger& logger, const std::string& path);

/// Walks the library's "Recently Deleted" album and removes the local copies
/// of every asset in it. Errors of the walk and of removing a file propagate.
void autodelete_photos(Logger& logger, bool dry_run, PhotoLibrary& library, const std::string& folder_structure,
                       const std::string& directory, std::span<const AssetVersionSize> sizes,
                       const LpFilenameGenerator& lp_filename_generator, RawTreatmentPolicy raw_policy,
                       const FilenameBuilder& filename_builder = nullptr);

}  // namespace zelnor
