#pragma once

// What the album pass last learnt of a library's albums, kept so that a pass
// reading the library's changes can tell which album folders they touch
// without listing every album again: the album records in the library's
// order, the members each album's listing showed, the assets whose albums
// no listing could show (hidden or in Recently Deleted when the albums were
// listed), and the assets and membership records seen in changes since.
// Written whole by a pass that listed every album; until that pass ends the
// library's store is incomplete and answers nothing.

#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "client/album.h"

namespace zelnor {

class DownloadRecord;

/// An asset by both its record names.
struct StoredAsset {
  std::string asset;   // the CPLAsset's record name
  std::string master;  // the CPLMaster's; "" when not known
};

/// A CPLContainerRelation record seen in the changes: its name says which
/// membership a later deleted record without fields ends.
struct StoredRelation {
  std::string record_name;
  std::string album;
  std::string asset;
};

/// One delta's changes to the store, applied in one transaction.
struct AlbumStoreUpdate {
  bool replace_records = false;
  std::vector<AlbumRecord> records;                           // the album list now, when replaced
  std::vector<std::pair<std::string, StoredAsset>> joined;    // album, member
  std::vector<std::pair<std::string, std::string>> left;      // album, asset record name
  std::vector<std::string> albums_gone;                       // every member row of these goes
  std::vector<StoredRelation> relations;
  std::vector<StoredAsset> seen;   // changed assets: their albums are known from here on
  std::vector<std::string> purged;  // record names of assets that are gone
  std::vector<std::string> partial;  // albums first listed now: their hidden members are unknown
};

/// One library's store in the account's download record. Every call throws
/// RecordError when the record fails; a caller then lists every album.
class AlbumStore {
 public:
  AlbumStore(DownloadRecord& record, std::string zone);

  /// A pass that listed every album wrote it, and nothing since undid that.
  [[nodiscard]] bool complete();
  /// The album records, in the library's order.
  [[nodiscard]] std::vector<AlbumRecord> records();
  /// The albums whose listing or changes showed the asset (by either name).
  [[nodiscard]] std::set<std::string> albums_holding(std::string_view asset, std::string_view master);
  /// The asset's albums could not be listed: it was hidden or in Recently Deleted then.
  [[nodiscard]] bool unsure(std::string_view asset, std::string_view master);
  /// The name is an asset or master this store, an album entry or a file of the record knows.
  [[nodiscard]] bool knows_asset(std::string_view name);
  /// Albums first listed after the whole pass: members hidden then may be
  /// in them unknown, until a pass lists every album again.
  [[nodiscard]] std::vector<std::string> partial_albums();
  /// The membership a record of that name was, if a change showed it.
  [[nodiscard]] std::optional<StoredRelation> relation(std::string_view record_name);

  /// A pass listing every album begins: the library's store is emptied and incomplete.
  void begin_whole();
  /// One album's members as its listing showed them.
  void add_members(const std::string& album, const std::vector<StoredAsset>& members);
  /// Assets whose albums no listing shows now.
  void add_unsure(const std::vector<StoredAsset>& assets);
  /// Every album was listed: the records, and the store complete.
  void end_whole(const std::vector<AlbumRecord>& records);
  /// A delta's changes.
  void apply(const AlbumStoreUpdate& update);
  /// The next album pass lists every album.
  void forget();

 private:
  DownloadRecord& record_;
  std::string zone_;
};

}  // namespace zelnor
