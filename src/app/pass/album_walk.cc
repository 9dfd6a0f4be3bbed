#include "app/pass/album_walk.h"

#include <unistd.h>

#include <chrono>
#include <exception>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "app/albums/album_folders.h"
#include "app/deletion/autodelete.h"
#include "app/deletion/cloud_delete.h"
#include "app/metadata/exif_stamp.h"
#include "app/plan/counter.h"
#include "app/plan/file_proof.h"
#include "app/plan/paths.h"
#include "app/record/deletion_ledger.h"
#include "app/record/download_record.h"
#include "app/status/status.h"
#include "app/terminal/progress_bar.h"
#include "app/terminal/terminal.h"
#include "app/transfer/asset_download.h"
#include "app/transfer/parallel_downloads.h"
#include "client/exceptions.h"
#include "client/log.h"
#include "client/naming.h"
#include "client/photos.h"
#include "client/record.h"
#include "client/service.h"

namespace zelnor {
namespace {

// Below this many adopted files, packing the record costs more than it saves.
constexpr std::size_t ADOPTIONS_WORTH_PACKING = 1000;

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string joined;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) joined += separator;
    joined += parts[i];
  }
  return joined;
}

// What one account pass did, for its summary line and its status.
struct PassTotals {
  long long downloaded = 0;
  long long present = 0;
  long long failed = 0;
  long long deleted_in_cloud = 0;
  long long deleted_locally = 0;
  long long kept_unproven = 0;
  long long failed_deletions = 0;
  long long album_entries_made = 0;
  long long album_entries_removed = 0;
  long long resumed = 0;

  void add(const AssetPlan& plan) {
    if (plan.record_error) ++failed;
    for (const PlannedVersion& file : plan.versions) {
      if (file.state == VersionState::PRESENT) ++present;
      if (file.result == VersionResult::DOWNLOADED) ++downloaded;
      if (file.result == VersionResult::FAILED) ++failed;
    }
  }
  // What grew since `before`, for the run's figures.
  [[nodiscard]] FileFigures since(const PassTotals& before) const {
    return {downloaded - before.downloaded, failed - before.failed, present - before.present,
            deleted_in_cloud - before.deleted_in_cloud, deleted_locally - before.deleted_locally, 0};
  }
  [[nodiscard]] std::string summary() const {
    std::string line =
        fmt::format("Summary: {} downloaded, {} already present, {} failed, {} deleted in iCloud, {} deleted locally",
                    downloaded, present, failed, deleted_in_cloud, deleted_locally);
    if (kept_unproven > 0) line += fmt::format(", {} kept in iCloud unproven", kept_unproven);
    if (failed_deletions > 0) {
      line += fmt::format(", {} failed deletion{} in iCloud", failed_deletions, failed_deletions == 1 ? "" : "s");
    }
    if (album_entries_made > 0 || album_entries_removed > 0) {
      line += fmt::format(", {} album entries made, {} removed", album_entries_made, album_entries_removed);
    }
    if (resumed > 0) line += fmt::format(", {} resumed", resumed);
    return line;
  }
};

// Everything an attempt does after sign-in; returns the account's status.
class AlbumPass {
 public:
  AlbumPass(Logger& logger, StatusExchange& status_exchange, const GlobalConfig& global, const UserConfig& user,
            const Passer& passer, const Downloader& downloader, const LpFilenameGenerator& lp_filename_generator)
      : logger_(logger),
        status_exchange_(status_exchange),
        global_(global),
        user_(user),
        passer_(passer),
        downloader_(downloader),
        lp_filename_generator_(lp_filename_generator),
        filename_builder_(create_filename_builder(user.file_match_policy,
                                                  build_filename_cleaner(user.keep_unicode_in_filenames))),
        print_(standard_line_printer()) {}

  int run(TrelvaneService& icloud) {
    if (user_.auth_only) {
      logger_.info("Authentication completed successfully");
      return 0;
    }
    PhotosService& photos = icloud.photos();
    if (user_.list_libraries) {
      std::set<std::string> names;
      for (const auto& [name, library] : photos.private_libraries()) names.insert(name);
      for (const auto& [name, library] : photos.shared_libraries()) names.insert(name);
      if (names.empty()) print_("");
      for (const auto& name : names) print_(name);
      return 0;
    }

    std::optional<PhotoLibrary> named_library;
    if (!user_.library.empty()) {
      const PhotoLibrary* found = photos.private_libraries().find(user_.library);
      if (found == nullptr) found = photos.shared_libraries().find(user_.library);
      if (found == nullptr) {
        logger_.error("Unknown library: {}", user_.library);
        return 1;
      }
      named_library = *found;
    }
    PhotoLibrary& library = named_library ? *named_library : photos;

    if (user_.list_albums) {
      print_("Albums:");
      for (const auto& [name, album] : library.albums()) print_(name);
      return 0;
    }

    const std::string download_root = normalise_path(user_.directory.value_or(""));
    if (!open_record(icloud, library)) return 1;
    logger_.debug("Looking up all {}{}...", photo_video_phrase(user_), album_phrase(user_));

    std::vector<PhotoAlbum> albums;
    if (user_.albums.empty()) {
      albums.push_back(library.all());
    } else {
      const AlbumMap available = library.albums();
      for (const auto& name : user_.albums) {
        const PhotoAlbum* album = available.find(name);
        if (album == nullptr) {
          logger_.error("Unknown album: {}", name);
          return 1;
        }
        albums.push_back(*album);
      }
    }

    long long total = 0;
    for (PhotoAlbum& album : albums) total += album.length();

    const bool bars_hidden = progress_bars_suppressed(global_, is_terminal(STDOUT_FILENO));
    Progress& progress = status_exchange_.get_progress();
    // A cancel pressed during an earlier pass or the pause belongs to that one.
    progress.set_cancel(false);
    for (PhotoAlbum& album : albums) {
      walk_album(icloud, library, album, total, download_root, bars_hidden);
      if (global_.only_print_filenames) return 0;
      // A full disk ends the pass: every later file would fail the same way.
      if (disk_full_) {
        progress.reset();
        return finish();
      }
      const bool cancelled = progress.cancel();
      const std::string message = cancelled ? std::string("Iteration was cancelled")
                                            : fmt::format("All {} have been downloaded", photo_video_phrase(user_));
      logger_.info("{}", message);
      progress.set_photos_last_message(message);
      progress.reset();
      if (cancelled) {
        // The cancel ends the whole pass and stays set until the next one starts.
        progress.set_cancel(true);
        return finish();
      }
    }

    adopt_existing(download_root);
    if (user_.auto_delete) {
      const std::set<std::string> kept = DeletionLedger(DeletionLedger::beside_session(icloud.session_path())).read();
      totals_.deleted_locally =
          autodelete_photos(logger_, user_.dry_run, library, user_.folder_structure, download_root, user_.sizes,
                            lp_filename_generator_, user_.align_raw, filename_builder_, kept, record_.get(),
                            settings_.zone);
    }
    if (user_.album_folders && !global_.only_print_filenames) mirror_albums(icloud, library, download_root);
    return finish();
  }

 private:
  // After the walk and auto-delete, the album folders follow the cloud.
  void mirror_albums(TrelvaneService& icloud, PhotoLibrary& library, const std::string& download_root) {
    Progress& progress = status_exchange_.get_progress();
    const AlbumFolderTotals done = album_folder_pass(
        logger_, user_, download_root, settings_,
        passer_, walked_files_, library, record_.get(), icloud.session_path(), progress);
    totals_.album_entries_made = done.made;
    totals_.album_entries_removed = done.removed;
    totals_.failed += done.failed;
    const bool cancelled = progress.cancel();
    progress.reset();
    if (cancelled) progress.set_cancel(true);
  }

  // The pass's summary line; files that could not be downloaded, and cloud
  // deletions refused or not confirmed, give status 3.
  int finish() {
    publish_figures(0);
    logger_.info("{}", totals_.summary());
    return totals_.failed > 0 || totals_.failed_deletions > 0 ? INCOMPLETE_STATUS : 0;
  }

  // The account's settings for this walk, with its record. False when
  // another process holds the record: two runs on one account would each
  // take the other's files for their own.
  bool open_record(TrelvaneService& icloud, PhotoLibrary& library) {
    settings_ = downloader_settings(global_, user_, lp_filename_generator_, filename_builder_);
    const auto* zone = find_key(library.zone_id(), "zoneName");
    settings_.zone = zone != nullptr && zone->is_string() ? zone->get<std::string>() : std::string();
    if (!user_.directory) return true;
    const auto path = DownloadRecord::beside_session(icloud.session_path());
    try {
      record_ = std::make_unique<DownloadRecord>(logger_, path);
    } catch (const RecordLocked&) {
      logger_.error("The download record {} is in use by another zelnor process; not starting a second run for "
                    "this account",
                    path.string());
      return false;
    } catch (const RecordError& error) {
      // Without the record nothing is lost but proof: files are known by
      // name and size, and only what this pass downloads may be deleted.
      logger_.error("Cannot use the download record {}: {}", path.string(), error.what());
    }
    settings_.record = record_.get();
    return true;
  }

  // --record-existing: a file that no row vouches for becomes the record of
  // the one asset of the library that plans it with its length. Anything
  // less than the whole library could miss the twin that makes it ambiguous.
  void adopt_existing(const std::string& download_root) {
    if (!user_.record_existing || record_ == nullptr) return;
    if (!user_.albums.empty() || user_.recent || user_.until_found) {
      logger_.warning("--record-existing adopts files only after a walk of the whole library (without --album, "
                      "--recent or --until-found): nothing was adopted");
      return;
    }
    logger_.info("Adopting the files downloaded before the download record (--record-existing)...");
    std::vector<RecordedFile> adopted;
    long long files = 0;
    long long ambiguous = 0;
    for (auto& [relative, claims] : adoptable_) {
      const std::string path = join_path(download_root, relative);
      std::set<std::string> assets;
      for (const RecordedFile& claim : claims) assets.insert(claim.zone + "/" + claim.asset);
      if (assets.size() != 1) {
        logger_.info("Not adopting {}: {} photos of the library have that name and length", path, assets.size());
        ++ambiguous;
        continue;
      }
      const auto stamp = stamp_file(path);
      if (!stamp || stamp->length != claims.front().stamp.length) continue;
      for (RecordedFile& claim : claims) {
        claim.stamp = *stamp;
        adopted.push_back(std::move(claim));
      }
      ++files;
      logger_.info("{}Adopted {}", user_.dry_run ? "[DRY RUN] " : "", path);
    }
    // Adopted rows come in the order of their paths, which leaves SQLite's
    // pages about half full: many of them are worth packing once.
    if (!user_.dry_run && record_->put(adopted) && adopted.size() >= ADOPTIONS_WORTH_PACKING) record_->compact();
    logger_.info("Adopted {} existing file{}; {} left unproven", files, files == 1 ? "" : "s", ambiguous);
  }

  // Notes the unrecorded files the plan found present under its own names
  // with the version's length (or as this program's EXIF-stamped copy).
  void note_adoptable(const AssetPlan& plan) {
    if (!user_.record_existing || record_ == nullptr || plan.asset_name.empty()) return;
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    for (const PlannedVersion& file : plan.versions) {
      if (file.state != VersionState::PRESENT || !file.version) continue;
      if (holder_of(settings_, plan, file.path, *file.version) != Holder::UNRECORDED) continue;
      const auto stamp = stamp_file(file.path);
      const auto relative = path_below(settings_.directory, file.path);
      if (!stamp || !relative) continue;
      const bool same_length = stamp->length == file.version->size ||
                               (file.stamps_exif && is_stamped_copy(file.path, file.version->size, plan.stamp_date));
      if (!same_length) continue;
      adoptable_[*relative].push_back(RecordedFile{settings_.zone, plan.asset_name, plan.master_name,
                                                   version_key(file), file.version->checksum.str(), *relative, *stamp,
                                                   now});
    }
  }

  void walk_album(TrelvaneService& icloud, PhotoLibrary& library, PhotoAlbum& album, long long total,
                  const std::string& download_root, bool bars_hidden) {
    std::optional<long long> count = total;
    if (user_.recent) count = *user_.recent;
    if (user_.until_found) count.reset();

    ProgressBar bar("", count.value_or(0), !bars_hidden);
    bar.show_rates("assets");
    logger_.info("{}", downloading_message(user_, count, download_root));

    Counter consecutive_files_found(0);
    Progress& progress = status_exchange_.get_progress();
    progress.set_photos_count(count.value_or(0));
    long long photos_counter = 0;
    const DateTime now = local_now();

    functional::Seq<PhotoAsset> walk = album.photos();
    if (fetches_files()) {
      walk_in_parallel(icloud, library, album, walk, consecutive_files_found, bar, now);
      return;
    }
    while (!user_.recent || photos_counter < *user_.recent) {
      std::optional<PhotoAsset> photo = walk.next();
      if (!photo) break;
      if (should_break(consecutive_files_found, user_.until_found)) {
        logger_.info("Found {} consecutive previously downloaded photos. Exiting", *user_.until_found);
        break;
      }
      readable(*photo, [&] {
        if (!passer_(*photo)) return;
        AssetPlan plan = user_.directory ? download_builder(logger_, settings_, icloud, consecutive_files_found, *photo)
                                         : downloader_(icloud, consecutive_files_found, *photo);
        settle(icloud, library, album, *photo, plan, bar, now);
      });
      publish_figures(1);
      progress.set_photos_counter(++photos_counter);
      bar.advance();
      if (progress.cancel()) break;
    }
  }

  // Every download goes through the runner, one at a time as several at
  // once, so that a fault means the same whatever the number. The walk
  // above is left for runs that fetch nothing.
  [[nodiscard]] bool fetches_files() const { return user_.directory && !global_.only_print_filenames; }

  // The walk with downloads in flight beside it. Every decision (filter, plan,
  // names, the counter, print-only and dry-run lines) is taken here, in walk
  // order, as in the walk above; each asset is settled (deletion, totals,
  // progress) in walk order once its files have ended.
  void walk_in_parallel(TrelvaneService& icloud, PhotoLibrary& library, PhotoAlbum& album,
                        functional::Seq<PhotoAsset>& walk, Counter& consecutive_files_found, ProgressBar& bar,
                        const DateTime& now) {
    Progress& progress = status_exchange_.get_progress();
    long long settled = 0;
    const auto finish = [&](const PhotoAsset& photo, AssetPlan* plan, std::exception_ptr failure) {
      readable(photo, [&] {
        if (failure) std::rethrow_exception(failure);
        if (plan != nullptr) settle(icloud, library, album, photo, *plan, bar, now);
      });
      publish_figures(1);
      progress.set_photos_counter(++settled);
      bar.advance();
    };
    ParallelDownloads downloads(logger_, settings_, icloud,
                                static_cast<std::size_t>(std::max(1LL, user_.parallel_downloads)), finish);
    downloads.set_note([&progress, &bar](const std::string& note) {
      progress.set_transfer_note(note);
      bar.set_note(note);
    });
    downloads.set_cancel_check([&progress] { return progress.cancel(); });
    // A cloud deletion moves the listing under the walk: every asset already
    // handed out settles (and moves the offset) before the next page is asked
    // for, or the page would start past assets never seen this pass.
    const bool deletes = !user_.dry_run && (user_.delete_after_download || user_.keep_icloud_recent_days);
    if (deletes) album.set_before_page([&downloads] { downloads.drain(); });
    const auto unhook = std::unique_ptr<PhotoAlbum, void (*)(PhotoAlbum*)>(
        deletes ? &album : nullptr, [](PhotoAlbum* hooked) { hooked->set_before_page({}); });
    long long walked = 0;
    while (!user_.recent || walked < *user_.recent) {
      std::optional<PhotoAsset> photo = walk.next();
      if (!photo) break;
      if (should_break(consecutive_files_found, user_.until_found)) {
        logger_.info("Found {} consecutive previously downloaded photos. Exiting", *user_.until_found);
        break;
      }
      ++walked;
      bool planned = false;
      readable(*photo, [&] {
        if (!passer_(*photo)) return;
        downloads.add(consecutive_files_found, *photo);
        planned = true;
      });
      if (!planned) downloads.skip(*photo);
      if (progress.cancel()) {
        downloads.cancel();
        break;
      }
      if (downloads.stopped()) break;
    }
    downloads.drain();
    totals_.resumed += downloads.resumed_files();
    disk_full_ = downloads.disk_full();
    downloads.rethrow_if_ended();
  }

  // Runs one asset's step; a record value of the wrong shape costs that asset only.
  template <typename Step>
  void readable(const PhotoAsset& photo, Step step) {
    try {
      step();
    } catch (const nlohmann::json::exception& error) {
      unreadable(photo, error.what());
    } catch (const InvalidValueError& error) {
      unreadable(photo, error.what());
    } catch (const MissingKeyError& error) {
      unreadable(photo, error.what());
    }
  }

  // What follows an asset's downloads: its totals and its cloud deletion.
  void settle(TrelvaneService& icloud, PhotoLibrary& library, PhotoAlbum& album, const PhotoAsset& photo,
              const AssetPlan& plan, ProgressBar& bar, const DateTime& now) {
    totals_.add(plan);
    if (user_.album_folders) walked_files_.note(photo.id(), files_on_disk(plan, user_.dry_run));
    for (const PlannedVersion& file : plan.versions) {
      if (file.result == VersionResult::DOWNLOADED && file.version) bar.add_bytes(file.version->size);
    }
    // One transaction per asset, once its files are durable: a crash may
    // lose these rows but never leave one without its file.
    if (record_ != nullptr) record_->put(finished_files(settings_, plan));
    note_adoptable(plan);
    if (!wants_cloud_deletion(plan, photo, now)) return;
    if (user_.dry_run) {
      delete_photo_dry_run(logger_, library, photo, filename_builder_);
    } else {
      // A deletion that was refused or not confirmed leaves the photo in
      // iCloud, but the run did not do what it was asked.
      if (!recorded_for_deletion(icloud, photo) || !delete_photo(logger_, library, photo, filename_builder_)) {
        ++totals_.failed_deletions;
        return;
      }
      // A deleted asset leaves the listing: the next page starts one earlier.
      album.increment_offset(-1);
    }
    ++totals_.deleted_in_cloud;
  }

  // Monitors see the pass's figures grow asset by asset, not only at its end.
  void publish_figures(long long assets_seen) {
    FileFigures grown = totals_.since(published_);
    grown.assets_seen = assets_seen;
    status_exchange_.get_figures().add_files(grown);
    published_ = totals_;
  }

  // A record of the wrong shape costs its asset only; it is kept for a problem report.
  void unreadable(const PhotoAsset& photo, std::string_view reason) {
    ++totals_.failed;
    logger_.error("Skipping an asset whose record cannot be read: {}", reason);
    save_photo_error(photo, print_);
  }

  // A cloud deletion never costs the only copy: every requested version of
  // the asset must be proven on disk (downloaded now, or recorded for it and
  // still the same file), and print-only mode deletes nothing.
  bool wants_cloud_deletion(const AssetPlan& plan, const PhotoAsset& photo, const DateTime& now) {
    if (global_.only_print_filenames) return false;
    bool wanted = user_.delete_after_download && plan.fetched_any();
    if (user_.keep_icloud_recent_days) wanted = keeps_no_longer(photo, now) || wanted;
    if (wanted && !proven(settings_, plan)) {
      logger_.info("Keeping {} in iCloud: no local file is known to hold it", filename_builder_(photo));
      ++totals_.kept_unproven;
      return false;
    }
    return wanted;
  }

  // Auto-delete must never take the local copy of an asset that this program
  // moved to Recently Deleted, so the ledger hears of it before the service does.
  bool recorded_for_deletion(TrelvaneService& icloud, const PhotoAsset& photo) {
    try {
      DeletionLedger(DeletionLedger::beside_session(icloud.session_path())).record(ledger_name(photo));
      return true;
    } catch (const std::filesystem::filesystem_error& error) {
      logger_.error("Not deleting {} in iCloud: {}", filename_builder_(photo), error.what());
      return false;
    }
  }

  // Whether the asset is old enough to go under --keep-icloud-recent-days.
  bool keeps_no_longer(const PhotoAsset& photo, const DateTime& now) {
    const DateTime created = photo.created();
    const auto age_days =
        std::chrono::floor<std::chrono::days>(now.instant - created.instant).count();
    const long long keep_days = *user_.keep_icloud_recent_days;
    logger_.debug("Created date: {}", datetime_text(created));
    logger_.debug("Keep iCloud recent days: {}", keep_days);
    logger_.debug("Age days: {}", age_days);
    if (age_days < keep_days) {
      logger_.debug("Skipping deletion of {} as it is within the keep_icloud_recent_days period ({} days old)",
                    filename_builder_(photo), age_days);
      return false;
    }
    return true;
  }

  Logger& logger_;
  StatusExchange& status_exchange_;
  const GlobalConfig& global_;
  const UserConfig& user_;
  const Passer& passer_;
  const Downloader& downloader_;
  const LpFilenameGenerator& lp_filename_generator_;
  FilenameBuilder filename_builder_;
  LinePrinter print_;
  PassTotals totals_;
  PassTotals published_;  // what the run's figures already hold of totals_
  // Opened for the walk; declared before settings_, which points into it.
  std::unique_ptr<DownloadRecord> record_;
  DownloaderSettings settings_;
  // --record-existing: by path below the download folder, every asset that
  // plans an unrecorded file there with its length.
  std::map<std::string, std::vector<RecordedFile>> adoptable_;
  LibraryFiles walked_files_;  // for the album pass
  bool disk_full_ = false;
};

}  // namespace

int walk_library(Logger& logger, StatusExchange& status_exchange, const GlobalConfig& global, const UserConfig& user,
                 const Passer& passer, const Downloader& downloader, const LpFilenameGenerator& lp_filename_generator,
                 TrelvaneService& icloud) {
  AlbumPass pass(logger, status_exchange, global, user, passer, downloader, lp_filename_generator);
  return pass.run(icloud);
}

bool should_break(const Counter& counter, const std::optional<long long>& until_found) {
  return until_found.has_value() && counter.value() >= *until_found;
}

std::string photo_video_phrase(const UserConfig& user) {
  if (user.skip_videos) return "photos";
  if (user.skip_photos) return "videos";
  return "photos and videos";
}

std::string album_phrase(const UserConfig& user) {
  if (user.albums.empty()) return "";
  if (user.albums.size() == 1) return " from album " + user.albums.front();
  return " from albums " + join(user.albums, ",");
}

std::string downloading_message(const UserConfig& user, std::optional<long long> count,
                                const std::string& download_root) {
  std::vector<std::string> sizes;
  for (AssetVersionSize size : user.sizes) sizes.emplace_back(enum_value(size));
  std::string count_text = "???";
  std::string count_phrase = photo_video_phrase(user);
  if (count) {
    count_text = *count == 1 ? "the first" : std::to_string(*count);
    if (user.skip_videos || user.skip_photos) {
      count_phrase = std::string(user.skip_videos ? "photo" : "video") + (*count == 1 ? "" : "s");
    } else {
      count_phrase = *count == 1 ? "photo or video" : "photos and videos";
    }
  }
  return fmt::format("Downloading {} {} {} to {} ...", count_text, join(sizes, ","), count_phrase,
                     download_root);
}

}  // namespace zelnor
