#pragma once

// The walk's hand-off to cloud deletion: after an asset's files have ended,
// whether --delete-after-download or --keep-icloud-recent-days want it gone
// from iCloud, whether its files prove it may go, and the deletion itself.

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

 private:
  bool wanted(const AssetPlan& plan, const PhotoAsset& photo, const DateTime& now);
  bool recorded_for_deletion(const PhotoAsset& photo);
  bool keeps_no_longer(const PhotoAsset& photo, const DateTime& now);

  PassContext& pass_;
};

}  // namespace zelnor
