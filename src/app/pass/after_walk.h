#pragma once

// What follows the walk of an account's library: local copies of assets in
// Recently Deleted go (--auto-delete), and album folders follow the cloud
// (--album-folders).

#include <string>
#include <vector>

namespace zelnor {

struct AlbumChanges;
class AlbumListings;
class LibraryFiles;
struct PassContext;
class PhotoAsset;
class PhotoLibrary;
class TrelvaneService;

/// --auto-delete: removes the local copies of assets in Recently Deleted
/// that the record proves, sparing what this program deleted in iCloud.
void delete_local_copies(PassContext& pass, PhotoLibrary& library,
                         const std::string& download_root);

/// --auto-delete in a delta pass: the same for the changed assets now in
/// Recently Deleted; those that were there before lost their copies then.
void delete_local_copies_of(PassContext& pass, const std::vector<PhotoAsset>& deleted,
                            const std::string& download_root);

/// --album-folders: makes and removes album entries for what the walk saw;
/// `listings`: the album listings begun beside the walk, or null; in a pass
/// reading changes, for the albums `changes` touch.
void mirror_albums(PassContext& pass, TrelvaneService& icloud, PhotoLibrary& library,
                   const std::string& download_root, const LibraryFiles& walked,
                   AlbumListings* listings = nullptr, const AlbumChanges* changes = nullptr);

}  // namespace zelnor
