#pragma once

// What changed in the photos database since a change token: changes/database
// names the zones that changed, changes/zone hands out a zone's changed
// records page by page, records/lookup fetches a record that did not change
// with its partner. Plain values; the caller keeps the tokens, which are
// opaque texts kept exactly as received.
//
// Errors: a refused token (too old, unknown) raises
// TrelvaneChangeTokenRefusedException; a 503 or a zone answered with
// TRY_AGAIN_LATER raises TrelvaneServiceUnavailableException and throttling
// (429, THROTTLED) a TrelvaneAPIResponseException with the code "THROTTLED",
// as record queries do; a body that breaks off is asked again as a listing
// page is; every other failure of the family propagates, and a reply that
// cannot be read raises MissingKeyError or InvalidValueError.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/album.h"
#include "client/asset.h"

namespace zelnor {

class PhotoLibrary;

/// Records per changes/zone page unless the caller asks for another number.
inline constexpr int64_t CHANGES_RESULTS_LIMIT = 200;

/// A zone that changed since a database token.
struct ChangedZone {
  nlohmann::ordered_json zone_id;  // as the service gave it
  std::string zone_name;
  bool deleted = false;  // the zone itself is gone
};

/// One answer of changes/database.
struct DatabaseChanges {
  std::vector<ChangedZone> zones;  // none: nothing in the database changed
  std::string sync_token;          // the database's token after these zones
  bool more_coming = false;        // more zones follow: ask again with sync_token

  /// Whether the zone of that name is among `zones`.
  [[nodiscard]] bool lists(std::string_view zone_name) const;
};

enum class ChangedRecordType { ASSET, MASTER, ALBUM, CONTAINER_RELATION, OTHER };

/// A CPLContainerRelation: an asset's place in an album, or its end.
struct Membership {
  std::string album;  // containerId: the CPLAlbum's record name
  std::string asset;  // itemId: the CPLAsset's record name
  bool member = false;  // false: taken out (isDeleted), or the record is gone
};

/// One record of a changes/zone page or of a lookup: its state now.
struct ChangedRecord {
  std::string record_name;
  ChangedRecordType type = ChangedRecordType::OTHER;
  std::string record_type;  // as sent; "" when the record has none (a deleted record may not)
  /// The record no longer exists (purged, or not found by a lookup); only
  /// its name is known.
  bool deleted = false;
  nlohmann::ordered_json record;  // the whole record as sent, in the shape of query replies

  /// The record's fields map; an empty map when it has none.
  [[nodiscard]] const nlohmann::ordered_json& fields() const;
  /// Whether a flag field (isDeleted, isHidden, isFavorite, ...) is set; false when missing.
  [[nodiscard]] bool flag(std::string_view field) const;
  /// A text field's value (containerId, itemId, parentId, ...); nothing when missing or not text.
  [[nodiscard]] std::optional<std::string> text(std::string_view field) const;
  /// A CPLAsset's master record name (masterRef); nothing for other records.
  [[nodiscard]] std::optional<std::string> master_name() const;
  /// A CPLAlbum's album or folder; nothing for other records, a deleted
  /// record and the root folders. Throws as read_album_record().
  [[nodiscard]] std::optional<AlbumRecord> album() const;
  /// A CPLContainerRelation's membership; nothing for other records. A
  /// deleted record without its fields gives nothing too: only its name is known.
  [[nodiscard]] std::optional<Membership> membership() const;
};

/// One page of changes/zone.
struct ZoneChanges {
  nlohmann::ordered_json zone_id;
  std::vector<ChangedRecord> records;  // each record once, in its latest state
  std::string sync_token;              // the zone's token once this page is applied
  bool more_coming = false;            // ask again with sync_token
};

/// The zones of the library's database (private or shared) that changed
/// since `token`; every zone when there is none. One request.
DatabaseChanges changes_database(const PhotoLibrary& library, const std::optional<std::string>& token);

/// One page of the library's zone changes since `token`; without one, every
/// record of the zone (page by page). One request.
ZoneChanges changes_zone(const PhotoLibrary& library, const std::optional<std::string>& token,
                         int64_t results_limit = CHANGES_RESULTS_LIMIT);
/// The same for any zone of the library's database, by its zoneID as
/// changes_database() listed it.
ZoneChanges changes_zone(const PhotoLibrary& database, const nlohmann::ordered_json& zone_id,
                         const std::optional<std::string>& token, int64_t results_limit = CHANGES_RESULTS_LIMIT);

/// The records of these names in the library's zone, in the order asked;
/// one not found comes back `deleted`. One request per 200 names.
std::vector<ChangedRecord> lookup_records(const PhotoLibrary& library, const std::vector<std::string>& record_names);

/// The asset model of changed records (CPLAsset with CPLMaster), as a walk
/// makes it of a page.
struct PairedAssets {
  /// Each CPLAsset among the records that is not deleted, with its master:
  /// from the records when there, else looked up. In the records' order.
  std::vector<PhotoAsset> assets;
  /// CPLAsset records that could not be paired: no masterRef, or a master
  /// that the lookup did not find.
  std::vector<ChangedRecord> unpaired_assets;
  /// CPLMaster records (not deleted) that no CPLAsset among the records names.
  std::vector<ChangedRecord> lone_masters;
};

/// Pairs the records' CPLAsset and CPLMaster records by masterRef, looking up
/// the masters that are missing in as few requests as lookup_records() needs
/// (none when every master is among the records).
PairedAssets pair_assets(const PhotoLibrary& library, const std::vector<ChangedRecord>& records);

}  // namespace zelnor
