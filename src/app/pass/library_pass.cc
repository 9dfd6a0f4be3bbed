#include "app/pass/library_pass.h"

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "app/albums/album_folders.h"
#include "app/archive/folder_guard.h"
#include "app/archive/relayout.h"
#include "app/archive/status_report.h"
#include "app/pass/adoption.h"
#include "app/pass/after_walk.h"
#include "app/pass/asset_loop.h"
#include "app/pass/library_changes.h"
#include "app/pass/pass_choice.h"
#include "app/pass/pass_context.h"
#include "app/record/deletion_ledger.h"
#include "app/plan/paths.h"
#include "app/record/change_tokens.h"
#include "app/record/keep_window.h"
#include "app/status/status.h"
#include "app/terminal/progress_bar.h"
#include "app/terminal/terminal.h"
#include "app/transfer/asset_download.h"
#include "app/transfer/download_folder.h"
#include "client/listing_pool.h"
#include "client/log.h"
#include "client/naming.h"
#include "client/photos.h"
#include "client/record.h"
#include "client/service.h"
#include "functional/seq.h"

namespace zelnor {
namespace {

// One account pass once signed in; returns the account's status.
class LibraryPass {
 public:
  LibraryPass(Logger& logger, StatusExchange& status_exchange, const GlobalConfig& global, const UserConfig& user,
              const Passer& passer, const Downloader& downloader, const LpFilenameGenerator& lp_filename_generator)
      : pass_(logger, status_exchange, global, user, passer, downloader, lp_filename_generator),
        adoption_(pass_),
        loop_(pass_, adoption_) {}

  int run(TrelvaneService& icloud) {
    const UserConfig& user = pass_.user;
    if (user.auth_only) {
      pass_.logger.info("Authentication completed successfully");
      return 0;
    }
    PhotosService& photos = icloud.photos();
    if (user.list_libraries) {
      list_libraries(photos);
      return 0;
    }
    std::optional<PhotoLibrary> named_library;
    // The service is the primary library already, checked and with its
    // token: listing the zones would only check it again.
    if (!user.library.empty() && user.library != zone_name(photos)) {
      const PhotoLibrary* found = photos.private_libraries().find(user.library);
      if (found == nullptr) found = photos.shared_libraries().find(user.library);
      if (found == nullptr) {
        pass_.logger.error("Unknown library: {}", user.library);
        return 1;
      }
      named_library = *found;
    }
    PhotoLibrary& library = named_library ? *named_library : photos;
    if (user.list_albums) {
      pass_.print("Albums:");
      for (const auto& [name, album] : library.albums()) pass_.print(name);
      return 0;
    }

    const std::string download_root = normalise_path(user.directory.value_or(""));
    download_root_ = download_root;
    if (const std::optional<int> ended = open_record(icloud, library)) return *ended;
    if (!folder_looks_right(download_root)) return 1;
    if (const std::optional<int> ended = unusable_download_folder(download_root)) return *ended;
    // What an interrupted pass left of a move to a new layout.
    finish_moves_begun();
    pass_.logger.debug("Looking up all {}{}...", photo_video_phrase(user), album_phrase(user));
    std::vector<PhotoAlbum> albums;
    if (!chosen_albums(library, albums)) return 1;

    const std::optional<ChangeTokens> kept =
        pass_.record != nullptr ? read_change_tokens(*pass_.record, pass_.settings.zone) : std::nullopt;
    PassChoice choice = choose(kept, download_root);
    if (choice.kind == PassKind::DELTA) {
      announce(choice.line);
      std::optional<LibraryChanges> changes;
      try {
        changes = read_library_changes(library, *kept);
        refuse_unordered_twins(changes->listed, pass_.filename_builder);
        add_aged_photos(library, *changes);
      } catch (const ChangesUnusable& why) {
        // The kept tokens stay until a walk has new ones.
        changes.reset();
        choice.line = walking_instead(why.what());
      }
      if (changes) return run_delta(icloud, library, std::move(*changes), *kept, download_root);
    }
    announce(choice.line);
    kind_ = PassKind::FULL_WALK;
    pass_.status_exchange.get_figures().pass_kind(false);
    std::optional<ChangeTokens> taken;
    if (choice.keeps_tokens) taken = tokens_before_walk(library);
    // Album listings run beside the walk, on its pool of listing queries;
    // not beside a walk that deletes in the cloud, whose deletions would
    // leave albums listed before them.
    std::optional<ListingPool> pool;  // outlives the listings begun on it
    std::unique_ptr<AlbumListings> listings;
    if (user.album_folders && !pass_.global.only_print_filenames) {
      listings = album_listings(pass_.logger, user, library, pass_.record != nullptr, pass_.status_exchange.get_progress());
    }
    const bool deletes = !user.dry_run && (user.delete_after_download || user.keep_icloud_recent_days);
    if (listings && !deletes) pool.emplace(library.session(), static_cast<std::size_t>(user.parallel_listing));
    const auto unhook = std::unique_ptr<AssetLoop, void (*)(AssetLoop*)>(
        &loop_, [](AssetLoop* loop) { loop->share_listing(nullptr, {}); });
    if (const std::optional<int> ended =
            walk_albums(icloud, library, albums, download_root, pool ? &*pool : nullptr, listings.get())) {
      return *ended;
    }

    adoption_.adopt(download_root);
    if (record_full()) return finish();
    if (user.auto_delete) delete_local_copies(pass_, library, download_root);
    if (record_full()) return finish();
    if (user.album_folders && !pass_.global.only_print_filenames) {
      try {
        mirror_albums(pass_, icloud, library, download_root, loop_.walked_files(), listings.get());
      } catch (const RecordFull& full) {
        // The manifest's tables are the record's: its entries wait for the next pass with room.
        pass_.record->report_full(full);
      }
    }
    reached_ = std::move(taken);
    return finish();
  }

 private:
  static std::string zone_name(const PhotoLibrary& library) {
    const auto* zone = find_key(library.zone_id(), "zoneName");
    return zone != nullptr && zone->is_string() ? zone->get<std::string>() : std::string();
  }

  // Which pass the options and the kept tokens allow, and why.
  PassChoice choose(const std::optional<ChangeTokens>& kept, const std::string& download_root) {
    PassChoice choice = choose_pass(pass_.global, pass_.user, kept, pass_.record != nullptr, started_);
    if (choice.kind != PassKind::DELTA) return choice;
    // Changes in iCloud say nothing of files gone here; a walk fetches them again.
    if (const SampleCheck check = check_recorded_sample(*pass_.record, download_root); check.missing > 0) {
      choice.kind = PassKind::FULL_WALK;
      choice.line =
          walking_instead(fmt::format("{} of {} recorded files checked are missing", check.missing, check.checked));
    }
    return choice;
  }

  // The line that says which pass runs and why, in the log and on the page.
  void announce(const std::string& line) {
    pass_.logger.info("{}", line);
    pass_.status_exchange.get_progress().set_pass_line(line);
  }

  // The tokens a walk may keep, taken before it starts: a change made while
  // it walks is then read again by the next pass, never missed. Nothing when
  // the library gives none.
  std::optional<ChangeTokens> tokens_before_walk(const PhotoLibrary& library) {
    const std::string& zone_token = library.checked_sync_token();
    if (zone_token.empty()) {
      pass_.logger.debug("The library carries no change token: the next pass walks too");
      return std::nullopt;
    }
    try {
      return ChangeTokens{pass_.settings.zone, zone_token, database_token_now(library), started_, started_,
                          pass_settings(pass_.global, pass_.user)};
    } catch (const ChangesUnusable& why) {
      pass_.logger.info("Not keeping a change token for the next pass: {}", why.what());
      return std::nullopt;
    }
  }

  // Under a keep window, the photos that aged out of it since a pass kept
  // them, which no change shows, join the changed ones: a walk would meet
  // and delete them now. Rows of photos no walk meets go.
  void add_aged_photos(const PhotoLibrary& library, LibraryChanges& changes) {
    const UserConfig& user = pass_.user;
    if (!user.keep_icloud_recent_days || pass_.record == nullptr) return;
    KeepWindowRows rows(*pass_.record, pass_.settings.zone);
    const std::vector<std::string> aged = rows.created_by(aged_out_by(seconds_now(), *user.keep_icloud_recent_days));
    if (aged.empty()) return;
    const std::size_t changed = changes.listed.size();
    const std::vector<std::string> unlisted = add_unchanged(library, changes, aged);
    pass_.logger.debug("{} photos noted under the keep window may have aged out of it: {} unchanged and listed, {} "
                       "no longer listed",
                       aged.size(), changes.listed.size() - changed, unlisted.size());
    if (!user.dry_run) rows.forget(unlisted);
  }

  // A pass over what changed since the kept tokens, through the same steps
  // as a walk: the changed assets the listing shows in its order, auto-delete
  // for those now in Recently Deleted, and the album folders when anything
  // they show may have changed.
  int run_delta(TrelvaneService& icloud, PhotoLibrary& library, LibraryChanges changes, const ChangeTokens& kept,
                const std::string& download_root) {
    kind_ = PassKind::DELTA;
    pass_.status_exchange.get_figures().pass_kind(true);
    pass_.totals.changes_read = changes.records;
    pass_.logger.debug("{} changes read: {} photos listed, {} in Recently Deleted", changes.records,
                       changes.listed.size(), changes.recently_deleted.size());
    const bool bars_hidden = progress_bars_suppressed(pass_.global, is_terminal(STDOUT_FILENO));
    Progress& progress = pass_.status_exchange.get_progress();
    progress.set_cancel(false);
    progress.set_reading_changes(true);
    const UserConfig& user = pass_.user;
    const std::set<std::string> deleted_before = cloud_deletions_so_far();
    // Deletions step this album's offset back; it is never listed.
    PhotoAlbum listing = library.all();
    const auto count = static_cast<long long>(changes.listed.size());
    loop_.walk_assets(icloud, library, listing, functional::as_seq(std::move(changes.listed)), count,
                      download_root, bars_hidden);
    if (const std::optional<int> ended = end_album()) return *ended;
    // A photo this pass deleted in iCloud leaves its albums as a change would.
    for (const std::string& asset : cloud_deletions_so_far()) {
      if (deleted_before.contains(asset)) continue;
      changes.albums.assets.push_back({asset, "", false});
      changes.albums_touched = true;
    }

    if (user.auto_delete) delete_local_copies_of(pass_, changes.recently_deleted, download_root);
    if (user.album_folders) {
      if (changes.albums_touched) {
        mirror_albums(pass_, icloud, library, download_root, loop_.walked_files(), nullptr, &changes.albums);
      } else {
        pass_.logger.debug("Album folders: no album or photo changed");
      }
    }
    reached_ = ChangeTokens{pass_.settings.zone, changes.zone_token, changes.database_token, started_, kept.walked,
                            kept.settings};
    return finish();
  }

  // The ledger's names when album folders follow this pass's cloud deletions; none otherwise.
  std::set<std::string> cloud_deletions_so_far() {
    const UserConfig& user = pass_.user;
    const bool deletes = user.delete_after_download || user.keep_icloud_recent_days.has_value();
    if (!user.album_folders || !deletes || pass_.record == nullptr) return {};
    try {
      return DeletionLedger(*pass_.record).read();
    } catch (const RecordError&) {
      // Unread, the deletions are seen by the next pass as the changes they are.
      return {};
    }
  }

  void list_libraries(PhotosService& photos) {
    std::set<std::string> names;
    for (const auto& [name, library] : photos.private_libraries()) names.insert(name);
    for (const auto& [name, library] : photos.shared_libraries()) names.insert(name);
    if (names.empty()) pass_.print("");
    for (const auto& name : names) pass_.print(name);
  }

  // The whole library, or the albums named; false for an unknown album.
  bool chosen_albums(PhotoLibrary& library, std::vector<PhotoAlbum>& albums) {
    if (pass_.user.albums.empty()) {
      albums.push_back(library.all());
      return true;
    }
    const AlbumMap available = library.albums();
    for (const auto& name : pass_.user.albums) {
      const PhotoAlbum* album = available.find(name);
      if (album == nullptr) {
        pass_.logger.error("Unknown album: {}", name);
        return false;
      }
      albums.push_back(*album);
    }
    return true;
  }

  // Walks every album; the status when the pass ends there (print-only, a
  // full disk, a cancel), nothing when what follows the walk is to run.
  // `pool` and `listings`: album listings to run beside the walk, or null.
  std::optional<int> walk_albums(TrelvaneService& icloud, PhotoLibrary& library, std::vector<PhotoAlbum>& albums,
                                 const std::string& download_root, ListingPool* pool, AlbumListings* listings) {
    std::vector<long long> lengths;
    for (PhotoAlbum& album : albums) lengths.push_back(album.length());
    long long total = 0;
    for (const long long length : lengths) total += length;

    const bool bars_hidden = progress_bars_suppressed(pass_.global, is_terminal(STDOUT_FILENO));
    Progress& progress = pass_.status_exchange.get_progress();
    // A cancel pressed during an earlier pass or the pause belongs to that one.
    progress.set_cancel(false);
    if (pool != nullptr && listings != nullptr) {
      listings->begin(*pool);
      loop_.share_listing(pool, [listings] { listings->step(); });
    }
    for (std::size_t i = 0; i < albums.size(); ++i) {
      loop_.walk_album(icloud, library, albums[i], total, lengths[i], download_root, bars_hidden);
      if (pass_.global.only_print_filenames) return 0;
      if (const std::optional<int> ended = end_album()) return *ended;
    }
    return std::nullopt;
  }

  // After the assets of an album (or of a delta): the status when the pass
  // ends there (a full disk, a cancel), nothing when it goes on.
  std::optional<int> end_album() {
    Progress& progress = pass_.status_exchange.get_progress();
    // No transfer is in flight now: the walk's moves are finished before anything looks at albums.
    finish_moves_begun();
    // A full disk ends the pass: every later file would fail the same way.
    if (loop_.disk_full()) {
      progress.reset();
      return finish();
    }
    const bool cancelled = progress.cancel();
    const std::string message = cancelled ? std::string("Iteration was cancelled") : album_end_message(pass_.user);
    pass_.logger.info("{}", message);
    progress.set_photos_last_message(message);
    progress.reset();
    if (cancelled) {
      // The cancel ends the whole pass and stays set until the next one starts.
      progress.set_cancel(true);
      return finish();
    }
    return std::nullopt;
  }

  // A download folder that no file can go to fails every file the same way:
  // one line instead of one per file, and the status of files not downloaded.
  std::optional<int> unusable_download_folder(const std::string& download_root) {
    if (!pass_.user.directory || pass_.global.only_print_filenames) return std::nullopt;
    const std::optional<std::string> problem = download_folder_problem(download_root);
    if (!problem) return std::nullopt;
    pass_.logger.error("{}", *problem);
    finish();
    return INCOMPLETE_STATUS;
  }

  // The pass's summary line; files that could not be downloaded, and cloud
  // deletions refused or not confirmed, give status 3.
  int finish() {
    pass_.publish_figures(0);
    const std::string summary = pass_.totals.summary();
    pass_.logger.info("{}", summary);
    const bool incomplete = pass_.totals.failed > 0 || pass_.totals.failed_deletions > 0 || record_full() ||
                            loop_.listing_incomplete();
    const int status = incomplete ? INCOMPLETE_STATUS : 0;
    if (pass_.record != nullptr && !pass_.user.dry_run) {
      // Only a pass that applied everything up to its tokens moves them on:
      // a file that failed would not be seen again by the next delta.
      if (loop_.keep_window_rows_failed()) {
        // A photo the keep window holds may be missing from its rows: only a walk meets it.
        reached_.reset();
        forget_change_tokens(*pass_.record);
        pass_.logger.warning("The photos the keep window holds could not all be noted in {}: the next pass walks "
                             "the whole library",
                             pass_.record->path().string());
      }
      if (reached_ && status == 0 && !pass_.status_exchange.get_progress().cancel() &&
          !keep_change_tokens(*pass_.record, *reached_)) {
        pass_.logger.warning("Could not keep the change token in {}: the next pass reads from the one before",
                             pass_.record->path().string());
      }
      note_pass(*pass_.record, {pass_.settings.zone, started_, seconds_now(), std::string(pass_kind_text(kind_)),
                                status, pass_.totals.failed, pass_.totals.kept_unproven, summary});
      note_download_folder(*pass_.record, download_root_);
    }
    return status;
  }

  static std::int64_t seconds_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  }

  // Before anything is downloaded or deleted: a download folder that the
  // record knows but that looks unmounted or emptied stops the pass.
  bool folder_looks_right(const std::string& download_root) {
    if (pass_.record == nullptr || pass_.global.only_print_filenames) return true;
    const std::optional<std::string> reason = unmounted_folder_reason(*pass_.record, download_root);
    if (!reason) return true;
    if (pass_.user.allow_missing) {
      pass_.logger.warning("Going on although the download folder {} looks unmounted or emptied (--allow-missing)",
                           download_root);
      return true;
    }
    pass_.logger.error("{}", *reason);
    return false;
  }

  [[nodiscard]] bool record_full() const { return pass_.record != nullptr && pass_.record->full(); }

  void finish_moves_begun() {
    if (pass_.record == nullptr || pass_.global.only_print_filenames) return;
    finish_moves(pass_.logger, *pass_.record, download_root_,
                 albums_directory(download_root_, pass_.user.album_folders_directory), pass_.user.dry_run);
  }

  // The account's settings for this walk, with its record. The pass's status
  // when it cannot start: another process holds the record (two runs on one
  // account would each take the other's files for their own: 1), or the
  // disk under it is full (3).
  std::optional<int> open_record(TrelvaneService& icloud, PhotoLibrary& library) {
    const UserConfig& user = pass_.user;
    pass_.settings = downloader_settings(pass_.global, user, pass_.lp_filename_generator, pass_.filename_builder);
    const auto* zone = find_key(library.zone_id(), "zoneName");
    pass_.settings.zone = zone != nullptr && zone->is_string() ? zone->get<std::string>() : std::string();
    if (!user.directory) return std::nullopt;
    const auto path = DownloadRecord::beside_session(icloud.session_path());
    try {
      pass_.record = std::make_unique<DownloadRecord>(pass_.logger, path);
      take_over_old_ledger(pass_.logger, *pass_.record, icloud.session_path());
      // Files an interrupted pass put in place are proven by their bytes.
      if (const std::size_t proven = pass_.record->settle_pending(normalise_path(*user.directory)); proven > 0) {
        pass_.logger.info("Recorded {} file{} that an interrupted pass had put in place", proven,
                          proven == 1 ? "" : "s");
      }
    } catch (const std::filesystem::filesystem_error& error) {
      // Its names keep local copies from auto-delete: no pass without them.
      pass_.logger.error("Cannot read the old deletion ledger: {}", error.what());
      return 1;
    } catch (const RecordLocked&) {
      pass_.logger.error("The download record {} is in use by another zelnor process; not starting a second run "
                         "for this account",
                         path.string());
      return 1;
    } catch (const RecordFull& full) {
      if (pass_.record == nullptr || !pass_.record->full()) {
        pass_.logger.error("The download record {} cannot be written: {}; the pass ends here, and the next one "
                           "with room goes on",
                           path.string(), full.what());
      }
      pass_.record.reset();
      return INCOMPLETE_STATUS;
    } catch (const RecordError& error) {
      // Without the record nothing is lost but proof: files are known by
      // name and size, and only what this pass downloads may be deleted.
      pass_.logger.error("Cannot use the download record {}: {}", path.string(), error.what());
    }
    pass_.settings.record = pass_.record.get();
    return std::nullopt;
  }

  PassContext pass_;
  std::int64_t started_ = seconds_now();
  PassKind kind_ = PassKind::FULL_WALK;
  // The tokens the pass reached once it has done everything up to them.
  std::optional<ChangeTokens> reached_;
  std::string download_root_;
  Adoption adoption_;
  AssetLoop loop_;
};

}  // namespace

int walk_library(Logger& logger, StatusExchange& status_exchange, const GlobalConfig& global, const UserConfig& user,
                 const Passer& passer, const Downloader& downloader, const LpFilenameGenerator& lp_filename_generator,
                 TrelvaneService& icloud) {
  LibraryPass pass(logger, status_exchange, global, user, passer, downloader, lp_filename_generator);
  return pass.run(icloud);
}

}  // namespace zelnor
