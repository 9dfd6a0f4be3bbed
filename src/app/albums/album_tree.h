#pragma once

// Where each mirrored album's folder goes below the albums directory: user
// folders of albums become directories, every name is made safe, and names
// that clash within one directory are told apart by album position.

#include <string>
#include <string_view>
#include <vector>

#include "client/album.h"
#include "client/callbacks.h"

namespace zelnor {

/// Longest folder or entry name written, in bytes (the usual limit of a
/// directory entry).
inline constexpr std::size_t MAX_NAME_BYTES = 255;

/// `name` made safe as one directory entry, as cloud file names are made
/// safe: reserved characters and control characters become "_", `cleaner`
/// runs (dropping non-ASCII unless the account keeps it), "", "." and ".."
/// become "_", and the result is cut to MAX_NAME_BYTES on a character
/// boundary. It never holds "/" or NUL, so it stays one step below its folder.
std::string safe_entry_name(std::string_view name, const FilenameCleaner& cleaner);

/// `name` with " (n)" before its extension when `n` > 1 ("IMG.JPG" to
/// "IMG (2).JPG"; folders have no extension: pass `keep_extension` false),
/// cut so that the whole stays within MAX_NAME_BYTES.
std::string numbered_name(std::string_view name, int n, bool keep_extension);

/// The prefix of an album's id for a smart album ("smart:Favorites").
inline constexpr std::string_view SMART_ALBUM_PREFIX = "smart:";

/// One album to mirror and the folder it gets.
struct AlbumPlace {
  std::string id;    // the album record's name, or SMART_ALBUM_PREFIX + the smart album's name
  std::string name;  // the album's own name
  std::string path;  // below the albums directory: safe names joined by "/"
};

/// The folders of the user's albums (records in the library's order; folder
/// records give only directories), then of the named smart albums in the
/// order given. A parent that is missing, unknown, not a folder, or part of a
/// loop puts the record at the top level. Within one directory the later
/// record by position gets " (2)", " (3)", ...; user albums come before
/// smart albums, so a smart album never moves a user's folder.
std::vector<AlbumPlace> album_layout(const std::vector<AlbumRecord>& records,
                                     const std::vector<std::string>& smart_albums, const FilenameCleaner& cleaner);

}  // namespace zelnor
