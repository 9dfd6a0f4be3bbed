#include "app/archive/relayout.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <vector>

#include "app/albums/moved_entries.h"
#include "app/plan/file_proof.h"
#include "app/plan/paths.h"
#include "app/record/download_record.h"
#include "app/transfer/file_move.h"
#include "client/durable_file.h"
#include "client/log.h"
#include "client/sha256.h"

namespace zelnor {
namespace {

namespace fs = std::filesystem;

// As the album manifest keeps library files.
std::string absolute_path(const std::string& path) { return fs::absolute(path).lexically_normal().string(); }

// The file left at the old path by a copy across file systems (or a link
// made where a rename could not refuse to replace) goes, while it is still
// the file that was moved: its stamp and its bytes.
void remove_left_copy(Logger& logger, const std::string& path, const RecordedMove& move, const RecordedFile& row) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || stamp_file(path) != move.stamp) return;
  try {
    if (row.sha256.empty() || sha256_of_file(path) != row.sha256) return;
  } catch (const fs::filesystem_error&) {
    return;
  }
  if (::unlink(path.c_str()) == 0) logger.debug("Removed {}: it was moved to {}", move.source, move.target);
}

// Each folder and the ones above it, while a move emptied them, up to the
// download folder (which stays).
void remove_emptied_folders(Logger& logger, const std::string& root, std::set<std::string> folders) {
  std::vector<std::string> deepest_first(folders.begin(), folders.end());
  std::sort(deepest_first.begin(), deepest_first.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  std::set<std::string> flushed;
  for (std::string folder : deepest_first) {
    while (path_below(root, folder) && ::rmdir(folder.c_str()) == 0) {
      logger.debug("Removed the emptied folder {}", folder);
      folder = folder_of_file(folder).string();
      flushed.insert(folder);
    }
  }
  for (const std::string& folder : flushed) {
    try {
      fsync_folder(folder);
    } catch (const fs::filesystem_error&) {
      // A folder that comes back after a crash is an empty one, and harmless.
    }
  }
}

}  // namespace

std::size_t finish_moves(Logger& logger, DownloadRecord& record, const std::string& root,
                         const std::string& albums_directory, bool dry_run) {
  if (dry_run) return 0;
  const std::vector<RecordedMove> moves = record.moves_begun();
  if (moves.empty()) return 0;
  std::vector<MovedLibraryFile> album_moves;
  std::set<std::string> folders;
  std::set<std::string> sidecar_folders;
  std::size_t finished = 0;
  for (const RecordedMove& move : moves) {
    const std::vector<RecordedFile> rows = record.files_of(move.zone, move.asset);
    const auto row = std::find_if(rows.begin(), rows.end(),
                                  [&](const RecordedFile& file) { return file.version == move.version; });
    // Not moved (a crash before the rename, a move that failed), or gone since: nothing to finish.
    if (row == rows.end() || row->path != move.target || !still_same(root, *row)) continue;
    const std::string source = join_path(root, move.source);
    const std::string target = join_path(root, move.target);
    remove_left_copy(logger, source, move, *row);
    if (carry_sidecar(logger, source, target)) sidecar_folders.insert(folder_of_file(target).string());
    album_moves.push_back({absolute_path(source), absolute_path(target)});
    album_moves.push_back({absolute_path(source) + ".xmp", absolute_path(target) + ".xmp"});
    folders.insert(folder_of_file(source).string());
    ++finished;
  }
  for (const std::string& folder : sidecar_folders) {
    try {
      fsync_folder(folder);
    } catch (const fs::filesystem_error& error) {
      logger.warning("Could not flush the folder {} to disk: {}", folder, error.code().message());
    }
  }
  try {
    follow_moved_files(logger, record.database(), album_moves, absolute_path(albums_directory),
                       absolute_path(root));
  } catch (const RecordError& error) {
    // The album pass makes such entries again.
    logger.warning("Album entries of moved files are left to the album pass: {}", error.what());
  }
  remove_emptied_folders(logger, root, std::move(folders));
  (void)record.end_moves(moves);
  return finished;
}

}  // namespace zelnor
