#include "app/pass/asset_loop.h"

#include <exception>
#include <memory>

#include "app/pass/adoption.h"
#include "app/pass/library_pass.h"
#include "app/pass/pass_context.h"
#include "app/plan/counter.h"
#include "app/plan/file_proof.h"
#include "app/status/status.h"
#include "app/terminal/progress_bar.h"
#include "app/transfer/asset_download.h"
#include "app/transfer/parallel_downloads.h"
#include "app/status/transfers.h"
#include "client/exceptions.h"
#include "client/listing_pool.h"
#include "client/listing_walk.h"
#include "client/log.h"
#include "client/photos.h"
#include "client/record.h"
#include "client/service.h"

namespace zelnor {

bool should_break(const Counter& counter, const std::optional<long long>& until_found) {
  return until_found.has_value() && counter.value() >= *until_found;
}

void AssetLoop::walk_album(TrelvaneService& icloud, PhotoLibrary& library, PhotoAlbum& album, long long total,
                           long long album_length, const std::string& download_root, bool bars_hidden) {
  const UserConfig& user = pass_.user;
  std::optional<long long> count = total;
  if (user.recent) count = *user.recent;
  if (user.until_found) count.reset();
  // Pages in flight on connections of their own, the assets still taken in
  // listing order. A walk that deletes in the cloud as it goes moves the
  // listing under itself: it asks one page at a time, at the album's offset.
  if (user.recent && *user.recent <= 0) {
    // Nothing is taken, so no page is asked for.
    walk_assets(icloud, library, album, functional::as_seq(std::vector<PhotoAsset>{}), count, download_root,
                bars_hidden);
    return;
  }
  const bool deletes = !user.dry_run && (user.delete_after_download || user.keep_icloud_recent_days);
  std::optional<ListingPool> own_pool;
  ListingPool& pool = shared_pool_ != nullptr
                          ? *shared_pool_
                          : own_pool.emplace(album.session(), static_cast<std::size_t>(user.parallel_listing));
  WalkOptions options;
  options.order = deletes ? PageOrder::IN_STEP : PageOrder::AHEAD;
  options.count = album_length;
  if (user.recent) options.limit = *user.recent;
  ListingWalk walk(album, pool, options);
  Progress& progress = pass_.status_exchange.get_progress();
  walk.set_cancel_check([this, &progress] {
    report_transfer_wait();  // a wait for a page keeps the watchdog fed
    if (beside_) beside_();
    return progress.cancel();
  });
  functional::Seq<PhotoAsset> assets = walk.photos();
  if (beside_) {
    assets = functional::Seq<PhotoAsset>([this, &walk] {
      beside_();
      return walk.next();
    });
  }
  walk_assets(icloud, library, album, std::move(assets), count, download_root, bars_hidden);
  // Only a walk that reached the listing's end can tell whether it saw the
  // whole album; one that saw fewer assets than the album held, with no
  // change during the walk, must not pass for complete.
  if (!walk.ended() || progress.cancel() || disk_full_) return;
  const ListingCheck check = walk.check();
  if (check.verdict != ListingVerdict::INCOMPLETE) return;
  listing_incomplete_ = true;
  pass_.logger.error("{}", listing_incomplete_message(check.seen, check.count_at_start.value_or(check.seen)));
}

void AssetLoop::walk_assets(TrelvaneService& icloud, PhotoLibrary& library, PhotoAlbum& album,
                            functional::Seq<PhotoAsset> walk, std::optional<long long> count,
                            const std::string& download_root, bool bars_hidden) {
  const UserConfig& user = pass_.user;
  ProgressBar bar("", count.value_or(0), !bars_hidden);
  bar.show_rates("assets");
  pass_.logger.info("{}", downloading_message(user, count, download_root));

  Counter consecutive_files_found(0);
  Progress& progress = pass_.status_exchange.get_progress();
  progress.set_photos_count(count.value_or(0));
  long long photos_counter = 0;
  const DateTime now = local_now();

  if (fetches_files()) {
    walk_in_parallel(icloud, library, album, walk, consecutive_files_found, bar, now);
    return;
  }
  while (!user.recent || photos_counter < *user.recent) {
    std::optional<PhotoAsset> photo = walk.next();
    if (!photo) break;
    if (should_break(consecutive_files_found, user.until_found)) {
      pass_.logger.info("Found {} consecutive previously downloaded photos. Exiting", *user.until_found);
      break;
    }
    readable(*photo, [&] {
      if (!pass_.passer(*photo)) {
        deletion_.passed_over(*photo);
        return;
      }
      AssetPlan plan = user.directory
                           ? download_builder(pass_.logger, pass_.settings, icloud, consecutive_files_found, *photo)
                           : pass_.downloader(icloud, consecutive_files_found, *photo);
      settle(library, album, *photo, plan, bar, now);
    });
    pass_.publish_figures(1);
    progress.set_photos_counter(++photos_counter);
    bar.advance();
    if (progress.cancel()) break;
    if (record_full()) {
      disk_full_ = true;
      break;
    }
  }
}

bool AssetLoop::record_full() const { return pass_.record != nullptr && pass_.record->full(); }

bool AssetLoop::fetches_files() const { return pass_.user.directory && !pass_.global.only_print_filenames; }

// The walk with downloads in flight beside it. Every decision (filter, plan,
// names, the counter, print-only and dry-run lines) is taken here, in walk
// order, as in the plain walk; each asset is settled (deletion, totals,
// progress) in walk order once its files have ended.
void AssetLoop::walk_in_parallel(TrelvaneService& icloud, PhotoLibrary& library, PhotoAlbum& album,
                                 functional::Seq<PhotoAsset>& walk, Counter& consecutive_files_found,
                                 ProgressBar& bar, const DateTime& now) {
  const UserConfig& user = pass_.user;
  Progress& progress = pass_.status_exchange.get_progress();
  long long settled = 0;
  const auto finish = [&](const PhotoAsset& photo, AssetPlan* plan, std::exception_ptr failure) {
    readable(photo, [&] {
      if (failure) std::rethrow_exception(failure);
      if (plan != nullptr) settle(library, album, photo, *plan, bar, now);
    });
    pass_.publish_figures(1);
    progress.set_photos_counter(++settled);
    bar.advance();
  };
  ParallelDownloads downloads(pass_.logger, pass_.settings, icloud,
                              static_cast<std::size_t>(std::max(1LL, user.parallel_downloads)), finish);
  downloads.set_note([&progress, &bar](const std::string& note) {
    progress.set_transfer_note(note);
    bar.set_note(note);
  });
  downloads.set_cancel_check([&progress] { return progress.cancel(); });
  // A cloud deletion moves the listing under the walk: every asset already
  // handed out settles (and moves the offset) before the next page is asked
  // for, or the page would start past assets never seen this pass.
  const bool deletes = !user.dry_run && (user.delete_after_download || user.keep_icloud_recent_days);
  if (deletes) album.set_before_page([&downloads] { downloads.drain(); });
  const auto unhook = std::unique_ptr<PhotoAlbum, void (*)(PhotoAlbum*)>(
      deletes ? &album : nullptr, [](PhotoAlbum* hooked) { hooked->set_before_page({}); });
  long long walked = 0;
  while (!user.recent || walked < *user.recent) {
    std::optional<PhotoAsset> photo = walk.next();
    if (!photo) break;
    if (should_break(consecutive_files_found, user.until_found)) {
      pass_.logger.info("Found {} consecutive previously downloaded photos. Exiting", *user.until_found);
      break;
    }
    ++walked;
    bool planned = false;
    readable(*photo, [&] {
      if (!pass_.passer(*photo)) {
        deletion_.passed_over(*photo);
        return;
      }
      downloads.add(consecutive_files_found, *photo);
      planned = true;
    });
    if (!planned) downloads.skip(*photo);
    if (progress.cancel()) {
      downloads.cancel();
      break;
    }
    if (downloads.stopped() || record_full()) break;
  }
  downloads.drain();
  pass_.totals.resumed += downloads.resumed_files();
  disk_full_ = downloads.disk_full() || record_full();
  downloads.rethrow_if_ended();
}

// Runs one asset's step; a record value of the wrong shape costs that asset only.
template <typename Step>
void AssetLoop::readable(const PhotoAsset& photo, Step step) {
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
void AssetLoop::settle(PhotoLibrary& library, PhotoAlbum& album, const PhotoAsset& photo,
                       const AssetPlan& plan, ProgressBar& bar, const DateTime& now) {
  pass_.totals.add(plan);
  if (pass_.user.album_folders) walked_files_.note(photo.id(), files_on_disk(plan, pass_.user.dry_run));
  for (const PlannedVersion& file : plan.versions) {
    if (file.result == VersionResult::DOWNLOADED && file.version) bar.add_bytes(file.version->size);
  }
  // One transaction per asset, once its files are durable: a crash may
  // lose these rows but never leave one without its file.
  if (pass_.record != nullptr) pass_.record->put(finished_files(pass_.settings, plan));
  adoption_.note(plan);
  deletion_.settle(library, album, photo, plan, now);
}

// A record of the wrong shape costs its asset only; it is kept for a problem report.
void AssetLoop::unreadable(const PhotoAsset& photo, std::string_view reason) {
  ++pass_.totals.failed;
  pass_.logger.error("Skipping an asset whose record cannot be read: {}", reason);
  save_photo_error(photo, pass_.print);
}

}  // namespace zelnor
