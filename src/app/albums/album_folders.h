#pragma once

// The album pass: after the walk, every mirrored album becomes a folder of
// entries (links or copies) for the library files of its members, kept in
// step with the cloud on every pass. Only entries and folders recorded in
// the manifest, below the current albums directory and still provably what
// was made, are ever removed.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "app/albums/album_links.h"
#include "app/albums/album_members.h"
#include "app/albums/library_files.h"
#include "app/plan/asset_plan.h"
#include "app/plan/callbacks.h"
#include "app/settings/config.h"
#include "client/callbacks.h"

namespace zelnor {

class AlbumManifest;
class AlbumStore;
class DownloadRecord;
class Logger;
class PhotoLibrary;
class Progress;
struct AlbumChanges;
struct AlbumPlace;

/// The album pass's settings, bound once per account.
struct AlbumFolderSettings {
  std::string directory;         // the albums directory, normalised
  std::string download_root;     // the library tree's root, normalised
  AlbumLinkKind links = AlbumLinkKind::HARD;
  std::vector<std::string> smart_albums;
  bool xmp_sidecar = false;
  bool dry_run = false;
  FilenameCleaner cleaner;
};

/// What one album pass did.
struct AlbumFolderTotals {
  long long made = 0;
  long long removed = 0;
  long long failed = 0;
};

/// The albums directory of an account: `--album-folders-directory`, taken
/// inside the download directory when relative; "Albums" there by default.
std::string albums_directory(const std::string& download_root, const std::optional<std::string>& option);

/// Whether the albums directory would be the download directory or a folder
/// holding it, where entries and library files would mix.
[[nodiscard]] bool albums_directory_holds_library(const std::string& directory,
                                                  const std::optional<std::string>& option);

/// The albums an account's album pass mirrors, to be listed beside its walk
/// (AlbumListings::begin) or by the album pass itself; `keeps_albums`: the
/// account's download record is used, where the album pass keeps what it learnt.
std::unique_ptr<AlbumListings> album_listings(Logger& logger, const UserConfig& user, PhotoLibrary& library,
                                              bool keeps_albums, Progress& progress);

/// Mirrors the albums of `listings` (null: of `library`, listed here) below
/// settings.directory. Members are
/// taken from each album's listing (what is left of the listings is listed
/// first, `in_flight` queries at a time); their files from `walked`, else
/// from a plan made with `downloader` settings (a member the `passer`
/// refuses gets no entry). Stops between assets when progress says cancel;
/// an album whose listing was cut short keeps its entries. Service errors
/// propagate, a listing's at its album's turn; a failure to make or remove
/// one entry is logged at error level and counted. A full disk, a manifest
/// that cannot be written, or an albums directory that is a link ends the
/// album pass with one error line, counted as one failure; the next pass
/// settles what it left.
/// With a `store`, a pass that lists every album keeps what it learnt there;
/// with `changes` too (a pass reading the library's changes), only the
/// albums they touch are listed and mirrored, the others left untouched,
/// unless the changes or the store cannot tell which (then all are); the
/// `listings` given are not used then.
AlbumFolderTotals mirror_album_folders(Logger& logger, const AlbumFolderSettings& settings,
                                       const DownloaderSettings& downloader, const Passer& passer,
                                       const LibraryFiles& walked, PhotoLibrary& library, AlbumListings* listings,
                                       std::size_t in_flight, AlbumManifest& manifest, Progress& progress,
                                       AlbumStore* store = nullptr, const AlbumChanges* changes = nullptr);

/// The account's album pass after its walk: the settings bound from `user`,
/// the manifest kept in the account's download record (null when it could
/// not be opened: nothing is removed then; a full disk under it ends the
/// album pass with one line). `listings`: those begun beside the walk, or
/// null to list the albums now; `changes` as for mirror_album_folders.
/// Throws what mirror_album_folders throws.
AlbumFolderTotals album_folder_pass(Logger& logger, const UserConfig& user, const std::string& download_root,
                                    const DownloaderSettings& downloader, const Passer& passer,
                                    const LibraryFiles& walked, PhotoLibrary& library, AlbumListings* listings,
                                    DownloadRecord* record, const std::filesystem::path& session_path,
                                    Progress& progress, const AlbumChanges* changes = nullptr);

}  // namespace zelnor
