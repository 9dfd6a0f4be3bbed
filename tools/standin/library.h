#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "standin/content.h"

namespace zelnor::standin {

/// Smart-album membership bits, one per smart album of the photos service.
enum SmartBit : std::uint32_t {
  SMART_TIMELAPSE = 1,
  SMART_VIDEO = 2,
  SMART_SLOMO = 4,
  SMART_FAVORITE = 8,
  SMART_PANORAMA = 16,
  SMART_SCREENSHOT = 32,
  SMART_LIVE = 64,
};
/// The bit of a smart-album filter value ("VIDEO", ...), or 0.
std::uint32_t smart_bit(const std::string& value);

/// One downloadable rendition of an asset.
struct Rendition {
  std::string prefix;     // field-name prefix, "resOriginal", "resJPEGMed", ...
  std::string file_type;  // uniform type identifier
  Content content = Content::literal("");
  int width = 0;
  int height = 0;
  bool in_asset_record = false;  // otherwise it sits in the master record
};

/// Everything the stand-in knows about one asset; records are built from it.
struct AssetData {
  std::string master_name;
  std::string asset_name;
  std::string change_tag;
  std::optional<std::string> filename;          // absent: no filenameEnc field
  std::string filename_encoding = "ENCRYPTED_BYTES";
  std::optional<std::string> item_type;         // absent: no itemType field
  std::int64_t asset_date_ms = 0;
  std::int64_t added_date_ms = 0;
  bool favorite = false;
  bool hidden = false;
  bool deleted = false;  // in Recently Deleted when the stand-in starts
  bool burst = false;
  std::uint32_t smart = 0;
  std::vector<std::string> albums;  // folder record names
  std::vector<Rendition> renditions;
  nlohmann::json master_fields = nlohmann::json::object();  // laid over the built fields
  nlohmann::json asset_fields = nlohmann::json::object();
};

/// The cheap facts that decide which index an asset belongs to.
struct AssetFlags {
  bool hidden = false;
  bool deleted = false;
  bool burst = false;
  std::uint32_t smart = 0;
};

/// The assets of one zone in rank order (most recent first). Implementations
/// are immutable after construction and safe to read from several threads.
class AssetSource {
 public:
  virtual ~AssetSource() = default;
  [[nodiscard]] virtual std::size_t size() const = 0;
  [[nodiscard]] virtual AssetFlags flags(std::size_t index) const = 0;
  [[nodiscard]] virtual bool in_album(std::size_t index, const std::string& folder) const = 0;
  [[nodiscard]] virtual AssetData asset(std::size_t index) const = 0;
  /// The index of the asset whose CPLAsset record has this name.
  [[nodiscard]] virtual std::optional<std::size_t> find_asset_record(const std::string& name) const = 0;
  /// The index of the asset whose CPLMaster record has this name.
  [[nodiscard]] virtual std::optional<std::size_t> find_master_record(const std::string& name) const = 0;
};

/// Assets listed in a scenario; sorted by asset date, newest first.
std::unique_ptr<AssetSource> make_listed_assets(std::vector<AssetData> assets);
/// `count` assets computed from their index on demand: mostly JPEG photos,
/// every 10th a video, every 25th a live photo, every 7th a favourite.
std::unique_ptr<AssetSource> make_synthetic_assets(std::size_t count, std::uint64_t seed);

/// The record name of the folder that holds top-level albums.
inline constexpr const char* ROOT_FOLDER = "----Root-Folder----";

/// A user album or folder of albums (a CPLAlbum record).
struct AlbumDef {
  std::string id;
  std::string name;
  bool deleted = false;
  bool folder = false;                // albumType 3: holds albums, not assets
  std::string parent = ROOT_FOLDER;   // parentId: the folder that holds it
  int updates = 0;                    // changes since the start; part of the change tag
};

class Zone;

/// One record of a zone as its change log names it. The log keeps names, not
/// states: a change is read back in the record's state at the time of reading.
struct RecordRef {
  enum class Type { ASSET, MASTER, ALBUM, RELATION };
  Type type = Type::ASSET;
  std::size_t index = 0;  // ASSET, MASTER, RELATION: the asset
  std::string album;      // ALBUM, RELATION: the album's record name
  /// The record's recordName.
  [[nodiscard]] std::string record_name(const Zone& zone) const;
};

/// Numbers the changes of every zone of a stand-in, so that one database
/// token orders the changes of all the database's zones.
struct ChangeClock {
  std::uint64_t now = 0;
};

/// Which index of the photos service a query walks or counts.
struct View {
  enum class Kind { ALL, DELETED, SMART, BURST, HIDDEN, ALBUM };
  Kind kind = Kind::ALL;
  std::uint32_t smart = 0;
  std::string folder;
  [[nodiscard]] std::string key() const;
};

/// One record zone (a library). Holds the mutable state of the stand-in's
/// deletions; callers serialise access (the server holds one lock).
class Zone {
 public:
  Zone(std::string name, std::string kind, std::unique_ptr<AssetSource> assets);

  std::string name;
  std::string kind;  // "private" or "shared"
  bool zone_deleted = false;
  std::string indexing_state = "FINISHED";
  bool root_folders = true;
  std::vector<AlbumDef> albums;
  std::string owner = "_standin_owner";

  [[nodiscard]] const AssetSource& assets() const { return *assets_; }
  /// The asset's flags with the changes made since the start.
  [[nodiscard]] AssetFlags flags(std::size_t index) const;
  [[nodiscard]] bool is_deleted(std::size_t index) const;
  [[nodiscard]] bool is_favorite(std::size_t index) const;
  [[nodiscard]] bool in_album(std::size_t index, const std::string& folder) const;
  /// The index of the asset whose CPLAsset or CPLMaster record has this name.
  [[nodiscard]] std::optional<std::size_t> find_asset(const std::string& name) const;
  [[nodiscard]] bool matches(const View& view, std::size_t index) const;
  /// The change tag of the asset record, which changes with every update.
  [[nodiscard]] std::string change_tag(std::size_t index) const;
  /// Marks the asset deleted (or restored); invalidates cursors and counts.
  /// A change made by a test (`by_client` false) is not reported as the client's.
  void set_deleted(std::size_t index, bool deleted, bool by_client = true);
  void set_hidden(std::size_t index, bool hidden);
  void set_favorite(std::size_t index, bool favorite);
  /// Adds the asset to an album or takes it out.
  void set_in_album(std::size_t index, const std::string& folder, bool member);
  /// Whether the asset has records at all: false before it arrives and after
  /// it is purged. An absent asset is in no index and no album.
  [[nodiscard]] bool is_present(std::size_t index) const { return !absent_.contains(index); }
  /// Brings an absent asset in (an upload from a phone) or purges it (its
  /// records deleted for good, as when it leaves Recently Deleted).
  void set_present(std::size_t index, bool present);
  /// A new edit: the asset record's adjusted rendition (resJPEGFull) changes.
  void edit(std::size_t index);
  /// The asset with the changes made since the start (edits).
  [[nodiscard]] AssetData asset(std::size_t index) const;
  /// Logs a change of an album record (name, parent, deletion, purge).
  void album_changed(const std::string& id);
  /// The album's change tag, which changes with every update.
  [[nodiscard]] std::string album_change_tag(const AlbumDef& album) const;

  /// The change log. Every change is numbered by the shared clock; a record
  /// changed again moves to its newest number, so it is read once, last.
  void set_clock(std::shared_ptr<ChangeClock> clock) { clock_ = std::move(clock); }
  [[nodiscard]] std::uint64_t clock_now() const { return clock_->now; }
  /// Forgets every change logged so far (the scenario's own set-up).
  void forget_changes();
  /// The number of the zone's latest change; 0 when none is logged.
  [[nodiscard]] std::uint64_t last_change() const;
  /// Up to `limit` records changed after `since`, oldest change first, with
  /// the number of each record's latest change.
  [[nodiscard]] std::vector<std::pair<std::uint64_t, RecordRef>> changes_after(std::uint64_t since,
                                                                               std::size_t limit) const;
  /// Tokens from before this number are refused as too old.
  [[nodiscard]] std::uint64_t history_floor() const { return history_floor_; }
  /// Drops the history: every token handed out so far becomes too old.
  void expire_history();
  /// The number of records in the change log.
  [[nodiscard]] std::size_t logged_changes() const { return by_number_.size(); }
  /// The assets that the client deleted and that are still deleted.
  [[nodiscard]] std::vector<std::size_t> deleted_by_stand_in() const;

  /// Indexes of the assets at ranks [start, start+limit) of the view,
  /// ascending; descending walks ranks start, start-1, ... down to 0.
  std::vector<std::size_t> page(const View& view, std::size_t start, std::size_t limit,
                                bool descending);
  std::size_t count(const View& view);
  [[nodiscard]] nlohmann::json zone_id() const;

 private:
  struct Cursor {
    std::size_t rank = 0;
    std::size_t index = 0;
  };
  std::optional<std::size_t> index_at_rank(const View& view, std::size_t rank);

  void changed(std::size_t index);
  void log(const RecordRef& ref);
  // The asset's two records and its memberships.
  void log_asset_and_relations(std::size_t index);

  std::unique_ptr<AssetSource> assets_;
  std::set<std::size_t> toggled_;  // deletion state differs from the source's
  std::set<std::size_t> deleted_by_test_;
  std::set<std::size_t> hidden_toggled_;
  std::set<std::size_t> favorite_toggled_;
  std::map<std::string, std::set<std::size_t>> album_toggled_;  // membership differs from the source's
  std::map<std::size_t, int> updates_;
  std::map<std::string, Cursor> cursors_;
  std::map<std::string, std::size_t> counts_;
  std::set<std::size_t> absent_;
  std::map<std::size_t, int> edits_;
  std::shared_ptr<ChangeClock> clock_ = std::make_shared<ChangeClock>();
  std::map<std::string, std::uint64_t> change_numbers_;               // by record name
  std::map<std::uint64_t, std::pair<std::string, RecordRef>> by_number_;  // latest change of each record
  std::uint64_t history_floor_ = 0;
};

/// Where records point to: the origin for download URLs and the zone's number
/// in the stand-in's zone table.
struct RecordContext {
  std::string origin;
  std::size_t zone_number = 0;
};

/// The CPLMaster and CPLAsset records of the asset at `index`.
std::pair<nlohmann::json, nlohmann::json> asset_records(const Zone& zone, std::size_t index,
                                                        const RecordContext& context);
/// The CPLAlbum record of an album (or a root folder) at `position` in the album list.
nlohmann::json album_record(const Zone& zone, const AlbumDef& album, int position);
/// The CPLContainerRelation record of the asset in the album; `isDeleted` 1
/// when the asset is not (or no longer) a member.
nlohmann::json relation_record(const Zone& zone, std::size_t index, const std::string& folder,
                               std::int64_t position);
/// The record name of that relation.
std::string relation_name(const std::string& asset_name, const std::string& folder);
/// The record a change names, in its state now: the record itself, or
/// {"recordName": ..., "deleted": true} once it no longer exists.
nlohmann::json changed_record(const Zone& zone, const RecordRef& ref, const RecordContext& context);
/// The download path (after the origin) of one rendition.
std::string download_path(std::size_t zone_number, std::size_t index, const std::string& prefix);

}  // namespace zelnor::standin
