#include "app/pass/after_walk.h"

#include <set>

#include "app/albums/album_folders.h"
#include "app/deletion/autodelete.h"
#include "app/pass/pass_context.h"
#include "app/record/deletion_ledger.h"
#include "app/record/download_record.h"
#include "app/status/status.h"
#include "client/service.h"

namespace zelnor {

void delete_local_copies(PassContext& pass, PhotoLibrary& library,
                         const std::string& download_root) {
  const UserConfig& user = pass.user;
  // Without the record nothing is removed at all; with it, the ledger keeps
  // what this program deleted in the cloud.
  std::set<std::string> kept;
  try {
    if (pass.record) kept = DeletionLedger(*pass.record).read();
  } catch (const RecordError& error) {
    pass.logger.error("Not removing local copies of deleted photos: the ledger of deletions cannot be read: {}",
                      error.what());
    return;
  }
  pass.totals.deleted_locally =
      autodelete_photos(pass.logger, user.dry_run, library, user.folder_structure, download_root, user.sizes,
                        pass.lp_filename_generator, user.align_raw, pass.filename_builder, kept, pass.record.get(),
                        pass.settings.zone);
}

void mirror_albums(PassContext& pass, TrelvaneService& icloud, PhotoLibrary& library,
                   const std::string& download_root, const LibraryFiles& walked) {
  Progress& progress = pass.status_exchange.get_progress();
  const AlbumFolderTotals done = album_folder_pass(pass.logger, pass.user, download_root, pass.settings, pass.passer,
                                                   walked, library, pass.record.get(), icloud.session_path(), progress);
  pass.totals.album_entries_made = done.made;
  pass.totals.album_entries_removed = done.removed;
  pass.totals.failed += done.failed;
  const bool cancelled = progress.cancel();
  progress.reset();
  if (cancelled) progress.set_cancel(true);
}

}  // namespace zelnor
