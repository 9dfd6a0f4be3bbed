#pragma once

// The walk's hand-off to cloud deletion: after an asset's files have ended,
// whether --delete-after-download or --keep-icloud-recent-days want it gone
// from iCloud, whether its files prove it may go, and the deletion itself;
// under a keep window, the record's watch of photos it may delete later.

#include "app/plan/asset_plan.h"
#include "client/datetime.h"

namespace zelnor {

struct PassContext;
class PhotoAlbum;
class PhotoAsset;
class PhotoLibrary;
class TrelvaneService;

class CloudDeletionStep {
 public:
  explicit CloudDeletionStep(PassContext& pass) : pass_(pass) {}

  /// Deletes the asset in iCloud when the options ask for it and its files
  /// are proven; counts the deletion, the refusal or the photo kept.
  void settle(PhotoLibrary& library, PhotoAlbum& album, const PhotoAsset& photo,
              const AssetPlan& plan, const DateTime& now);
  /// The asset did not pass the filter: no keep window holds it.
  void passed_over(const PhotoAsset& photo);
  /// A row of the keep window could not be written this pass: a pass that
  /// reads only the changes could miss a deletion, so the next one walks.
  [[nodiscard]] bool rows_failed() const { return rows_failed_; }

 private:
  // KEEP: no later pass in this state deletes it; NOT_YET: one may (within
  // the keep window, or its files not proven yet).
  enum class Verdict { KEEP, NOT_YET, DELETE };
  Verdict judge(const AssetPlan& plan, const PhotoAsset& photo, const DateTime& now);
  bool recorded_for_deletion(const PhotoAsset& photo);
  bool keeps_no_longer(const PhotoAsset& photo, const DateTime& now);
  void watch(const PhotoAsset& photo, bool watched);

  PassContext& pass_;
  bool rows_failed_ = false;
};

}  // namespace zelnor
