#include "app/deletion/autodelete.h"

#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "app/plan/asset_plan.h"
#include "app/plan/file_proof.h"
#include "app/plan/paths.h"
#include "app/record/deletion_ledger.h"
#include "app/record/download_record.h"
#include "client/asset.h"
#include "client/durable_file.h"
#include "client/log.h"
#include "client/naming.h"
#include "client/photos.h"
#include "client/record.h"

namespace zelnor {
namespace {

namespace fs = std::filesystem;

bool is_alternative_or_adjusted(const VersionSize& size) {
  return size == VersionSize(AssetVersionSize::ALTERNATIVE) || size == VersionSize(AssetVersionSize::ADJUSTED);
}

}  // namespace

std::string autodelete_folder(Logger& logger, const PhotoAsset& photo, const std::string& folder_structure,
                              const std::string& directory) {
  return asset_place(logger, photo, folder_structure, directory, DateReport::AUTODELETE).folder;
}

std::map<std::string, std::set<long long>> autodelete_candidate_files(
    Logger& logger, const PhotoAsset& photo, const std::string& folder_structure, const std::string& directory,
    std::span<const AssetVersionSize> sizes, const LpFilenameGenerator& lp_filename_generator,
    RawTreatmentPolicy raw_policy, const FilenameBuilder& filename_builder) {
  const std::string folder = autodelete_folder(logger, photo, folder_structure, directory);
  const VersionMap versions = photo.versions_with_raw_policy(raw_policy);
  const auto item_type = photo.item_type();

  std::map<std::string, std::set<long long>> files;
  auto add = [&](const std::string& name, const AssetVersion& version) {
    files[normalise_path(local_download_path(name, folder))].insert(version.size);
  };
  auto add_names = [&](const std::string& base_filename) {
    try {
      auto [chosen, overrides] = disambiguate_filenames(versions, sizes, photo, lp_filename_generator);
      for (const auto& [size, version] : chosen) {
        if (!is_alternative_or_adjusted(size)) continue;
        const std::string* override_name = overrides.find(size);
        add(calculate_version_filename(base_filename, version, size, lp_filename_generator, item_type,
                                       override_name ? std::optional<std::string>(*override_name) : std::nullopt),
            version);
      }
    } catch (const MissingKeyError&) {
      // Without an original the adjusted and alternative names cannot be told;
      // the names of the versions the asset has are still worth looking for.
    }
    for (const auto& [size, version] : versions) {
      if (is_alternative_or_adjusted(size)) continue;
      add(calculate_version_filename(base_filename, version, size, lp_filename_generator, item_type), version);
    }
  };
  const std::string default_base = photo.filename();
  add_names(default_base);
  // The account may store files under other names (an id suffix, non-ASCII
  // characters removed); those copies should go too.
  if (filename_builder) {
    const std::string account_base = filename_builder(photo);
    if (account_base != default_base) add_names(account_base);
  }
  return files;
}

bool delete_file(Logger& logger, const std::string& path) {
  // unlink, not remove: a folder that happens to carry a file's name stays.
  if (::unlink(path.c_str()) != 0) {
    throw fs::filesystem_error("Cannot delete file", path, std::error_code(errno, std::generic_category()));
  }
  logger.info("Deleted {}", path);
  return true;
}

bool delete_file_dry_run(Logger& logger, const std::string& path) {
  logger.info("[DRY RUN] Would delete {}", path);
  return true;
}

bool autodelete_asset(Logger& logger, bool dry_run, const PhotoAsset& photo, const std::string& folder_structure,
                      const std::string& directory, std::span<const AssetVersionSize> sizes,
                      const LpFilenameGenerator& lp_filename_generator, RawTreatmentPolicy raw_policy,
                      const FilenameBuilder& filename_builder, const std::set<std::string>& kept,
                      DownloadRecord* record, const std::string& zone) {
  const auto remove = [&](const std::string& path) {
    std::error_code ignored;
    if (!fs::exists(fs::symlink_status(path, ignored))) return false;
    logger.debug("Deleting {}...", path);
    if (dry_run) {
      delete_file_dry_run(logger, path);
    } else {
      delete_file(logger, path);
    }
    return true;
  };
  const std::string name = ledger_name(photo);
  if (!name.empty() && kept.contains(name)) {
    logger.info("Keeping the local copies of {}: zelnor itself moved it to Recently Deleted",
                filename_builder ? filename_builder(photo) : photo.filename());
    return false;
  }
  // Only files recorded for this asset and still the same are its copies:
  // a file that merely has its name may be another photo (camera counters
  // wrap, two phones on one trip).
  bool removed = false;
  std::set<std::string> recorded;
  std::vector<RecordedFile> gone;
  const std::vector<RecordedFile> rows =
      record != nullptr && !name.empty() ? record->files_of(zone, name) : std::vector<RecordedFile>{};
  for (const RecordedFile& row : rows) {
    const std::string path = normalise_path(join_path(directory, row.path));
    recorded.insert(path);
    // Its bytes too: an edit in place can keep length, times and inode.
    if (!verified_hash(record, directory, row)) {
      std::error_code ignored;
      if (fs::exists(fs::symlink_status(path, ignored))) {
        logger.info("Keeping {}: it is no longer the file zelnor downloaded for the deleted asset", path);
      }
      continue;
    }
    removed = remove(path) || removed;
    remove(path + ".xmp");
    gone.push_back(row);
  }
  if (!dry_run && !gone.empty()) {
    // The removals reach the disk before the record forgets the files, and
    // so before a change token says they were done.
    std::set<fs::path> folders;
    for (const RecordedFile& row : gone) folders.insert(folder_of_file(normalise_path(join_path(directory, row.path))));
    for (const fs::path& folder : folders) fsync_folder(folder);
  }
  if (!dry_run && record != nullptr) record->forget(gone);
  for (const auto& [path, lengths] : autodelete_candidate_files(logger, photo, folder_structure, directory, sizes,
                                                                lp_filename_generator, raw_policy, filename_builder)) {
    std::error_code ignored;
    if (recorded.contains(path) || !fs::exists(fs::symlink_status(path, ignored))) continue;
    logger.info("Keeping {}: no record shows that it holds the deleted asset", path);
  }
  return removed;
}

int autodelete_photos(Logger& logger, bool dry_run, PhotoLibrary& library, const std::string& folder_structure,
                      const std::string& directory, std::span<const AssetVersionSize> sizes,
                      const LpFilenameGenerator& lp_filename_generator, RawTreatmentPolicy raw_policy,
                      const FilenameBuilder& filename_builder, const std::set<std::string>& kept,
                      DownloadRecord* record, const std::string& zone) {
  logger.info("Deleting any files found in 'Recently Deleted'...");
  int assets = 0;
  PhotoAlbum recently_deleted = library.recently_deleted();
  for (const PhotoAsset& photo : recently_deleted.photos()) {
    if (autodelete_asset(logger, dry_run, photo, folder_structure, directory, sizes, lp_filename_generator,
                         raw_policy, filename_builder, kept, record, zone)) {
      ++assets;
    }
  }
  return assets;
}

}  // namespace zelnor
