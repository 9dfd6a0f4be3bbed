/*
 * Runs the steps that follow a walk and puts their results into the totals of the shared
 * PassContext. Both deletion functions first read the ledger through one helper and return early,
 * totals untouched, if that read fails; otherwise they hand its names to the auto-delete code as
 * copies to spare. The album step works from the files the walk noted and reports through the
 * pass's progress object.
 */
#include "app/pass/after_walk.h"

#include <optional>
#include <set>

#include "app/albums/album_folders.h"
#include "app/deletion/autodelete.h"
#include "app/pass/pass_context.h"
#include "app/record/deletion_ledger.h"
#include "app/record/download_record.h"
#include "app/status/status.h"
#include "client/asset.h"
#include "client/service.h"

namespace zelnor {

namespace {

// What this program deleted in the cloud, whose local copies auto-delete
// spares; nothing when the ledger cannot be read (then nothing is removed,
// and without the record nothing is removed at all).
std::optional<std::set<std::string>> kept_by_ledger(PassContext& pass) {
  try {
    if (pass.record) return DeletionLedger(*pass.record).read();
    return std::set<std::string>{};
  } catch (const RecordError& error) {
    pass.logger.error("Not removing local copies of deleted photos: the ledger of deletions cannot be read: {}",
                      error.what());
    // Unlike the empty set above, which lets the caller go on with no names to spare, nullopt
    // makes it return before any removal.
    return std::nullopt;
  }
}

}  // namespace

void delete_local_copies(PassContext& pass, PhotoLibrary& library, const std::string& download_root) {
  const UserConfig& user = pass.user;
  const std::optional<std::set<std::string>> kept = kept_by_ledger(pass);
  if (!kept) return;
  pass.totals.deleted_locally =
      autodelete_photos(pass.logger, user.dry_run, library, user.folder_structure, download_root, user.sizes,
                        pass.lp_filename_generator, user.align_raw, pass.filename_builder, *kept, pass.record.get(),
                        pass.settings.zone);
}

void delete_local_copies_of(PassContext& pass, const std::vector<PhotoAsset>& deleted,
                            const std::string& download_root) {
  const UserConfig& user = pass.user;
  pass.logger.info("Deleting any files found in 'Recently Deleted'...");
  const std::optional<std::set<std::string>> kept = kept_by_ledger(pass);
  if (!kept) return;
  for (const PhotoAsset& photo : deleted) {
    if (autodelete_asset(pass.logger, user.dry_run, photo, user.folder_structure, download_root, user.sizes,
                         pass.lp_filename_generator, user.align_raw, pass.filename_builder, *kept, pass.record.get(),
                         pass.settings.zone)) {
      // Counted one by one, where the whole-library variant assigns its result: two true results
      // among three assets raise the total by 2.
      ++pass.totals.deleted_locally;
    }
  }
}

void mirror_albums(PassContext& pass, TrelvaneService& icloud, PhotoLibrary& library,
                   const std::string& download_root, const LibraryFiles& walked, AlbumListings* listings,
                   const AlbumChanges* changes) {
  Progress& progress = pass.status_exchange.get_progress();
  const AlbumFolderTotals done =
      album_folder_pass(pass.logger, pass.user, download_root, pass.settings, pass.passer, walked, library, listings,
                        pass.record.get(), icloud.session_path(), progress, changes);
  pass.totals.album_entries_made = done.made;
  pass.totals.album_entries_removed = done.removed;
  // Added, not assigned, because the total may already hold failed downloads: 2 from the walk and
  // 1 here give 3.
  pass.totals.failed += done.failed;
  // Read before reset(), which clears the flag; setting it again afterwards keeps the user's
  // cancel visible to whatever runs next.
  const bool cancelled = progress.cancel();
  progress.reset();
  if (cancelled) progress.set_cancel(true);
}

}  // namespace zelnor
