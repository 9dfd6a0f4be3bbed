#pragma once

// Album entries of library files that a new layout moved: what follows the
// file, and what holds it already.

#include <string>
#include <vector>

struct sqlite3;

namespace zelnor {

class Logger;

/// A library file that moved, by the absolute paths the album manifest keeps.
struct MovedLibraryFile {
  std::string from;
  std::string to;
};

/// The album entries of files that moved follow them: a symbolic link this
/// program made, still as made, is made again to reach the new path, and the
/// manifest row of every entry of a moved file names the new path. Hard links
/// and copies hold the file itself and need nothing more. An entry that is no
/// longer what was made keeps its row, for the album pass to judge. Entries
/// are reached only below `albums_directory`, through held folders, never
/// through a link; rows elsewhere (another download or albums folder) are left
/// alone. `database` holds the manifest's tables (the download record's);
/// nothing else may use it meanwhile. Answers how many links were made anew.
/// Throws RecordError.
long long follow_moved_files(Logger& logger, sqlite3* database, const std::vector<MovedLibraryFile>& moves,
                             const std::string& albums_directory, const std::string& download_root);

}  // namespace zelnor
