#include "app/albums/album_folders.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <system_error>
#include <unordered_set>

#include "app/albums/album_manifest.h"
#include "app/albums/album_tree.h"
#include "app/plan/paths.h"
#include "app/status/progress.h"
#include "client/exceptions.h"
#include "client/log.h"
#include "client/naming.h"
#include "client/photos.h"
#include "client/record.h"

namespace zelnor {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string absolute_path(const std::string& path) { return fs::absolute(path).lexically_normal().string(); }

std::string join(const std::string& folder, const std::string& name) {
  if (name.empty()) return folder;
  return folder.ends_with('/') ? folder + name : folder + "/" + name;
}

std::string parent_of(const std::string& path) { return fs::path(path).parent_path().string(); }

bool within(const std::string& path, const std::string& root) {
  return path == root || (path.starts_with(root) && path.size() > root.size() &&
                          (root.ends_with('/') || path[root.size()] == '/'));
}

// One entry an album should hold.
struct Wanted {
  std::string library;  // the library file, absolute
  std::string main;     // for a sidecar, its photo's library file; else `library`
  std::string suffix;   // ".xmp" for a sidecar
  std::string asset;
  std::string base;     // the entry's name before any " (n)"
  bool kept = false;

  [[nodiscard]] std::string name(int n) const { return numbered_name(base, n, true) + suffix; }
};

// Entry names are the library file names; names that two files of one
// album share get the file's date folder in front ("2024-05-01 IMG_0001.JPG"),
// which the library tree keeps apart already.
void name_entries(std::vector<Wanted>& wanted, const std::string& download_root, const FilenameCleaner& cleaner) {
  std::map<std::string, std::set<std::string>> mains_by_name;
  std::map<std::string, std::string> name_of_main;
  for (const Wanted& w : wanted) {
    if (w.suffix.empty()) mains_by_name[safe_entry_name(fs::path(w.main).filename().string(), cleaner)].insert(w.main);
  }
  std::map<std::string, int> used;
  for (const auto& [name, mains] : mains_by_name) {
    for (const std::string& main : mains) {
      std::string chosen = name;
      if (mains.size() > 1) {
        std::string folder = fs::path(main).lexically_relative(download_root).parent_path().string();
        std::replace(folder.begin(), folder.end(), '/', '-');
        if (!folder.empty() && folder != ".") chosen = safe_entry_name(folder + " " + name, cleaner);
      }
      // Whatever still clashes is numbered in the order of the library paths.
      const int n = ++used[chosen];
      name_of_main[main] = numbered_name(chosen, n, true);
    }
  }
  for (Wanted& w : wanted) {
    auto it = name_of_main.find(w.main);
    w.base = it != name_of_main.end() ? it->second : safe_entry_name(fs::path(w.main).filename().string(), cleaner);
  }
}

// Keeps one album's folder, and the manifest, in step with what it should hold.
class Mirror {
 public:
  Mirror(Logger& logger, const AlbumFolderSettings& settings, AlbumManifest& manifest)
      : logger_(logger),
        settings_(settings),
        manifest_(manifest),
        root_(absolute_path(settings.directory)) {}

  void album(const AlbumPlace& place, std::vector<Wanted>& wanted, const std::set<std::string>& uncertain) {
    const std::string folder = join(root_, place.path);
    fallback_logged_ = false;
    std::map<std::string, ManifestEntry> rows = manifest_.album_entries(place.id);
    std::unordered_map<std::string, const ManifestEntry*> row_of_library;
    for (const auto& [path, row] : rows) row_of_library.emplace(row.library, &row);

    // What is there already and still right stays untouched: a pass with no
    // change writes nothing.
    std::unordered_set<std::string> claimed;
    for (Wanted& w : wanted) {
      auto it = row_of_library.find(w.library);
      if (it == row_of_library.end() || claimed.contains(it->second->path)) continue;
      if (still_right(*it->second, w, folder)) {
        w.kept = true;
        claimed.insert(it->second->path);
      }
    }
    for (const auto& [path, row] : rows) {
      if (claimed.contains(path) || uncertain.contains(row.asset)) continue;
      remove_recorded(row);
    }
    for (Wanted& w : wanted) {
      if (!w.kept) place_entry(place, folder, w, claimed);
    }
    commit();
  }

  // Every entry of an album that is no longer mirrored.
  void drop_album(const std::string& id) {
    for (const auto& [path, row] : manifest_.album_entries(id)) remove_recorded(row);
    commit();
  }

  // Folders this program made and a removal emptied go too, up to the albums
  // directory itself; a folder that still holds anything, or that is not the
  // one made, stays.
  void remove_emptied_folders() {
    if (settings_.dry_run) return;
    std::vector<std::string> folders(touched_.begin(), touched_.end());
    std::sort(folders.begin(), folders.end(), [](const std::string& a, const std::string& b) {
      return a.size() > b.size();
    });
    for (std::string folder : folders) {
      while (within(folder, root_)) {
        auto made = manifest_.folder_at(folder);
        if (!made) break;
        struct stat info {};
        if (::lstat(folder.c_str(), &info) != 0) {
          changing();
          manifest_.remove_folder(folder);
        } else if (!S_ISDIR(info.st_mode) ||
                   (!made->planned() && (static_cast<std::uint64_t>(info.st_dev) != made->device ||
                                         static_cast<std::uint64_t>(info.st_ino) != made->inode))) {
          // A folder planned by a pass that ended before it could record
          // what it made is taken as that folder: rmdir takes it only empty.
          break;
        } else if (::rmdir(folder.c_str()) == 0) {
          logger_.debug("Removed the emptied album folder {}", folder);
          changing();
          manifest_.remove_folder(folder);
        } else {
          break;
        }
        if (folder == root_) break;
        folder = parent_of(folder);
      }
    }
    commit();
  }

  AlbumFolderTotals totals;

 private:
  [[nodiscard]] bool still_right(const ManifestEntry& row, const Wanted& w, const std::string& folder) const {
    if (row.wanted != settings_.links || !has_its_name(row.path, w, folder)) return false;
    if (!entry_matches(row.path, row.identity)) return false;
    if (row.identity.kind != AlbumLinkKind::HARD) return true;
    // A library file fetched again is a new file: the old link holds the old bytes.
    struct stat info {};
    return ::stat(w.library.c_str(), &info) == 0 && static_cast<std::uint64_t>(info.st_ino) == row.identity.inode &&
           static_cast<std::uint64_t>(info.st_dev) == row.identity.device;
  }

  // The entry's own name, or a numbered one while every name before it is taken.
  [[nodiscard]] static bool has_its_name(const std::string& path, const Wanted& w, const std::string& folder) {
    for (int n = 1; n <= MAX_NUMBER; ++n) {
      const std::string candidate = join(folder, w.name(n));
      if (candidate == path) return true;
      if (!entry_exists(candidate)) return false;
    }
    return false;
  }

  void remove_recorded(const ManifestEntry& row) {
    if (gone_.contains(row.path)) return;
    if (entry_matches(row.path, row.identity)) {
      if (settings_.dry_run) {
        logger_.info("[DRY RUN] Would remove album entry {}", row.path);
      } else if (::unlink(row.path.c_str()) != 0) {
        logger_.error("Could not remove album entry {}: {}", row.path,
                      std::error_code(errno, std::generic_category()).message());
        ++totals.failed;
        return;
      } else {
        logger_.info("Removed album entry {}", row.path);
      }
      ++totals.removed;
      touched_.insert(parent_of(row.path));
    } else if (entry_exists(row.path)) {
      logger_.info("Leaving {}: it is no longer the entry zelnor made", row.path);
    }
    gone_.insert(row.path);
    if (!settings_.dry_run) {
      changing();
      manifest_.remove_entry(row.path);
    }
  }

  [[nodiscard]] bool occupied(const std::string& path) const { return !gone_.contains(path) && entry_exists(path); }

  void place_entry(const AlbumPlace& place, const std::string& folder, const Wanted& w,
                   std::unordered_set<std::string>& claimed) {
    for (int n = 1; n <= MAX_NUMBER; ++n) {
      const std::string path = join(folder, w.name(n));
      if (claimed.contains(path)) continue;
      if (!gone_.contains(path)) {
        // Another album's entry (an album renamed or moved onto this name).
        if (auto other = manifest_.entry_at(path)) remove_recorded(*other);
      }
      if (!occupied(path)) {
        claimed.insert(path);
        make(place, path, w);
        return;
      }
      if (auto identity = identical_entry(settings_.links, w.library, path)) {
        // Made by an earlier pass that ended before it was recorded.
        claimed.insert(path);
        if (!settings_.dry_run) {
          changing();
          manifest_.put_entry({path, place.id, w.asset, w.library, settings_.links, *identity});
        }
        return;
      }
      // Someone else's file: it stays, the entry takes the next name.
    }
    logger_.error("Could not make album entry for {} in {}: every name is taken", w.library, folder);
    ++totals.failed;
  }

  void make(const AlbumPlace& place, const std::string& path, const Wanted& w) {
    if (settings_.dry_run) {
      logger_.info("[DRY RUN] Would make album entry {}", path);
      ++totals.made;
      return;
    }
    std::error_code error;
    if (!ensure_folder(parent_of(path), error)) {
      logger_.error("Could not make album entry {}: {}", path, error.message());
      ++totals.failed;
      return;
    }
    auto made = make_entry(settings_.links, w.library, path, error);
    if (!made) {
      if (error == std::errc::no_such_file_or_directory && !entry_exists(w.library)) {
        logger_.debug("Not making album entry {}: {} is gone", path, w.library);
        return;
      }
      logger_.error("Could not make album entry {}: {}", path, error.message());
      ++totals.failed;
      return;
    }
    if (made->fell_back && !fallback_logged_) {
      logger_.info("Album {}: hard links are refused here ({}), making symbolic links instead", place.path,
                   made->refusal.message());
      fallback_logged_ = true;
    }
    logger_.debug("Made album entry {}", path);
    ++totals.made;
    changing();
    manifest_.put_entry({path, place.id, w.asset, w.library, settings_.links, made->identity});
  }

  // Makes the folder and the missing ones above it, recording those below
  // the albums directory (and that one) as made here. Inside it, only real
  // folders are followed, never a link, so nothing lands outside it.
  bool ensure_folder(const std::string& folder, std::error_code& error) {
    if (known_.contains(folder)) return true;
    std::vector<std::string> missing;
    for (std::string at = folder;; at = parent_of(at)) {
      struct stat info {};
      const bool inside = within(at, root_) && at != root_;
      if ((inside ? ::lstat(at.c_str(), &info) : ::stat(at.c_str(), &info)) == 0) {
        if (!S_ISDIR(info.st_mode)) {
          error = std::make_error_code(std::errc::not_a_directory);
          return false;
        }
        break;
      }
      if (errno != ENOENT) {
        error = std::error_code(errno, std::generic_category());
        return false;
      }
      missing.push_back(at);
      if (at.empty() || at == "/" || parent_of(at) == at) break;
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
      if (within(*it, root_)) plan_folder(*it);
      if (::mkdir(it->c_str(), 0777) != 0 && errno != EEXIST) {
        error = std::error_code(errno, std::generic_category());
        return false;
      }
      struct stat info {};
      if (within(*it, root_) && ::lstat(it->c_str(), &info) == 0) {
        changing();
        manifest_.put_folder({*it, static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino)});
      }
    }
    known_.insert(folder);
    return true;
  }

  // The folder is recorded, in a transaction of its own, before it is
  // made: a crash between the two then leaves a folder the manifest knows.
  void plan_folder(const std::string& folder) {
    if (auto known = manifest_.folder_at(folder); known && known->planned()) return;
    commit();
    changing();
    manifest_.put_folder({folder, 0, 0});
    commit();
  }

  void changing() {
    if (in_batch_) return;
    manifest_.begin();
    in_batch_ = true;
  }
  void commit() {
    if (!in_batch_) return;
    manifest_.commit();
    in_batch_ = false;
  }

  static constexpr int MAX_NUMBER = 100;

  Logger& logger_;
  const AlbumFolderSettings& settings_;
  AlbumManifest& manifest_;
  std::string root_;
  bool in_batch_ = false;
  bool fallback_logged_ = false;
  std::unordered_set<std::string> known_;  // folders known to exist
  std::unordered_set<std::string> gone_;   // entries removed (or, in a dry run, that would be)
  std::set<std::string> touched_;          // folders that lost an entry
};

std::optional<PhotoAlbum> smart_album(const PhotoLibrary& library, const std::string& name) {
  for (const AlbumKind& kind : PhotoLibrary::SMART_FOLDERS) {
    if (kind.name == name) return library.smart_album(kind);
  }
  return std::nullopt;
}

}  // namespace

std::string albums_directory(const std::string& download_root, const std::optional<std::string>& option) {
  if (!option || option->empty()) return normalise_path(join_path(download_root, "Albums"));
  return normalise_path(join_path(download_root, *option));
}

bool albums_directory_holds_library(const std::string& directory, const std::optional<std::string>& option) {
  const std::string download_root = absolute_path(normalise_path(directory));
  return within(download_root, absolute_path(albums_directory(normalise_path(directory), option)));
}

AlbumFolderTotals mirror_album_folders(Logger& logger, const AlbumFolderSettings& settings,
                                       const DownloaderSettings& downloader, const Passer& passer,
                                       const LibraryFiles& walked, PhotoLibrary& library, AlbumManifest& manifest,
                                       Progress& progress) {
  const std::vector<AlbumRecord> records = library.album_records();
  const std::vector<AlbumPlace> places = album_layout(records, settings.smart_albums, settings.cleaner);
  std::unordered_map<std::string, const AlbumRecord*> record_of;
  for (const AlbumRecord& record : records) record_of.emplace(record.record_name, &record);
  const std::string download_root = absolute_path(settings.download_root);

  logger.info("Updating {} album folders in {} ...", places.size(), settings.directory);
  progress.set_counting_albums(true);
  progress.set_photos_count(static_cast<long long>(places.size()));
  Mirror mirror(logger, settings, manifest);
  long long done = 0;
  long long members = 0;
  const auto started = Clock::now();
  Clock::duration listing{};
  for (const AlbumPlace& place : places) {
    progress.set_photos_last_message("Album folders: " + place.path);
    std::optional<PhotoAlbum> album;
    if (auto it = record_of.find(place.id); it != record_of.end()) {
      album = library.album_of_record(*it->second);
    } else {
      album = smart_album(library, place.name);
    }
    if (!album) continue;

    std::vector<Wanted> wanted;
    std::set<std::string> uncertain;  // members whose files cannot be told: their entries stay
    std::set<std::string> seen;
    functional::Seq<PhotoAsset> walk = album->photos();
    while (!progress.cancel()) {
      const auto asked = Clock::now();
      std::optional<PhotoAsset> next = walk.next();
      listing += Clock::now() - asked;
      if (!next) break;
      const PhotoAsset& photo = *next;
      ++members;
      std::vector<LibraryFile> files;
      try {
        if (!passer(photo)) continue;
        if (const auto* known = walked.find(photo.id())) {
          files = *known;
        } else {
          const AssetPlan plan = plan_asset(logger, downloader, photo);
          if (plan.record_error) uncertain.insert(photo.id());
          files = files_on_disk(plan, settings.dry_run);
        }
      } catch (const nlohmann::json::exception&) {
        uncertain.insert(photo.id());
      } catch (const InvalidValueError&) {
        uncertain.insert(photo.id());
      } catch (const MissingKeyError&) {
        uncertain.insert(photo.id());
      }
      for (const LibraryFile& file : files) {
        const std::string path = absolute_path(file.path);
        if (!seen.insert(path).second) continue;
        wanted.push_back({path, path, "", photo.id(), "", false});
        if (settings.xmp_sidecar && file.sidecar && entry_exists(path + ".xmp")) {
          wanted.push_back({path + ".xmp", path, ".xmp", photo.id(), "", false});
        }
      }
    }
    // A listing cut short says nothing about who left the album.
    if (progress.cancel()) break;
    name_entries(wanted, download_root, settings.cleaner);
    mirror.album(place, wanted, uncertain);
    progress.set_photos_counter(++done);
  }
  if (!progress.cancel()) {
    std::set<std::string> mirrored;
    for (const AlbumPlace& place : places) mirrored.insert(place.id);
    for (const std::string& id : manifest.albums()) {
      if (!mirrored.contains(id)) mirror.drop_album(id);
    }
  }
  mirror.remove_emptied_folders();
  // The share of the pass spent on this machine rather than waiting for listings.
  const auto ms = [](Clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
  logger.debug("Album folders: {} albums, {} members, {} ms in listings, {} ms on disk", places.size(), members,
               ms(listing), ms(Clock::now() - started - listing));
  return mirror.totals;
}

}  // namespace zelnor

namespace zelnor {

AlbumFolderTotals album_folder_pass(Logger& logger, const UserConfig& user, const std::string& download_root,
                                    const DownloaderSettings& downloader, const Passer& passer,
                                    const LibraryFiles& walked, PhotoLibrary& library, DownloadRecord* record,
                                    const std::filesystem::path& session_path, Progress& progress) {
  AlbumFolderSettings settings;
  settings.download_root = download_root;
  settings.directory = albums_directory(download_root, user.album_folders_directory);
  settings.links = album_link_kind(user.album_links);
  settings.smart_albums = user.album_folders_smart;
  settings.xmp_sidecar = user.xmp_sidecar;
  settings.dry_run = user.dry_run;
  settings.cleaner = build_filename_cleaner(user.keep_unicode_in_filenames);
  std::unique_ptr<AlbumManifest> manifest = open_album_manifest(logger, record, session_path);
  return mirror_album_folders(logger, settings, downloader, passer, walked, library, *manifest, progress);
}

}  // namespace zelnor
