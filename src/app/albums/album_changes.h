#pragma once

// Which album folders a pass that read the library's changes mirrors again:
// those whose record changed or whose folder moved, those a changed
// membership names, those holding a changed or purged photo, and the smart
// albums when any photo changed. When the changes or the stored knowledge
// cannot tell, every album is listed again, as a walk does.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/albums/album_tree.h"
#include "app/record/album_store.h"

namespace zelnor {

/// A changed photo by its record names; `listed`: the library's listing
/// (and so its albums' listings) shows it now.
struct ChangedAlbumAsset {
  std::string asset;
  std::string master;
  bool listed = false;
};

/// A changed CPLContainerRelation: the photo is in the album now, or not.
struct ChangedAlbumMembership {
  std::string record_name;
  std::string album;
  std::string asset;
  bool member = false;
};

/// What a delta's changes say that album folders follow.
struct AlbumChanges {
  std::vector<ChangedAlbumAsset> assets;
  std::vector<ChangedAlbumMembership> memberships;
  std::vector<std::string> albums;          // CPLAlbum records changed, deleted or gone
  std::vector<std::string> purged_assets;   // CPLAsset or CPLMaster records gone
  std::vector<std::string> gone;            // records gone whose type was not said
  std::optional<std::string> doubt;         // why the changes cannot be placed, if they cannot
};

/// The albums to mirror again, and why.
struct AlbumSelection {
  std::optional<std::string> whole;           // why every album is listed again, when it is
  bool album_list = false;                    // the library's album list is asked for again
  std::map<std::string, std::string> albums;  // album id -> why it is mirrored again
  bool smart = false;                         // the smart albums are mirrored again
  AlbumStoreUpdate update;                    // for the store once they are mirrored
};

/// The selection from the changes and what the store knows. Throws
/// RecordError as the store does.
AlbumSelection select_albums(AlbumStore& store, const AlbumChanges& changes);

/// Adds the places that are new or whose folder moved between two layouts,
/// the smart places when `selection.smart`, and the rows of albums gone.
void add_moved_places(const std::vector<AlbumPlace>& before, const std::vector<AlbumPlace>& now,
                      AlbumSelection& selection);

/// The debug line naming the albums mirrored again and why.
std::string selection_line(const AlbumSelection& selection, const std::vector<AlbumPlace>& places);

}  // namespace zelnor
