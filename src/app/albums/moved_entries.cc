/*
 * Brings album entries and their manifest rows into line with library files that changed path. One
 * read of the manifest picks out the affected entries and remakes symbolic links on disk as it
 * goes. The row changes are collected meanwhile and written afterwards in a single transaction.
 */
#include "app/albums/moved_entries.h"

#include <stdio.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <unordered_map>

#include <sqlite3.h>

#include "app/albums/album_disk.h"
#include "app/albums/album_links.h"
#include "app/record/download_record.h"
#include "client/log.h"

namespace zelnor {

long long follow_moved_files(Logger& logger, sqlite3* database, const std::vector<MovedLibraryFile>& moves,
                             const std::string& albums_directory, const std::string& download_root) {
  if (moves.empty()) return 0;
  AlbumsRoot root(albums_directory, download_root);
  std::unordered_map<std::string, std::string> to_of;
  // Each row is looked up once, by the path it held when read. With moves A to B and B to C, an
  // entry of A ends at B and is not carried on to C.
  for (const MovedLibraryFile& move : moves) to_of[move.from] = move.to;
  struct Follow {
    std::string entry;
    std::string library;
    std::string target;
  };
  std::vector<Follow> follows;
  long long remade = 0;
  {
    // One reading of the manifest for all the moves of a pass.
    RecordStatement entries(database, "SELECT path, library, kind, target FROM album_entries");
    while (entries.step()) {
      const auto moved = to_of.find(std::string(entries.view(1)));
      if (moved == to_of.end()) continue;
      Follow follow{entries.text(0), moved->second, entries.text(3)};
      // Entries under another folder are not this pass's to touch.
      if (!root.holds(follow.entry)) continue;
      // Each `continue` in this branch also keeps the entry out of `follows`, so its row goes on
      // describing the old link when no new one was put in place.
      if (static_cast<AlbumLinkKind>(entries.integer(2)) == AlbumLinkKind::SYMBOLIC) {
        const std::size_t slash = follow.entry.rfind('/');
        if (slash == std::string::npos) continue;
        std::error_code error;
        const HeldFolder folder = root.open(follow.entry.substr(0, slash), error);
        if (!folder.valid()) continue;
        const std::string name = follow.entry.substr(slash + 1);
        const EntryAt at{folder.fd(), name, follow.entry};
        EntryIdentity recorded;
        recorded.kind = AlbumLinkKind::SYMBOLIC;
        recorded.target = follow.target;
        if (!entry_unchanged(at, recorded)) continue;
        // The new link takes the old one's name in one step: the entry is never missing.
        const std::string target = relative_target(follow.library, follow.entry);
        // symlinkat does not replace an existing name, so the link is made beside the entry and
        // renamed over it. The unlinkat before it clears a leftover of an interrupted run.
        const std::string made = name + ".zelnor-link";
        ::unlinkat(folder.fd(), made.c_str(), 0);
        if (::symlinkat(target.c_str(), folder.fd(), made.c_str()) != 0 ||
            ::renameat(folder.fd(), made.c_str(), folder.fd(), name.c_str()) != 0) {
          // The message is built before the cleanup below, since that unlinkat may overwrite
          // errno.
          logger.warning("Could not point album entry {} at {}: {}", follow.entry, follow.library,
                         std::generic_category().message(errno));
          ::unlinkat(folder.fd(), made.c_str(), 0);
          continue;
        }
        // A failed flush is only logged: the new link is already in place, so its row must still
        // follow.
        if (folder.sync(error) == false) {
          logger.warning("Could not flush the folder of {} to disk: {}", follow.entry, error.message());
        }
        // The row has to record the target just written, because entry_unchanged() is given the
        // recorded target when judging a link.
        follow.target = target;
        ++remade;
      }
      // Hard links and copies arrive here with their target as read, so only their library path
      // changes.
      follows.push_back(std::move(follow));
    }
  }
  // The links first, then their rows: a crash in between leaves links the
  // album pass knows as what it would make.
  RecordStatement(database, "BEGIN IMMEDIATE").step();
  // The rows change together or not at all, and a failing COMMIT is rolled back too. Links already
  // remade stay remade.
  try {
    RecordStatement update(database, "UPDATE album_entries SET library = ?2, target = ?3 WHERE path = ?1");
    for (const Follow& follow : follows) update.reset().bind(1, follow.entry).bind(2, follow.library).bind(3, follow.target).step();
    RecordStatement(database, "COMMIT").step();
  } catch (const RecordError&) {
    sqlite3_exec(database, "ROLLBACK", nullptr, nullptr, nullptr);
    throw;
  }
  return remade;
}

}  // namespace zelnor
