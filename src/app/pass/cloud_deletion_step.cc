#include "app/pass/cloud_deletion_step.h"

#include <chrono>
#include <filesystem>

#include "app/deletion/cloud_delete.h"
#include "app/pass/pass_context.h"
#include "app/plan/file_proof.h"
#include "app/record/deletion_ledger.h"
#include "app/record/keep_window.h"
#include "client/log.h"
#include "client/photos.h"
#include "client/service.h"

namespace zelnor {

void CloudDeletionStep::settle(PhotoLibrary& library, PhotoAlbum& album,
                               const PhotoAsset& photo, const AssetPlan& plan, const DateTime& now) {
  const Verdict verdict = judge(plan, photo, now);
  if (verdict != Verdict::DELETE) {
    watch(photo, verdict == Verdict::NOT_YET);
    return;
  }
  if (pass_.user.dry_run) {
    delete_photo_dry_run(pass_.logger, library, photo, pass_.filename_builder);
  } else {
    // A deletion that was refused or not confirmed leaves the photo in
    // iCloud, but the run did not do what it was asked.
    if (!recorded_for_deletion(photo) || !delete_photo(pass_.logger, library, photo, pass_.filename_builder)) {
      ++pass_.totals.failed_deletions;
      watch(photo, true);
      return;
    }
    // A deleted asset leaves the listing: the next page starts one earlier.
    album.increment_offset(-1);
    watch(photo, false);
  }
  ++pass_.totals.deleted_in_cloud;
}

void CloudDeletionStep::passed_over(const PhotoAsset& photo) { watch(photo, false); }

// A photo that a later walk in the same state may delete is watched in the
// record, so that a pass reading only the changes meets it again once it
// has aged; a dry run and print-only mode change nothing there.
void CloudDeletionStep::watch(const PhotoAsset& photo, bool watched) {
  if (!pass_.user.keep_icloud_recent_days || pass_.user.dry_run || pass_.global.only_print_filenames ||
      pass_.record == nullptr) {
    return;
  }
  const std::string asset = ledger_name(photo);
  if (asset.empty()) return;
  KeepWindowRows rows(*pass_.record, pass_.settings.zone);
  const auto created = std::chrono::floor<std::chrono::seconds>(photo.created().instant).time_since_epoch();
  if (!(watched ? rows.keep(asset, created.count()) : rows.forget({asset}))) rows_failed_ = true;
}

// A cloud deletion never costs the only copy: the photo's originals must be
// among its files, whatever sizes were asked for, and every requested version
// proven on disk (downloaded now, or recorded for it and still the same
// file, bytes included); print-only mode deletes nothing.
CloudDeletionStep::Verdict CloudDeletionStep::judge(const AssetPlan& plan, const PhotoAsset& photo,
                                                    const DateTime& now) {
  if (pass_.global.only_print_filenames) return Verdict::KEEP;
  bool wanted = pass_.user.delete_after_download && plan.fetched_any();
  if (pass_.user.keep_icloud_recent_days) wanted = keeps_no_longer(photo, now) || wanted;
  // Within the window: a later pass deletes it.
  if (!wanted) return pass_.user.keep_icloud_recent_days ? Verdict::NOT_YET : Verdict::KEEP;
  // Smaller sizes are no copy of a photo: its originals must be among the
  // files, which only other settings or a change of the photo alter.
  if (const auto missing = plan.record_error ? std::vector<std::string>{} : originals_not_planned(plan, photo);
      !missing.empty()) {
    std::string what = missing.front();
    for (std::size_t at = 1; at < missing.size(); ++at) what += (at + 1 == missing.size() ? " and " : ", ") + missing[at];
    pass_.logger.info("Keeping {} in iCloud: no file on disk holds its {}", pass_.filename_builder(photo), what);
    ++pass_.totals.kept_without_originals;
    return Verdict::KEEP;
  }
  // A later pass may prove it (a download that failed now succeeds).
  if (!proven(pass_.logger, pass_.settings, plan)) {
    pass_.logger.info("Keeping {} in iCloud: no local file is known to hold it", pass_.filename_builder(photo));
    ++pass_.totals.kept_unproven;
    return Verdict::NOT_YET;
  }
  return Verdict::DELETE;
}

// Auto-delete must never take the local copy of an asset that this program
// moved to Recently Deleted, so the ledger hears of it before the service does.
bool CloudDeletionStep::recorded_for_deletion(const PhotoAsset& photo) {
  if (pass_.record == nullptr) {
    pass_.logger.error("Not deleting {} in iCloud: the download record, which keeps the ledger of deletions, is "
                       "not open",
                       pass_.filename_builder(photo));
    return false;
  }
  try {
    DeletionLedger(*pass_.record).record(ledger_name(photo));
    return true;
  } catch (const RecordError& error) {
    pass_.logger.error("Not deleting {} in iCloud: the ledger of deletions cannot be written: {}",
                       pass_.filename_builder(photo), error.what());
    return false;
  }
}

// Whether the asset is old enough to go under --keep-icloud-recent-days.
bool CloudDeletionStep::keeps_no_longer(const PhotoAsset& photo, const DateTime& now) {
  const DateTime created = photo.created();
  const auto age_days = std::chrono::floor<std::chrono::days>(now.instant - created.instant).count();
  const long long keep_days = *pass_.user.keep_icloud_recent_days;
  pass_.logger.debug("Created date: {}", datetime_text(created));
  pass_.logger.debug("Keep iCloud recent days: {}", keep_days);
  pass_.logger.debug("Age days: {}", age_days);
  if (age_days < keep_days) {
    pass_.logger.debug("Skipping deletion of {} as it is within the keep_icloud_recent_days period ({} days old)",
                       pass_.filename_builder(photo), age_days);
    return false;
  }
  return true;
}

}  // namespace zelnor
