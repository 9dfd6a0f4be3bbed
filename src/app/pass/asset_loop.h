#pragma once

// The walk of one album, asset by asset in listing order: filter, plan,
// downloads (one or several at a time), and each asset settled in walk
// order (totals, record rows, adoption candidates, cloud deletion).

#include <functional>
#include <optional>
#include <string>

#include "app/albums/album_folders.h"
#include "app/pass/cloud_deletion_step.h"
#include "app/plan/asset_plan.h"
#include "client/datetime.h"
#include "functional/seq.h"

namespace zelnor {

class Adoption;
class Counter;
class ListingPool;
struct PassContext;
class PhotoAlbum;
class PhotoAsset;
class PhotoLibrary;
class ProgressBar;
class TrelvaneService;

/// True when `until_found` is present and the counter has reached it.
bool should_break(const Counter& counter, const std::optional<long long>& until_found);

class AssetLoop {
 public:
  AssetLoop(PassContext& pass, Adoption& adoption) : pass_(pass), adoption_(adoption), deletion_(pass) {}

  /// Walks `album` (of `album_length` assets), of `total` assets in all the albums of the pass.
  void walk_album(TrelvaneService& icloud, PhotoLibrary& library, PhotoAlbum& album, long long total,
                  long long album_length, const std::string& download_root, bool bars_hidden);
  /// The same for `assets` in listing order, `count` of them when known
  /// (the changed assets of a delta pass); `album` takes the offset steps of
  /// cloud deletions.
  void walk_assets(TrelvaneService& icloud, PhotoLibrary& library, PhotoAlbum& album,
                   functional::Seq<PhotoAsset> assets, std::optional<long long> count,
                   const std::string& download_root, bool bars_hidden);

  /// Listing walks ask for their pages on `pool` (null: one of their own
  /// each), and call `beside` between assets and while they wait for a
  /// page, for listings that run beside the walk.
  void share_listing(ListingPool* pool, std::function<void()> beside) {
    shared_pool_ = pool;
    beside_ = std::move(beside);
  }

  /// A download, or the record, failed for want of room: every later file
  /// would fail the same way.
  [[nodiscard]] bool disk_full() const { return disk_full_; }
  /// A walk reached the listing's end having seen fewer assets than the album held.
  [[nodiscard]] bool listing_incomplete() const { return listing_incomplete_; }
  /// A row of the keep window could not be written (CloudDeletionStep::rows_failed()).
  [[nodiscard]] bool keep_window_rows_failed() const { return deletion_.rows_failed(); }
  /// The files of every asset walked, for the album pass.
  [[nodiscard]] const LibraryFiles& walked_files() const { return walked_files_; }

 private:
  // Every download goes through the runner, one at a time as several at
  // once, so that a fault means the same whatever the number. The plain walk
  // is left for runs that fetch nothing.
  [[nodiscard]] bool fetches_files() const;
  [[nodiscard]] bool record_full() const;
  void walk_in_parallel(TrelvaneService& icloud, PhotoLibrary& library, PhotoAlbum& album,
                        functional::Seq<PhotoAsset>& walk, Counter& consecutive_files_found, ProgressBar& bar,
                        const DateTime& now);
  template <typename Step>
  void readable(const PhotoAsset& photo, Step step);
  void settle(PhotoLibrary& library, PhotoAlbum& album, const PhotoAsset& photo,
              const AssetPlan& plan, ProgressBar& bar, const DateTime& now);
  void unreadable(const PhotoAsset& photo, std::string_view reason);

  PassContext& pass_;
  Adoption& adoption_;
  CloudDeletionStep deletion_;
  LibraryFiles walked_files_;
  bool disk_full_ = false;
  bool listing_incomplete_ = false;
  ListingPool* shared_pool_ = nullptr;
  std::function<void()> beside_;
};

}  // namespace zelnor
