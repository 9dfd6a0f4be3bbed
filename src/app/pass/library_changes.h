#pragma once

// What changed in a library since its kept tokens, sorted the way a walk
// would meet it: the assets the listing now shows, the assets now in Recently
// Deleted, and whether anything an album folder shows may have changed.

#include <cstddef>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <vector>

#include "app/albums/album_changes.h"
#include "app/record/change_tokens.h"
#include "client/asset.h"
#include "client/callbacks.h"

namespace zelnor {

class PhotoLibrary;

/// More changed records than this are not held in memory: the library is walked.
inline constexpr std::size_t MAX_CHANGED_RECORDS = 20'000;

struct LibraryChanges {
  std::string zone_token;      // the zone's token once these changes are applied
  std::string database_token;  // the database's
  long long records = 0;       // changed records read
  /// Changed assets that the whole library's listing shows (neither in
  /// Recently Deleted nor hidden), newest first as the listing has them.
  std::vector<PhotoAsset> listed;
  /// Changed assets now in Recently Deleted.
  std::vector<PhotoAsset> recently_deleted;
  /// Albums, memberships or assets changed: album folders may have to follow.
  bool albums_touched = false;
  /// The name of every record read, for telling the changed photos from the others.
  std::unordered_set<std::string> names;
  /// What album folders follow: which albums, memberships and photos changed.
  AlbumChanges albums;
};

/// The changes cannot be applied as they are (a refused token, a reply or
/// a change the code cannot place, too many): the library is to be walked.
class ChangesUnusable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// Reads every change since `kept`: one changes/database request, and when
/// the library's zone is among those that changed, its changes/zone pages
/// and the lookups of masters that did not change. Throws ChangesUnusable;
/// a 503, throttling, a failed connection or sign-in propagate as they do
/// from a walk's listing.
LibraryChanges read_library_changes(const PhotoLibrary& library, const ChangeTokens& kept,
                                    std::size_t max_records = MAX_CHANGED_RECORDS);

/// Adds the photos named that a walk would meet again although they did
/// not change (an earlier pass kept them for their age): they are looked up
/// with their originals in as few requests as lookup_records() needs, and
/// those the listing shows join `changes.listed` in listing order. Names
/// among the changes are left out. Answers the names the listing does not
/// show (gone, in Recently Deleted, hidden, expunged, without an original),
/// which no walk meets. More than `max_records` with the changes are not
/// held in memory either. Throws as read_library_changes().
std::vector<std::string> add_unchanged(const PhotoLibrary& library, LibraryChanges& changes,
                                       const std::vector<std::string>& names,
                                       std::size_t max_records = MAX_CHANGED_RECORDS);

/// The database's change token now, taken before a walk so that the next
/// pass can ask what changed since. Throws as read_library_changes().
std::string database_token_now(const PhotoLibrary& library);

/// Sorts assets the way the whole library's listing does: newest asset date
/// first, assets of one date in the order given.
void sort_as_listed(std::vector<PhotoAsset>& assets);

/// Throws ChangesUnusable when two of `listed` (sorted as listed) share an
/// asset date and a file name as `name_of` builds it: which of them a walk
/// meets first, and so which keeps the plain name, is the listing's to say.
void refuse_unordered_twins(const std::vector<PhotoAsset>& listed, const FilenameBuilder& name_of);

}  // namespace zelnor
