#include "app/plan/file_proof.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>

#include "app/plan/paths.h"
#include "client/asset.h"
#include "client/log.h"
#include "client/sha256.h"

namespace zelnor {
namespace {

std::int64_t seconds_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The row of this version, when it still describes the file at its path.
const RecordedFile* recorded_and_same(const DownloaderSettings& settings, const PlannedVersion& file,
                                      const std::vector<RecordedFile>& rows) {
  const std::string key = version_key(file);
  const auto found = std::find_if(rows.begin(), rows.end(), [&](const RecordedFile& row) {
    return row.version == key && row.checksum == file.version->checksum && still_same(settings.directory, row);
  });
  return found == rows.end() ? nullptr : &*found;
}

std::optional<std::string> hash_of(const std::string& path) {
  try {
    return sha256_of_file(path);
  } catch (const std::filesystem::filesystem_error&) {
    return std::nullopt;
  }
}

void report_changed(Logger& logger, const std::string& path) {
  logger.warning("{} no longer holds the bytes zelnor wrote (its content hash differs); it proves nothing", path);
}

}  // namespace

std::string version_key(const PlannedVersion& file) { return version_key(file.size); }

bool still_same(const std::string& directory, const RecordedFile& row) {
  const auto relative = safe_relative_path(row.path);
  if (!relative) return false;
  const auto stamp = stamp_file(join_path(directory, *relative));
  return stamp && *stamp == row.stamp;
}

Holder holder_of(const DownloaderSettings& settings, const AssetPlan& plan, const std::string& path,
                 const AssetVersion& version, std::optional<FileStamp>* seen) {
  if (seen != nullptr) seen->reset();
  if (settings.pending_file) {
    if (const auto pending = settings.pending_file(path)) {
      const bool ours = pending->asset == plan.asset_name || pending->checksum == version.checksum;
      return ours ? Holder::THIS_ASSET : Holder::OTHER_ASSET;
    }
  }
  // Planned files come folder by folder: the record's stamper holds the folder.
  const auto stamp = settings.record != nullptr ? settings.record->stamp(path) : stamp_file(path);
  if (seen != nullptr) *seen = stamp;
  if (!stamp) return Holder::NONE;
  if (settings.record == nullptr) return Holder::UNRECORDED;
  // Planned paths come normalised: the view costs no copy.
  std::optional<std::string> folded;
  std::optional<std::string_view> relative = view_below(settings.directory, path);
  if (!relative && (folded = path_below(settings.directory, path))) relative = *folded;
  if (!relative) return Holder::UNRECORDED;
  // Nearly every file a pass finds is recorded for its own asset as it is.
  if (settings.record->holds(settings.zone, plan.asset_name, *relative, *stamp)) return Holder::THIS_ASSET;
  bool other = false;
  for (const RecordedFile& row : settings.record->files_at(*relative)) {
    // A row that no longer describes the file says nothing about it.
    if (row.stamp != *stamp) continue;
    if ((row.zone == settings.zone && row.asset == plan.asset_name) || row.checksum == version.checksum) {
      return Holder::THIS_ASSET;
    }
    other = true;
  }
  return other ? Holder::OTHER_ASSET : Holder::UNRECORDED;
}

std::optional<RecordedFile> pending_row(const DownloaderSettings& settings, const AssetPlan& plan,
                                        const PlannedVersion& file) {
  if (settings.dry_run || plan.asset_name.empty() || !file.version) return std::nullopt;
  const auto relative = path_below(settings.directory, file.path);
  if (!relative) return std::nullopt;
  return RecordedFile{settings.zone, plan.asset_name, plan.master_name, version_key(file),
                      file.version->checksum.str(), *relative, {}, 0, {}};
}

std::vector<RecordedFile> finished_files(const DownloaderSettings& settings, const AssetPlan& plan) {
  std::vector<RecordedFile> rows;
  if (settings.dry_run || plan.asset_name.empty()) return rows;
  const std::int64_t now = seconds_now();
  for (const PlannedVersion& file : plan.versions) {
    if (file.result != VersionResult::DOWNLOADED || !file.version) continue;
    const auto relative = path_below(settings.directory, file.path);
    const auto stamp = stamp_file(file.path);
    if (!relative || !stamp) continue;
    rows.push_back(RecordedFile{settings.zone, plan.asset_name, plan.master_name, version_key(file),
                                file.version->checksum.str(), *relative, *stamp, now, file.sha256});
  }
  return rows;
}

std::optional<std::string> verified_hash(DownloadRecord* record, const std::string& directory,
                                         const RecordedFile& row) {
  const auto relative = safe_relative_path(row.path);
  if (!relative) return std::nullopt;
  const std::string path = join_path(directory, *relative);
  const auto before = stamp_file(path);
  if (!before || *before != row.stamp) return std::nullopt;
  const auto hash = hash_of(path);
  if (!hash) return std::nullopt;
  if (!row.sha256.empty()) return *hash == row.sha256 ? hash : std::nullopt;
  // No hash to hold it to: the stat data decide, before and after the read,
  // and what was read becomes the row's hash.
  const auto after = stamp_file(path);
  if (!after || *after != row.stamp) return std::nullopt;
  if (record != nullptr) (void)record->set_content_hash(row, *hash);
  return hash;
}

std::optional<RecordedFile> recorded_elsewhere(const DownloaderSettings& settings, const AssetPlan& plan,
                                              const PlannedVersion& file, const std::vector<RecordedFile>& rows) {
  if (!file.version) return std::nullopt;
  const auto target = path_below(settings.directory, file.path);
  if (!target) return std::nullopt;
  const std::string key = version_key(file);
  for (const RecordedFile& row : rows) {
    if (row.version != key || row.checksum != file.version->checksum || row.path == *target) continue;
    const std::string path = join_path(settings.directory, row.path);
    // Another file of this asset counts on that path being there.
    const std::string normal = normalise_path(path);
    const bool planned_there = std::any_of(plan.versions.begin(), plan.versions.end(),
                                           [&](const PlannedVersion& other) { return other.path == normal; });
    if (planned_there) continue;
    struct stat info {};
    // A link is moved by its name, not its file: only a regular file goes.
    if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
    const auto stamp = stamp_file(path);
    if (!stamp) continue;
    if (*stamp == row.stamp) return row;
    // A copy to a new volume keeps the bytes and changes inode and device.
    if (row.sha256.empty() || stamp->length != row.stamp.length) continue;
    if (hash_of(path) != row.sha256 || stamp_file(path) != stamp) continue;
    RecordedFile found = row;
    found.stamp = *stamp;
    return found;
  }
  return std::nullopt;
}

std::vector<std::string> originals_not_planned(const AssetPlan& plan, const PhotoAsset& photo) {
  static constexpr struct {
    VersionSize size;
    const char* name;
  } ORIGINALS[] = {{AssetVersionSize::ORIGINAL, "original"},
                   {LivePhotoVersionSize::ORIGINAL, "live-photo video"},
                   {AssetVersionSize::ALTERNATIVE, "alternative original"}};
  // The versions as listed, not after the RAW policy: the policy only says
  // which of them goes under which name. A planned file holds a resource when
  // it fetches (or found) the same checksum.
  const VersionMap& versions = photo.versions();
  std::vector<std::string> missing;
  for (const auto& [size, name] : ORIGINALS) {
    const AssetVersion* version = versions.find(size);
    if (version == nullptr) continue;
    const bool held = std::any_of(plan.versions.begin(), plan.versions.end(), [&](const PlannedVersion& file) {
      return file.version && file.version->checksum == version->checksum;
    });
    if (!held) missing.emplace_back(name);
  }
  return missing;
}

bool proven(Logger& logger, const DownloaderSettings& settings, const AssetPlan& plan) {
  if (plan.record_error || plan.versions.empty()) return false;
  std::vector<RecordedFile> rows;
  bool looked_up = false;
  for (const PlannedVersion& file : plan.versions) {
    // A dry run's move is proven as its download would be: by what the row holds now.
    if (file.state == VersionState::TO_MOVE && file.result == VersionResult::MOVED && settings.dry_run) continue;
    if (file.state == VersionState::TO_DOWNLOAD && file.result == VersionResult::DOWNLOADED) {
      // Read back once: what is on disk now must be what was written.
      if (settings.dry_run || file.sha256.empty()) continue;
      if (hash_of(file.path) != file.sha256) {
        report_changed(logger, file.path);
        return false;
      }
      continue;
    }
    if (file.state != VersionState::PRESENT || settings.record == nullptr || plan.asset_name.empty()) return false;
    if (!looked_up) {
      rows = settings.record->files_of(settings.zone, plan.asset_name);
      looked_up = true;
    }
    const RecordedFile* row = recorded_and_same(settings, file, rows);
    if (row == nullptr) return false;
    if (!verified_hash(settings.record, settings.directory, *row)) {
      report_changed(logger, file.path);
      return false;
    }
  }
  return true;
}

}  // namespace zelnor
