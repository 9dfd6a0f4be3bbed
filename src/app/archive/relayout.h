#pragma once

// What follows the moves of a new layout (the moves themselves happen where
// a pass would have downloaded, see transfer/file_move.h): once a file is at
// its new path, its old copy (after a copy across file systems), its sidecar,
// the folders it emptied and its album entries are seen to, in the pass that
// moved it or, after a crash, in the next one.

#include <cstddef>
#include <string>

namespace zelnor {

class DownloadRecord;
class Logger;

/// Finishes the moves of the record's journal, when no transfer is in flight.
/// For each move whose row names its new path and still holds the file
/// there: the file left at the old path goes while it still is the one that
/// was moved (its stamp and its bytes); a sidecar left behind follows; album
/// entries follow the file and its sidecar; then the folders the move emptied
/// go (rmdir only, below `root` and never `root` itself). A move that did not
/// happen is forgotten. A dry run touches nothing. Answers how many moves
/// were finished.
std::size_t finish_moves(Logger& logger, DownloadRecord& record, const std::string& root,
                         const std::string& albums_directory, bool dry_run);

}  // namespace zelnor
