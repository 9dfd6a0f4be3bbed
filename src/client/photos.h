#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/album.h"
#include "client/small_map.h"

namespace zelnor {

struct RequestOptions;

/// The options of every POST to the photos database: the body as JSON text
/// sent as text/plain, the exchange traced on the photos logger.
RequestOptions photos_post(const nlohmann::ordered_json& body);

/// Whether a CPLAlbum record is one of the two root folders, which hold the
/// albums and are no albums themselves.
bool is_root_folder(std::string_view record_name);
/// The album or folder a CPLAlbum record describes (name decoded). Throws
/// MissingKeyError, and InvalidValueError for a name that does not decode.
AlbumRecord read_album_record(const nlohmann::ordered_json& record);

/// One kind of album every library offers. `smart_album` is the value of the
/// "smartAlbum" filter, empty for kinds without one.
struct AlbumKind {
  std::string_view name;
  std::string_view obj_type;
  std::string_view list_type;
  std::string_view smart_album;

  /// The kind's filter list, or null.
  [[nodiscard]] nlohmann::ordered_json query_filter() const;
};

using AlbumMap = SmallMap<std::string, PhotoAlbum>;

/// One library: one record zone of the photos database. Copyable handle; used
/// from the account run's thread.
class PhotoLibrary {
 public:
  static constexpr AlbumKind WHOLE_COLLECTION{
      "", "CPLAssetByAssetDateWithoutHiddenOrDeleted",
      "CPLAssetAndMasterByAssetDateWithoutHiddenOrDeleted", ""};
  static constexpr AlbumKind RECENTLY_DELETED{"Recently Deleted", "CPLAssetDeletedByExpungedDate",
                                              "CPLAssetAndMasterDeletedByExpungedDate", ""};
  static constexpr std::array<AlbumKind, 10> SMART_FOLDERS{{
      {"Time-lapse", "CPLAssetInSmartAlbumByAssetDate:Timelapse",
       "CPLAssetAndMasterInSmartAlbumByAssetDate", "TIMELAPSE"},
      {"Videos", "CPLAssetInSmartAlbumByAssetDate:Video",
       "CPLAssetAndMasterInSmartAlbumByAssetDate", "VIDEO"},
      {"Slo-mo", "CPLAssetInSmartAlbumByAssetDate:Slomo",
       "CPLAssetAndMasterInSmartAlbumByAssetDate", "SLOMO"},
      {"Bursts", "CPLAssetBurstStackAssetByAssetDate", "CPLBurstStackAssetAndMasterByAssetDate",
       ""},
      {"Favorites", "CPLAssetInSmartAlbumByAssetDate:Favorite",
       "CPLAssetAndMasterInSmartAlbumByAssetDate", "FAVORITE"},
      {"Panoramas", "CPLAssetInSmartAlbumByAssetDate:Panorama",
       "CPLAssetAndMasterInSmartAlbumByAssetDate", "PANORAMA"},
      {"Screenshots", "CPLAssetInSmartAlbumByAssetDate:Screenshot",
       "CPLAssetAndMasterInSmartAlbumByAssetDate", "SCREENSHOT"},
      {"Live", "CPLAssetInSmartAlbumByAssetDate:Live", "CPLAssetAndMasterInSmartAlbumByAssetDate",
       "LIVE"},
      RECENTLY_DELETED,
      {"Hidden", "CPLAssetHiddenByAssetDate", "CPLAssetAndMasterHiddenByAssetDate", ""},
  }};

  /// Runs the indexing check. Throws TrelvaneServiceNotActivatedException
  /// "Apple iCloud Photo Library has not finished indexing yet", MissingKeyError
  /// for a malformed reply, and the session's errors.
  /// REQUIRES: `session` outlives the library and everything made from it.
  PhotoLibrary(std::string service_endpoint, std::shared_ptr<const PhotoParams> params,
               TrelvaneSession& session, nlohmann::ordered_json zone_id, std::string library_type);
  virtual ~PhotoLibrary() = default;
  PhotoLibrary(const PhotoLibrary&) = default;
  PhotoLibrary& operator=(const PhotoLibrary&) = default;

  [[nodiscard]] const std::string& service_endpoint() const { return service_endpoint_; }
  [[nodiscard]] const PhotoParams& params() const { return *params_; }
  [[nodiscard]] const std::shared_ptr<const PhotoParams>& shared_params() const { return params_; }
  [[nodiscard]] TrelvaneSession& session() const { return *session_; }
  [[nodiscard]] const nlohmann::ordered_json& zone_id() const { return zone_id_; }
  [[nodiscard]] const std::string& library_type() const { return library_type_; }
  /// The zone's change token that the reply to the indexing check at
  /// construction carried, "" when it carried none: a token taken before
  /// anything read from the library after it.
  [[nodiscard]] const std::string& checked_sync_token() const { return checked_sync_token_; }

  /// The smart albums, then the user's albums (none for a shared library), with
  /// fresh offsets; one album query per call. A user album named like an
  /// earlier album replaces it in its place.
  [[nodiscard]] AlbumMap albums();
  /// The records of the user's albums and folders of albums, in the
  /// library's order, without the root folders and deleted records; none for
  /// a shared library. One album query per call; fails as albums() does.
  [[nodiscard]] std::vector<AlbumRecord> album_records();
  /// The album that lists a record's photos.
  [[nodiscard]] PhotoAlbum album_of_record(const AlbumRecord& record) const;
  /// A fresh album of one of the library's kinds (a SMART_FOLDERS row).
  [[nodiscard]] PhotoAlbum smart_album(const AlbumKind& kind) const { return album_of(kind); }
  /// The whole library, newest first.
  [[nodiscard]] PhotoAlbum all() const;
  [[nodiscard]] PhotoAlbum recently_deleted() const;

 protected:
  [[nodiscard]] PhotoAlbum album_of(const AlbumKind& kind) const;

  std::string service_endpoint_;
  std::shared_ptr<const PhotoParams> params_;
  TrelvaneSession* session_;
  nlohmann::ordered_json zone_id_;
  std::string library_type_;
  std::string checked_sync_token_;
};

using LibraryMap = SmallMap<std::string, PhotoLibrary>;

/// The photos service of one account; itself the primary library
/// ("PrimarySync", private). Made by TrelvaneService::photos().
class PhotosService : public PhotoLibrary {
 public:
  /// Copies `params` and appends remapEnums and getCurrentSyncToken; runs the
  /// primary zone's indexing check (and fails as it fails).
  PhotosService(std::string service_root, TrelvaneSession& session, const PhotoParams& params);

  /// `service_root` + "/database/1/com.apple.photos.cloud/production/" + kind.
  [[nodiscard]] std::string get_service_endpoint(std::string_view library_type) const;

  /// Libraries by zone name, listed at first use and kept once non-empty. A
  /// failure ends the listing; it is logged as "library exception: <text>" and
  /// the libraries listed before it are the result.
  const LibraryMap& private_libraries();
  const LibraryMap& shared_libraries();

 private:
  LibraryMap fetch_libraries(std::string_view library_type);

  std::string service_root_;
  std::optional<LibraryMap> private_libraries_;
  std::optional<LibraryMap> shared_libraries_;
};

}  // namespace zelnor
