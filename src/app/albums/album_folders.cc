#include "app/albums/album_folders.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <system_error>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "app/albums/album_changes.h"
#include "app/albums/album_disk.h"
#include "app/albums/album_manifest.h"
#include "app/albums/album_tree.h"
#include "app/albums/wanted_entries.h"
#include "app/plan/paths.h"
#include "app/record/album_store.h"
#include "app/record/download_record.h"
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

// Ends the album pass at once, with this one line: every later entry would
// fail the same way (a full disk).
struct AlbumPassStopped {
  std::string line;
};

bool disk_is_full(const std::error_code& error) {
  return error == std::errc::no_space_on_device || error.value() == EDQUOT;
}

// Keeps one album's folder, and the manifest, in step with what it should hold.
// Every entry and folder is reached through folders held open from the
// albums directory down, never through a link.
class Mirror {
 public:
  Mirror(Logger& logger, const AlbumFolderSettings& settings, AlbumManifest& manifest)
      : logger_(logger),
        settings_(settings),
        manifest_(manifest),
        root_(absolute_path(settings.directory), absolute_path(settings.download_root)) {}
  // Whatever ends the pass early leaves no transaction open on the record.
  ~Mirror() { abandon(); }
  Mirror(const Mirror&) = delete;
  Mirror& operator=(const Mirror&) = delete;

  // What earlier passes left: rows under another download folder are
  // forgotten (whatever they name stays as it is), and entries planned by a
  // pass that ended before it recorded them are settled.
  void settle_earlier() {
    // An albums folder that is a link (or a step to it inside the download
    // folder is) would lead every entry elsewhere: one line for the pass.
    std::error_code error;
    if (!root_.open(root_.path(), error).valid() && error != std::errc::no_such_file_or_directory) {
      const bool link = error == std::errc::not_a_directory || error == std::errc::too_many_symbolic_link_levels;
      throw AlbumPassStopped{fmt::format(
          "Album folders stopped: {} {}", root_.path(),
          link ? "is a symbolic link or a file, not a folder of its own (give the folder it leads to with "
                 "--album-folders-directory)"
               : "cannot be opened: " + error.message())};
    }
    if (settings_.dry_run) return;
    changing();
    const long long forgotten = manifest_.forget_outside(root_.path());
    if (forgotten > 0) {
      logger_.info("Forgot {} album entries and folders recorded outside {}; they are left as they are", forgotten,
                   root_.path());
    }
    for (ManifestEntry& row : manifest_.planned_entries()) settle_planned(row);
    commit();
  }

  // `wanted`: the album's entries, named; the manifest's rows of the album
  // go beside them.
  void album(const AlbumPlace& place, WantedEntries& wanted, const std::set<std::string>& uncertain) {
    const std::string folder_path = join(root_.path(), place.path);
    fallback_logged_ = false;
    // What is there already and still right stays untouched: a pass with no
    // change writes nothing. The entries of members that cannot be told stay too.
    manifest_.each_album_entry(place.id, [&](const ManifestEntry& row) {
      if (row.planned || !root_.holds(row.path)) return;
      wanted.add_row(row.path, row.library);
      if (uncertain.contains(row.asset)) wanted.claim(row.path);
    });
    std::error_code error;
    HeldFolder folder = root_.open(folder_path, error);
    const std::error_code folder_error = folder.valid() ? std::error_code() : error;

    wanted.each(false, [&](std::vector<Wanted>& batch) {
      for (const Wanted& w : batch) {
        const std::optional<std::string> path = wanted.row_of(w.library);
        if (!path || wanted.claimed(*path)) continue;
        const std::optional<ManifestEntry> row = manifest_.entry_at(*path);
        if (row && still_right(*row, w, folder, folder_path)) {
          wanted.keep(w.seq);
          wanted.claim(*path);
        }
      }
      return true;
    });
    wanted.each_unclaimed_row([&](const std::vector<std::string>& paths) {
      for (const std::string& path : paths) {
        if (const std::optional<ManifestEntry> row = manifest_.entry_at(path)) remove_recorded(*row, wanted);
      }
    });
    place_entries(place, folder_path, std::move(folder), folder_error, wanted);
    commit();
  }

  // Every entry of an album that is no longer mirrored.
  void drop_album(const std::string& id, WantedEntries& scratch) {
    scratch.next_album();
    manifest_.each_album_entry(id, [&](const ManifestEntry& row) {
      if (!row.planned && root_.holds(row.path)) scratch.add_row(row.path, row.library);
    });
    scratch.each_unclaimed_row([&](const std::vector<std::string>& paths) {
      for (const std::string& path : paths) {
        if (const std::optional<ManifestEntry> row = manifest_.entry_at(path)) remove_recorded(*row, scratch);
      }
    });
    commit();
  }

  // Folders this program made that hold nothing now go, deepest first, up
  // to the albums directory itself, whichever pass emptied them (one killed
  // part-way included); a folder that still holds anything, or that is not
  // the one made, stays.
  void remove_emptied_folders() {
    if (settings_.dry_run) return;
    std::vector<ManifestFolder> folders = manifest_.folders();
    std::erase_if(folders, [&](const ManifestFolder& made) { return !root_.holds(made.path); });
    // A folder sorts after everything below it.
    std::sort(folders.begin(), folders.end(),
              [](const ManifestFolder& a, const ManifestFolder& b) { return a.path > b.path; });
    for (const ManifestFolder& made : folders) {
      std::error_code error;
      const std::string parent = parent_of(made.path);
      HeldFolder holder = root_.open(parent, error);
      if (!holder.valid()) {
        // Gone, or reached only through a link now: nothing of it is this program's to touch.
        if (error == std::errc::no_such_file_or_directory || error == std::errc::too_many_symbolic_link_levels ||
            error == std::errc::not_a_directory) {
          forget_folder(made.path);
        }
        continue;
      }
      const std::string name = fs::path(made.path).filename().string();
      struct stat info {};
      if (::fstatat(holder.fd(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) forget_folder(made.path);
        continue;
      }
      // A folder planned by a pass that ended before it could record what it
      // made is taken as that folder: rmdir takes it only empty.
      if (!S_ISDIR(info.st_mode) ||
          (!made.planned() && (static_cast<std::uint64_t>(info.st_dev) != made.device ||
                               static_cast<std::uint64_t>(info.st_ino) != made.inode))) {
        forget_folder(made.path);
        continue;
      }
      if (::unlinkat(holder.fd(), name.c_str(), AT_REMOVEDIR) == 0) {
        logger_.debug("Removed the emptied album folder {}", made.path);
        root_.forget(made.path);
        dirty(parent, holder);
        forget_folder(made.path);
      }
    }
    commit();
  }

  // Drops what the open transaction holds: every row it would have changed
  // is settled by the next pass from what is on disk.
  void abandon() {
    if (!in_batch_) return;
    in_batch_ = false;
    dirty_.clear();
    manifest_.rollback();
  }

  [[nodiscard]] AlbumManifest& manifest() { return manifest_; }

  AlbumFolderTotals totals;

 private:
  // One entry about to be made.
  struct Placing {
    const Wanted* wanted;
    std::string path;
    std::string name;
    std::string temporary = {};  // as recorded in its planned row
  };

  static EntryAt at_in(const HeldFolder& folder, const std::string& path) {
    return {folder.fd(), fs::path(path).filename().string(), path};
  }

  void settle_planned(ManifestEntry row) {
    std::error_code error;
    HeldFolder folder = root_.open(parent_of(row.path), error);
    if (folder.valid()) {
      // A copy cut short under the hidden name chosen for it alone.
      if (!row.temporary.empty()) ::unlinkat(folder.fd(), row.temporary.c_str(), 0);
      if (auto identity = identical_entry(row.wanted, row.library, at_in(folder, row.path))) {
        row.identity = *identity;
        row.planned = false;
        row.temporary.clear();
        manifest_.put_entry(row);
        logger_.debug("Album entry {} was made by a pass that ended before it recorded it", row.path);
        return;
      }
    }
    manifest_.remove_entry(row.path);
  }

  [[nodiscard]] bool still_right(const ManifestEntry& row, const Wanted& w, const HeldFolder& folder,
                                 const std::string& folder_path) {
    if (row.wanted != settings_.links || !folder.valid() || !has_its_name(row.path, w, folder, folder_path)) {
      return false;
    }
    const EntryAt at = at_in(folder, row.path);
    if (!entry_unchanged(at, row.identity)) return false;
    if (row.identity.kind == AlbumLinkKind::HARD) {
      // A library file fetched again is a new file: the old link holds the old bytes.
      struct stat info {};
      if (::stat(w.library.c_str(), &info) != 0 || static_cast<std::uint64_t>(info.st_ino) != row.identity.inode ||
          static_cast<std::uint64_t>(info.st_dev) != row.identity.device) {
        return false;
      }
      if (row.identity.born == 0) remember(row, [&](EntryIdentity& identity) { identity.born = birth_time(at); });
    } else if (row.identity.kind == AlbumLinkKind::COPY && row.identity.sha256.empty()) {
      // A copy recorded by an earlier version is hashed once, while it is still the library file's bytes.
      if (auto same = identical_entry(AlbumLinkKind::COPY, w.library, at); same && same->inode == row.identity.inode) {
        remember(row, [&](EntryIdentity& identity) { identity = *same; });
      }
    }
    return true;
  }

  // Completes the identity of a row an earlier version recorded with less.
  template <typename Change>
  void remember(ManifestEntry row, Change change) {
    if (settings_.dry_run) return;
    change(row.identity);
    if (row.identity.born == 0 && row.identity.sha256.empty()) return;
    changing();
    manifest_.put_entry(row);
  }

  // The entry's own name, or a numbered one while every name before it is taken.
  [[nodiscard]] static bool has_its_name(const std::string& path, const Wanted& w, const HeldFolder& folder,
                                         const std::string& folder_path) {
    for (int n = 1; n <= MAX_NUMBER; ++n) {
      const std::string name = w.name(n);
      if (join(folder_path, name) == path) return true;
      if (!entry_exists(folder.fd(), name)) return false;
    }
    return false;
  }

  void remove_recorded(const ManifestEntry& row, WantedEntries& scratch) {
    if (scratch.gone(row.path)) return;
    const std::string parent = parent_of(row.path);
    std::error_code error;
    HeldFolder folder = root_.open(parent, error);
    if (!folder.valid()) {
      // Gone with its folder, or a step of the way is a link or a file now:
      // whatever is behind it is not this program's to touch.
      if (error != std::errc::no_such_file_or_directory) {
        logger_.info("Leaving {}: its folder is not a folder of the album tree any more ({})", row.path,
                     error.message());
      }
      forget_entry(row.path);
      return;
    }
    const EntryAt at = at_in(folder, row.path);
    if (entry_proven(at, row.identity, row.library)) {
      if (settings_.dry_run) {
        logger_.info("[DRY RUN] Would remove album entry {}", row.path);
      } else if (::unlinkat(folder.fd(), at.name.c_str(), 0) != 0) {
        logger_.error("Could not remove album entry {}: {}", row.path,
                      std::error_code(errno, std::generic_category()).message());
        ++totals.failed;
        return;
      } else {
        logger_.info("Removed album entry {}", row.path);
        dirty(parent, folder);
      }
      ++totals.removed;
      scratch.mark_gone(row.path);
    } else if (entry_exists(folder.fd(), at.name)) {
      // Edited, replaced, or no longer provably the same: the user's now.
      logger_.info("Leaving {}: it is no longer the entry zelnor made", row.path);
    }
    forget_entry(row.path);
  }

  // A free name for the entry, unless it is there already (taken as made
  // when it is exactly what would be made) or every name is taken.
  std::optional<Placing> choose_name(const AlbumPlace& place, const std::string& folder_path,
                                     const HeldFolder& folder, const Wanted& w,
                                     WantedEntries& scratch) {
    for (int n = 1; n <= MAX_NUMBER; ++n) {
      const std::string name = w.name(n);
      const std::string path = join(folder_path, name);
      if (scratch.claimed(path)) continue;
      if (!scratch.gone(path)) {
        // Another album's entry (an album renamed or moved onto this name).
        if (auto other = manifest_.entry_at(path); other && !other->planned) remove_recorded(*other, scratch);
      }
      if (!folder.valid() || scratch.gone(path) || !entry_exists(folder.fd(), name)) {
        scratch.claim(path);
        return Placing{&w, path, name};
      }
      if (auto identity = identical_entry(settings_.links, w.library, at_in(folder, path))) {
        // Made by an earlier pass whose record of it was lost.
        scratch.claim(path);
        if (!settings_.dry_run) {
          changing();
          manifest_.put_entry(made_row(place, w, path, *identity));
        }
        return std::nullopt;
      }
      // Someone else's file: it stays, the entry takes the next name.
    }
    logger_.error("Could not make album entry for {} in {}: every name is taken", w.library, folder_path);
    ++totals.failed;
    return std::nullopt;
  }

  [[nodiscard]] ManifestEntry made_row(const AlbumPlace& place, const Wanted& w, const std::string& path,
                                       const EntryIdentity& identity) const {
    ManifestEntry row{path, place.id, w.asset, w.library, settings_.links, identity, false, ""};
    return row;
  }

  [[nodiscard]] ManifestEntry planned_row(const AlbumPlace& place, const Placing& p) const {
    ManifestEntry row = made_row(place, *p.wanted, p.path, {});
    row.planned = true;
    if (settings_.links == AlbumLinkKind::COPY) row.temporary = "." + p.name + ".zelnor-" + random_token();
    return row;
  }

  static std::string random_token() {
    std::random_device source;
    return fmt::format("{:08x}{:08x}", source(), source());
  }

  // The entries not kept, a batch at a time: names chosen, recorded as
  // planned in one commit that is on disk when it returns, then made.
  void place_entries(const AlbumPlace& place, const std::string& folder_path, HeldFolder folder,
                     const std::error_code& folder_error, WantedEntries& wanted) {
    wanted.each(true, [&](std::vector<Wanted>& batch) {
      return place_batch(place, folder_path, folder, folder_error, batch, wanted);
    });
  }

  // False when the album's entries can go no further.
  bool place_batch(const AlbumPlace& place, const std::string& folder_path, HeldFolder& folder,
                   const std::error_code& folder_error, const std::vector<Wanted>& batch, WantedEntries& scratch) {
    std::vector<Placing> placing;
    for (const Wanted& w : batch) {
      if (auto chosen = choose_name(place, folder_path, folder, w, scratch)) placing.push_back(std::move(*chosen));
    }
    if (placing.empty()) return true;
    if (!folder.valid() && folder_error && folder_error != std::errc::no_such_file_or_directory) {
      logger_.error("Could not make the entries of album {} in {}: {}", place.path, folder_path,
                    folder_error.message());
      ++totals.failed;
      return false;
    }
    if (settings_.dry_run) {
      for (const Placing& p : placing) logger_.info("[DRY RUN] Would make album entry {}", p.path);
      totals.made += static_cast<long long>(placing.size());
      return true;
    }
    std::error_code error;
    const std::vector<std::string> missing = folder.valid() ? std::vector<std::string>{} : root_.missing(folder_path, error);
    if (error) {
      logger_.error("Could not make the entries of album {} in {}: {}", place.path, folder_path, error.message());
      ++totals.failed;
      return false;
    }
    // Every entry, and every folder still to be made, is recorded before
    // anything is made, in one commit that is on disk when it returns.
    commit();
    manifest_.begin(true);
    in_batch_ = true;
    for (const std::string& path : missing) {
      if (!root_.holds(path)) continue;
      if (auto known = manifest_.folder_at(path); known && known->planned()) continue;
      manifest_.put_folder({path, 0, 0});
    }
    for (Placing& p : placing) {
      const ManifestEntry row = planned_row(place, p);
      p.temporary = row.temporary;
      manifest_.put_entry(row);
    }
    commit();

    if (!folder.valid()) {
      folder = root_.make(
          folder_path,
          [&](const MadeFolder& made) {
            changing();
            manifest_.put_folder({made.path, static_cast<std::uint64_t>(made.info.st_dev),
                                  static_cast<std::uint64_t>(made.info.st_ino)});
          },
          error);
      if (!folder.valid()) {
        if (disk_is_full(error)) {
          throw AlbumPassStopped{
              fmt::format("Album folders stopped: could not make album folder {}: {}", folder_path, error.message())};
        }
        logger_.error("Could not make album folder {}: {}", folder_path, error.message());
        ++totals.failed;
        changing();
        for (const Placing& p : placing) manifest_.remove_entry(p.path);
        return false;
      }
    }
    for (const Placing& p : placing) make(place, folder_path, folder, p, scratch);
    return true;
  }

  void make(const AlbumPlace& place, const std::string& folder_path, const HeldFolder& folder, Placing p,
            WantedEntries& scratch) {
    const Wanted& w = *p.wanted;
    while (true) {
      std::error_code error;
      auto made = make_entry(settings_.links, w.library, {folder.fd(), p.name, p.path}, p.temporary, error);
      if (made) {
        if (made->fell_back && !fallback_logged_) {
          logger_.info("Album {}: hard links are refused here ({}), making symbolic links instead", place.path,
                       made->refusal.message());
          fallback_logged_ = true;
        }
        logger_.debug("Made album entry {}", p.path);
        ++totals.made;
        dirty(folder_path, folder);
        changing();
        manifest_.put_entry(made_row(place, w, p.path, made->identity));
        return;
      }
      changing();
      manifest_.remove_entry(p.path);
      if (error == std::errc::file_exists) {
        // Taken since it was looked at: the next free name, recorded before it is made.
        auto next = choose_name(place, folder_path, folder, w, scratch);
        if (!next) return;
        p = std::move(*next);
        const ManifestEntry row = planned_row(place, p);
        p.temporary = row.temporary;
        commit();
        manifest_.begin(true);
        in_batch_ = true;
        manifest_.put_entry(row);
        commit();
        continue;
      }
      if (error == std::errc::no_such_file_or_directory && !entry_exists(w.library)) {
        logger_.debug("Not making album entry {}: {} is gone", p.path, w.library);
        return;
      }
      if (disk_is_full(error)) {
        throw AlbumPassStopped{
            fmt::format("Album folders stopped: could not make album entry {}: {}", p.path, error.message())};
      }
      logger_.error("Could not make album entry {}: {}", p.path, error.message());
      ++totals.failed;
      return;
    }
  }

  void forget_entry(const std::string& path) {
    if (settings_.dry_run) return;
    changing();
    manifest_.remove_entry(path);
  }

  void forget_folder(const std::string& path) {
    changing();
    manifest_.remove_folder(path);
  }

  // A folder whose names changed: flushed before the rows that count on it commit.
  void dirty(const std::string& path, const HeldFolder& folder) {
    if (!dirty_.contains(path)) dirty_.emplace(path, folder.duplicate());
  }

  void changing() {
    if (in_batch_) return;
    manifest_.begin();
    in_batch_ = true;
  }

  void commit() {
    if (!in_batch_) return;
    for (const auto& [path, folder] : dirty_) {
      std::error_code error;
      if (!folder.sync(error)) {
        if (disk_is_full(error)) {
          throw AlbumPassStopped{fmt::format("Album folders stopped: could not write album folder {}: {}", path,
                                             error.message())};
        }
        logger_.warning("Could not flush album folder {}: {}", path, error.message());
      }
    }
    dirty_.clear();
    manifest_.commit();
    in_batch_ = false;
  }

  static constexpr int MAX_NUMBER = 100;

  Logger& logger_;
  const AlbumFolderSettings& settings_;
  AlbumManifest& manifest_;
  AlbumsRoot root_;
  bool in_batch_ = false;
  bool fallback_logged_ = false;
  std::map<std::string, HeldFolder> dirty_;  // folders changed since the last commit
};

// Members an album's listing showed, a batch at a time.
using ListedMembers = std::function<void(const std::string& album, const std::vector<StoredAsset>& members)>;

// Members are handed on in batches of this many, so that no album's whole listing is held.
constexpr std::size_t MEMBER_BATCH = 1000;

// The albums one by one, from their listings (those SKIPPED left as they
// are), and those no longer mirrored.
void mirror_albums(Logger& logger, const AlbumFolderSettings& settings, const DownloaderSettings& downloader,
                   const Passer& passer, const LibraryFiles& walked, AlbumListings& listings,
                   std::size_t in_flight, Progress& progress, Mirror& mirror, const ListedMembers& listed);

// Hands `found` the photos a listing shows, a batch at a time.
class UnsureBatches {
 public:
  explicit UnsureBatches(std::function<void(const std::vector<StoredAsset>&)> found) : found_(std::move(found)) {}

  void add(const PhotoAsset& photo) {
    batch_.push_back({photo.asset_name(), photo.master_name()});
    if (batch_.size() == MEMBER_BATCH) found_(std::exchange(batch_, {}));
  }
  void flush() {
    if (!batch_.empty()) found_(std::exchange(batch_, {}));
  }

 private:
  std::function<void(const std::vector<StoredAsset>&)> found_;
  std::vector<StoredAsset> batch_;
};

// What an album pass learns goes to the store; a store that fails is
// forgotten, so that the next pass that reads changes lists every album.
// One that cannot even be forgotten could mislead that pass: the album pass
// fails then, so that the change tokens stay where they were. Written on
// the run thread only, between albums, with no manifest transaction open.
class StoreWriter {
 public:
  StoreWriter(Logger& logger, AlbumStore* store) : logger_(logger), store_(store) {}

  template <typename Write>
  void write(Write body) {
    if (store_ == nullptr) return;
    try {
      body(*store_);
    } catch (const RecordError& error) {
      logger_.debug("Album folders: the list of albums cannot be kept ({}); the next pass lists them all",
                    error.what());
      forget();
    }
  }

  // The next pass that reads changes lists every album.
  void forget() {
    if (store_ == nullptr) return;
    try {
      store_->forget();
    } catch (const RecordError& again) {
      logger_.error("Album folders: the list of albums kept could not be updated or dropped: {}", again.what());
      broken_ = true;
    }
    store_ = nullptr;
  }

  [[nodiscard]] bool broken() const { return broken_; }
  /// There is a store to write to, and it has not failed.
  [[nodiscard]] bool active() const { return store_ != nullptr; }

 private:
  Logger& logger_;
  AlbumStore* store_;
  bool broken_ = false;
};

// The albums a pass reading changes mirrors again, with the album records
// kept (`before`); nothing when every album is to be listed again.
std::optional<AlbumSelection> chosen_albums(Logger& logger, AlbumStore* store, const AlbumChanges& changes,
                                            std::vector<AlbumRecord>& before) {
  std::string whole = "the download record is not used";
  try {
    if (store != nullptr) {
      AlbumSelection selection = select_albums(*store, changes);
      if (!selection.whole) {
        before = store->records();
        return selection;
      }
      whole = *selection.whole;
    }
  } catch (const RecordError& error) {
    whole = fmt::format("the list of albums kept cannot be read ({})", error.what());
  }
  logger.debug("Album folders: listing every album again: {}", whole);
  return std::nullopt;
}

// The listings of a pass reading changes: the albums they touch, listed by
// the album pass itself.
std::unique_ptr<AlbumListings> chosen_listings(Logger& logger, const AlbumFolderSettings& settings,
                                               PhotoLibrary& library, const std::vector<AlbumRecord>& before,
                                               AlbumSelection& selection, Progress& progress) {
  std::vector<AlbumRecord> records = selection.album_list ? library.album_records() : before;
  std::vector<AlbumPlace> places = album_layout(records, settings.smart_albums, settings.cleaner);
  add_moved_places(album_layout(before, settings.smart_albums, settings.cleaner), places, selection);
  selection.update.replace_records = selection.album_list;
  selection.update.records = records;
  logger.debug("{}", selection_line(selection, places));
  auto listings = std::make_unique<AlbumListings>(logger, library, std::move(records), std::move(places), progress);
  listings->only(selection.albums);
  return listings;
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
                                       const LibraryFiles& walked, PhotoLibrary& library, AlbumListings* given,
                                       std::size_t in_flight, AlbumManifest& manifest, Progress& progress,
                                       AlbumStore* store, const AlbumChanges* changes) {
  std::vector<AlbumRecord> before;
  std::optional<AlbumSelection> selection =
      changes != nullptr ? chosen_albums(logger, store, *changes, before) : std::nullopt;
  // A dry run leaves the store as it found it.
  if (settings.dry_run) store = nullptr;
  std::unique_ptr<AlbumListings> own;
  if (selection) {
    own = chosen_listings(logger, settings, library, before, *selection, progress);
  } else if (given == nullptr) {
    own = std::make_unique<AlbumListings>(logger, library, settings.smart_albums, settings.cleaner, store != nullptr,
                                          progress);
  }
  AlbumListings& listings = own ? *own : *given;
  const std::vector<AlbumRecord>& records = listings.records();  // rethrows what the album query failed with
  const std::vector<AlbumPlace>& places = listings.places();
  logger.info("Updating {} album folders in {} ...", places.size(), settings.directory);
  progress.set_counting_albums(true);
  progress.set_photos_count(static_cast<long long>(places.size()));
  const auto started = Clock::now();
  const auto waited_before = listings.waited();
  Mirror mirror(logger, settings, manifest);
  StoreWriter kept(logger, selection ? nullptr : store);
  try {
    mirror.settle_earlier();
    // The photos hidden or in Recently Deleted are listed before the albums
    // and after them, so that a photo hidden or shown again while they are
    // listed counts as one whose albums are unknown.
    UnsureBatches unsure([&](const std::vector<StoredAsset>& assets) {
      kept.write([&](AlbumStore& to) { to.add_unsure(assets); });
    });
    kept.write([&](AlbumStore& to) { to.begin_whole(); });
    if (kept.active()) {
      const bool whole = listings.lists_unsure() && listings.each_unsure([&](const PhotoAsset& photo) {
        unsure.add(photo);
      });
      unsure.flush();
      if (!whole) kept.forget();
    }
    // What a listing shows is so whichever pass lists it: an album listed
    // again in a delta adds its members too (those it lost left by a change).
    StoreWriter listed_to(logger, store);
    const ListedMembers listed = [&](const std::string& album, const std::vector<StoredAsset>& members) {
      (selection ? listed_to : kept).write([&](AlbumStore& to) { to.add_members(album, members); });
    };
    mirror_albums(logger, settings, downloader, passer, walked, listings, in_flight, progress, mirror, listed);
    listings.stop();
    mirror.remove_emptied_folders();
    // Only what was mirrored in full may be taken as known: an album that
    // failed is mirrored again by the next pass.
    StoreWriter ending(logger, selection ? store : nullptr);
    if (!progress.cancel() && mirror.totals.failed == 0) {
      ending.write([&](AlbumStore& to) { to.apply(selection->update); });
      if (kept.active() && listings.list_unsure_now([&](const PhotoAsset& photo) { unsure.add(photo); })) {
        unsure.flush();
        kept.write([&](AlbumStore& to) { to.end_whole(records); });
      }
    } else {
      ending.forget();
    }
    if (kept.broken() || listed_to.broken() || ending.broken()) ++mirror.totals.failed;
  } catch (const AlbumPassStopped& stop) {
    // What is on disk and what was recorded before it are settled by the next pass.
    mirror.abandon();
    logger.error("{}", stop.line);
    ++mirror.totals.failed;
  } catch (const RecordError& error) {
    mirror.abandon();
    logger.error("Album folders stopped: could not record album entries: {}", error.what());
    ++mirror.totals.failed;
  }
  listings.stop();
  const auto waited = listings.waited() - waited_before;
  // The share of the pass spent on this machine rather than waiting for listings.
  const auto ms = [](Clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
  logger.debug("Album folders: {} albums, {} members, {} ms waiting for listings after the walk, {} ms on disk",
               places.size(), listings.members(), ms(waited), ms(Clock::now() - started - waited));
  return mirror.totals;
}

namespace {

void mirror_albums(Logger& logger, const AlbumFolderSettings& settings, const DownloaderSettings& downloader,
                   const Passer& passer, const LibraryFiles& walked, AlbumListings& listings,
                   std::size_t in_flight, Progress& progress, Mirror& mirror, const ListedMembers& listed) {
  const std::vector<AlbumPlace>& places = listings.places();
  const std::string download_root = absolute_path(settings.download_root);
  WantedEntries wanted(settings.cleaner);
  long long done = 0;
  for (std::size_t index = 0; index < places.size(); ++index) {
    // A listing cut short says nothing about who left the album.
    if (progress.cancel()) break;
    const AlbumPlace& place = places[index];
    // Albums no change touched stay exactly as they are.
    if (listings.state(index) == AlbumListingState::SKIPPED) {
      progress.set_photos_counter(++done);
      continue;
    }
    progress.set_photos_last_message("Album folders: " + place.path);
    // The albums after this one go on listing while it is mirrored.
    listings.list_until(index, in_flight);
    if (progress.cancel()) break;
    switch (listings.state(index)) {
      case AlbumListingState::LISTED:
        break;
      case AlbumListingState::FAILED:
        listings.rethrow(index);
        continue;
      case AlbumListingState::NO_ALBUM:
      case AlbumListingState::SKIPPED:
        continue;
      case AlbumListingState::WAITING:
        // Reached only through a cancel, which ends the album pass here.
        return;
      case AlbumListingState::INCOMPLETE:
      case AlbumListingState::UNSTORED:
        // Said when the listing ended; the album's entries stay as they are.
        ++mirror.totals.failed;
        progress.set_photos_counter(++done);
        continue;
    }

    wanted.next_album();
    std::set<std::string> uncertain;  // members whose files cannot be told: their entries stay
    std::vector<StoredAsset> members;  // smart albums' are not kept
    const bool keeps_members = !place.id.starts_with(SMART_ALBUM_PREFIX);
    const bool read = listings.each_member(index, [&](const PhotoAsset& photo) {
      if (progress.cancel()) return false;
      if (keeps_members) {
        members.push_back({photo.asset_name(), photo.master_name()});
        if (members.size() == MEMBER_BATCH) listed(place.id, std::exchange(members, {}));
      }
      std::vector<LibraryFile> files;
      try {
        if (!passer(photo)) return true;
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
        wanted.add(path, photo.id(), settings.xmp_sidecar && file.sidecar && entry_exists(path + ".xmp"));
      }
      return true;
    });
    if (progress.cancel()) break;
    if (!read) {
      logger.error("Album folders: could not read the members of album {}; its entries stay as they are",
                   place.path);
      ++mirror.totals.failed;
      continue;
    }
    wanted.name(download_root);
    mirror.album(place, wanted, uncertain);
    if (!members.empty()) listed(place.id, members);
    progress.set_photos_counter(++done);
  }
  if (!progress.cancel()) {
    std::set<std::string> mirrored;
    for (const AlbumPlace& place : places) mirrored.insert(place.id);
    for (const std::string& id : mirror.manifest().albums()) {
      if (!mirrored.contains(id)) mirror.drop_album(id, wanted);
    }
  }
}

}  // namespace

}  // namespace zelnor

namespace zelnor {

std::unique_ptr<AlbumListings> album_listings(Logger& logger, const UserConfig& user, PhotoLibrary& library,
                                              bool keeps_albums, Progress& progress) {
  // The unsure photos matter only to a store the album pass writes.
  return std::make_unique<AlbumListings>(logger, library, user.album_folders_smart,
                                         build_filename_cleaner(user.keep_unicode_in_filenames),
                                         keeps_albums && !user.dry_run, progress);
}

AlbumFolderTotals album_folder_pass(Logger& logger, const UserConfig& user, const std::string& download_root,
                                    const DownloaderSettings& downloader, const Passer& passer,
                                    const LibraryFiles& walked, PhotoLibrary& library, AlbumListings* listings,
                                    DownloadRecord* record, const std::filesystem::path& session_path,
                                    Progress& progress, const AlbumChanges* changes) {
  AlbumFolderSettings settings;
  settings.download_root = download_root;
  settings.directory = albums_directory(download_root, user.album_folders_directory);
  settings.links = album_link_kind(user.album_links);
  settings.smart_albums = user.album_folders_smart;
  settings.xmp_sidecar = user.xmp_sidecar;
  settings.dry_run = user.dry_run;
  settings.cleaner = build_filename_cleaner(user.keep_unicode_in_filenames);
  std::unique_ptr<AlbumManifest> manifest;
  try {
    manifest = open_album_manifest(logger, record, session_path);
  } catch (const RecordError& error) {
    logger.error("Album folders stopped: could not record album entries: {}", error.what());
    return {0, 0, 1};
  }
  std::optional<AlbumStore> store;
  if (record != nullptr) store.emplace(*record, downloader.zone);
  return mirror_album_folders(logger, settings, downloader, passer, walked, library, listings,
                              static_cast<std::size_t>(std::max(1LL, user.parallel_listing)), *manifest, progress,
                              store ? &*store : nullptr, changes);
}

}  // namespace zelnor
