/*
 * Models a photo library as zones over an asset source and renders its records as JSON. A source
 * is either a fixed list or computed from an index, and it is never modified: Zone keeps only the
 * differences, as sets of toggled indexes and counters. The setters update those differences, drop
 * the cached cursors and counts, and log the touched record under a new number from the clock.
 * changes_after() reads that log, and changed_record() renders the state at the time of reading,
 * not at the time of the change.
 */
#include "standin/library.h"

#include <algorithm>
#include <cstdio>
#include <unordered_map>

#include "standin/codec.h"
#include "standin/srp.h"

namespace zelnor::standin {
namespace {

using nlohmann::json;

json field(json value, const char* type) { return json{{"value", std::move(value)}, {"type", type}}; }

// A null override removes the field. Any other value replaces the field whole, including its type,
// without merging.
void lay_over(json& fields, const json& overrides) {
  for (const auto& [key, value] : overrides.items()) {
    if (value.is_null()) {
      fields.erase(key);
    } else {
      fields[key] = value;
    }
  }
}

// Base64 of 21 bytes, the shape of the service's checksums; unique per
// rendition so that temporary download files never collide.
std::string checksum(const std::string& record_name, const Rendition& rendition) {
  // The content length is part of the digest input, so a rendition whose length changes through an
  // edit also gets a new checksum.
  std::string digest = sha256(record_name + "/" + rendition.prefix + "/" +
                              std::to_string(rendition.content.length()));
  return base64_encode(std::string(1, '\x01') + digest.substr(0, 20));
}

// Assets given one by one, kept in memory in listing order. An index is a position in the sorted
// list and stays valid for the life of the object.
class ListedAssets : public AssetSource {
 public:
  explicit ListedAssets(std::vector<AssetData> assets) : assets_(std::move(assets)) {
    // Newest first, with equal dates left in the order given. The sort has to come before the name
    // maps are filled, since they store positions.
    std::stable_sort(assets_.begin(), assets_.end(), [](const AssetData& a, const AssetData& b) {
      return a.asset_date_ms > b.asset_date_ms;
    });
    for (std::size_t i = 0; i < assets_.size(); ++i) {
      // emplace() keeps the first entry, so if a name occurs twice the lookup finds the asset that
      // comes earlier in the listing.
      by_asset_name_.emplace(assets_[i].asset_name, i);
      by_master_name_.emplace(assets_[i].master_name, i);
    }
  }
  [[nodiscard]] std::size_t size() const override { return assets_.size(); }
  [[nodiscard]] AssetFlags flags(std::size_t index) const override {
    const AssetData& a = assets_[index];
    return {a.hidden, a.deleted, a.burst, a.smart};
  }
  [[nodiscard]] bool in_album(std::size_t index, const std::string& folder) const override {
    const auto& albums = assets_[index].albums;
    return std::find(albums.begin(), albums.end(), folder) != albums.end();
  }
  [[nodiscard]] AssetData asset(std::size_t index) const override { return assets_[index]; }
  [[nodiscard]] std::optional<std::size_t> find_asset_record(const std::string& name) const override {
    auto it = by_asset_name_.find(name);
    if (it == by_asset_name_.end()) return std::nullopt;
    return it->second;
  }
  [[nodiscard]] std::optional<std::size_t> find_master_record(const std::string& name) const override {
    auto it = by_master_name_.find(name);
    if (it == by_master_name_.end()) return std::nullopt;
    return it->second;
  }

 private:
  std::vector<AssetData> assets_;
  std::unordered_map<std::string, std::size_t> by_asset_name_;
  std::unordered_map<std::string, std::size_t> by_master_name_;
};

// Each step can be reversed, so different inputs never give the same output, and neighbouring
// indexes still end up far apart.
std::uint64_t mix(std::uint64_t x) {
  x += 0x9E3779B97F4A7C15ULL;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
  return x ^ (x >> 31);
}

constexpr std::int64_t SYNTHETIC_NEWEST_MS = 1717200000000;  // 2024-06-01T00:00:00Z
constexpr const char* SYNTHETIC_ALBUM = "synthetic-every-third";

// Stores no assets: everything is worked out from index and seed, so a huge library costs no
// memory. asset() has to return the same result on every call, because Zone asks again each time
// instead of keeping a copy.
class SyntheticAssets : public AssetSource {
 public:
  SyntheticAssets(std::size_t count, std::uint64_t seed) : count_(count), seed_(seed) {}
  [[nodiscard]] std::size_t size() const override { return count_; }
  [[nodiscard]] AssetFlags flags(std::size_t index) const override {
    AssetFlags f;
    if (is_video(index)) f.smart |= SMART_VIDEO;
    if (is_live(index)) f.smart |= SMART_LIVE;
    if (index % 7 == 3) f.smart |= SMART_FAVORITE;
    return f;
  }
  [[nodiscard]] bool in_album(std::size_t index, const std::string& folder) const override {
    return folder == SYNTHETIC_ALBUM && index % 3 == 0;
  }
  [[nodiscard]] AssetData asset(std::size_t index) const override {
    AssetData a;
    char name[32];
    // Eight hex digits give a name of 11 characters: index 26 becomes "syn0000001a", and its asset
    // record "syn0000001a-a". The lookups below rely on these lengths, which hold up to index
    // 0xffffffff.
    std::snprintf(name, sizeof name, "syn%08zx", index);
    a.master_name = name;
    a.asset_name = a.master_name + "-a";
    a.change_tag = "s1";
    // Each asset is 37 minutes older than the one before, so index order is already newest first
    // and needs no sort. Index 2 lies 74 minutes before the newest.
    a.asset_date_ms = SYNTHETIC_NEWEST_MS - static_cast<std::int64_t>(index) * 37 * 60 * 1000;
    a.added_date_ms = a.asset_date_ms + 60 * 1000;
    // Has to follow the same rule as flags(): Zone::is_favorite() reads this field, while the
    // smart views read the flag bit.
    a.favorite = index % 7 == 3;
    a.smart = flags(index).smart;
    if (index % 3 == 0) a.albums.emplace_back(SYNTHETIC_ALBUM);
    std::uint64_t r = mix(seed_ ^ index);
    auto add = [&](const char* prefix, const char* type, std::uint64_t size, int w, int h) {
      Rendition rendition;
      rendition.prefix = prefix;
      rendition.file_type = type;
      // Mixing in the prefix gives the renditions of one asset different content seeds, although
      // their sizes all derive from the same r.
      rendition.content =
          Content::generated(Content::format_for_type(type), size, mix(r ^ std::hash<std::string>{}(prefix)));
      rendition.width = w;
      rendition.height = h;
      a.renditions.push_back(std::move(rendition));
    };
    // Fits the longest case: 4 characters of prefix, 20 digits of a 64-bit index, 5 of extension
    // and the terminator make 30.
    char filename[32];
    if (is_video(index)) {
      std::snprintf(filename, sizeof filename, "VID_%06zu.MOV", index);
      a.item_type = "com.apple.quicktime-movie";
      // The remainder varies the size within a fixed band, here 20000 to 39999 bytes. The smaller
      // renditions use lower bands, so they stay below the original.
      add("resOriginal", "com.apple.quicktime-movie", 20000 + r % 20000, 1920, 1080);
      add("resVidMed", "com.apple.quicktime-movie", 6000 + r % 3000, 1280, 720);
      add("resVidSmall", "com.apple.quicktime-movie", 3000 + r % 1000, 640, 360);
    } else if (is_live(index)) {
      std::snprintf(filename, sizeof filename, "IMG_%06zu.HEIC", index);
      a.item_type = "public.heic";
      add("resOriginal", "public.heic", 3000 + r % 4000, 4032, 3024);
      add("resJPEGMed", "public.jpeg", 1200 + r % 500, 2048, 1536);
      add("resJPEGThumb", "public.jpeg", 400 + r % 100, 480, 360);
      add("resOriginalVidCompl", "com.apple.quicktime-movie", 8000 + r % 4000, 1440, 1080);
      add("resVidMed", "com.apple.quicktime-movie", 3000 + r % 1000, 1440, 1080);
      add("resVidSmall", "com.apple.quicktime-movie", 1500 + r % 500, 480, 360);
    } else {
      std::snprintf(filename, sizeof filename, "IMG_%06zu.JPG", index);
      a.item_type = "public.jpeg";
      add("resOriginal", "public.jpeg", 2000 + r % 6000, 4032, 3024);
      add("resJPEGMed", "public.jpeg", 1000 + r % 500, 2048, 1536);
      add("resJPEGThumb", "public.jpeg", 400 + r % 100, 480, 360);
    }
    a.filename = filename;
    return a;
  }
  [[nodiscard]] std::optional<std::size_t> find_asset_record(const std::string& name) const override {
    std::size_t index = 0;
    char rest[8] = {};
    // Thirteen characters are "syn", eight digits and "-a". Both conversions must succeed, and the
    // index must lie inside the library, or a well-formed name past the end would be taken for an
    // asset.
    if (name.size() != 13 || std::sscanf(name.c_str(), "syn%8zx-%1s", &index, rest) != 2 ||
        rest[0] != 'a' || index >= count_) {
      return std::nullopt;
    }
    return index;
  }
  [[nodiscard]] std::optional<std::size_t> find_master_record(const std::string& name) const override {
    if (name.size() != 11) return std::nullopt;
    return find_asset_record(name + "-a");
  }

 private:
  // A video index leaves 4 when divided by 5 and a live one leaves 2, so no asset is both. asset()
  // and flags() share these tests and therefore agree.
  static bool is_video(std::size_t index) { return index % 10 == 9; }
  static bool is_live(std::size_t index) { return index % 25 == 12; }

  std::size_t count_;
  std::uint64_t seed_;
};

}  // namespace

std::uint32_t smart_bit(const std::string& value) {
  static const std::map<std::string, std::uint32_t> bits = {
      {"TIMELAPSE", SMART_TIMELAPSE}, {"VIDEO", SMART_VIDEO},         {"SLOMO", SMART_SLOMO},
      {"FAVORITE", SMART_FAVORITE},   {"PANORAMA", SMART_PANORAMA},   {"SCREENSHOT", SMART_SCREENSHOT},
      {"LIVE", SMART_LIVE}};
  auto it = bits.find(value);
  // An unknown value gives 0, and a smart view with mask 0 matches nothing, since matches()
  // requires a common bit.
  return it == bits.end() ? 0 : it->second;
}

std::unique_ptr<AssetSource> make_listed_assets(std::vector<AssetData> assets) {
  return std::make_unique<ListedAssets>(std::move(assets));
}

std::unique_ptr<AssetSource> make_synthetic_assets(std::size_t count, std::uint64_t seed) {
  return std::make_unique<SyntheticAssets>(count, seed);
}

// Names the view in the cursor and count caches. Everything that matches() reads from a view has
// to be part of the key, or two different views would share cached results.
std::string View::key() const {
  switch (kind) {
    case Kind::ALL: return "all";
    case Kind::DELETED: return "deleted";
    case Kind::SMART: return "smart:" + std::to_string(smart);
    case Kind::BURST: return "burst";
    case Kind::HIDDEN: return "hidden";
    case Kind::ALBUM: return "album:" + folder;
  }
  return "";
}

Zone::Zone(std::string zone_name, std::string zone_kind, std::unique_ptr<AssetSource> assets)
    : name(std::move(zone_name)), kind(std::move(zone_kind)), assets_(std::move(assets)) {}

AssetFlags Zone::flags(std::size_t index) const {
  AssetFlags f = assets_->flags(index);
  // Between two bools != works as exclusive or: a toggled index has the opposite of the source's
  // state. An asset deleted in the source and toggled is therefore live.
  f.deleted = f.deleted != toggled_.contains(index);
  f.hidden = f.hidden != hidden_toggled_.contains(index);
  if (favorite_toggled_.contains(index)) f.smart ^= SMART_FAVORITE;
  return f;
}

bool Zone::is_deleted(std::size_t index) const {
  return assets_->flags(index).deleted != toggled_.contains(index);
}

bool Zone::is_favorite(std::size_t index) const {
  // Starts from the asset's favorite field, whereas flags() starts from the smart bit. Both are
  // flipped by the same set, so they agree as long as the source sets them alike.
  return assets_->asset(index).favorite != favorite_toggled_.contains(index);
}

bool Zone::in_album(std::size_t index, const std::string& folder) const {
  auto it = album_toggled_.find(folder);
  // A folder without an entry has no toggles, and membership is then the source's own.
  bool toggled = it != album_toggled_.end() && it->second.contains(index);
  return assets_->in_album(index, folder) != toggled;
}

std::optional<std::size_t> Zone::find_asset(const std::string& record_name) const {
  // Either record name leads to the same index. Asset names are tried first.
  if (auto index = assets_->find_asset_record(record_name)) return index;
  return assets_->find_master_record(record_name);
}

bool Zone::matches(const View& view, std::size_t index) const {
  // An absent asset belongs to no view, not even the deleted one. Among those present, deleted
  // outranks hidden: an asset that is both appears only under DELETED.
  if (!is_present(index)) return false;
  AssetFlags f = flags(index);
  switch (view.kind) {
    case View::Kind::ALL: return !f.deleted && !f.hidden;
    case View::Kind::DELETED: return f.deleted;
    case View::Kind::SMART: return !f.deleted && !f.hidden && (f.smart & view.smart) != 0;
    case View::Kind::BURST: return !f.deleted && !f.hidden && f.burst;
    case View::Kind::HIDDEN: return !f.deleted && f.hidden;
    case View::Kind::ALBUM: return !f.deleted && !f.hidden && in_album(index, view.folder);
  }
  return false;
}

std::string Zone::change_tag(std::size_t index) const {
  std::string base = assets_->asset(index).change_tag;
  auto it = updates_.find(index);
  // Without updates the source's tag is returned as it is. A tag "s1" becomes "s1-2" after two
  // updates.
  return it == updates_.end() ? base : base + "-" + std::to_string(it->second);
}

// Finishes a change to an asset's own state. One asset entering or leaving a view shifts the rank
// of those after it, so the caches of all views are dropped, not just of the one concerned.
void Zone::changed(std::size_t index) {
  ++updates_[index];
  cursors_.clear();
  counts_.clear();
}

namespace {

// Makes `set` hold `index` exactly when the state differs from the source's.
void toggle_to(std::set<std::size_t>& set, std::size_t index, bool differs) {
  if (differs) {
    set.insert(index);
  } else {
    set.erase(index);
  }
}

}  // namespace

void Zone::set_deleted(std::size_t index, bool deleted, bool by_client) {
  // Compares with the source, not with the current state, so repeating a call leaves the set as it
  // is. For an asset live in the source, deleting inserts the index and restoring erases it. The
  // update and the log entry happen even if nothing differs.
  toggle_to(toggled_, index, assets_->flags(index).deleted != deleted);
  // Remembers deletions that didn't come from a client. A restore, or a later deletion by a
  // client, takes the index out again.
  toggle_to(deleted_by_test_, index, !by_client && deleted);
  changed(index);
  log({RecordRef::Type::ASSET, index, ""});
}

void Zone::set_hidden(std::size_t index, bool hidden) {
  toggle_to(hidden_toggled_, index, assets_->flags(index).hidden != hidden);
  changed(index);
  log({RecordRef::Type::ASSET, index, ""});
}

void Zone::set_favorite(std::size_t index, bool favorite) {
  toggle_to(favorite_toggled_, index, assets_->asset(index).favorite != favorite);
  changed(index);
  log({RecordRef::Type::ASSET, index, ""});
}

void Zone::set_in_album(std::size_t index, const std::string& folder, bool member) {
  // Indexing creates an empty set for a folder seen for the first time, which in_album() reads as
  // no toggles.
  toggle_to(album_toggled_[folder], index, assets_->in_album(index, folder) != member);
  // Album membership is no field of the asset's records: its change tag stays.
  cursors_.clear();
  counts_.clear();
  log({RecordRef::Type::RELATION, index, folder});
}

void Zone::set_present(std::size_t index, bool present) {
  toggle_to(absent_, index, !present);
  changed(index);
  // Asset, master and memberships appear or vanish together, so each needs its own log entry.
  // in_album() ignores presence, so the relations are still found after the asset has been marked
  // absent.
  log_asset_and_relations(index);
}

void Zone::edit(std::size_t index) {
  // Counted apart from updates_, because this number selects the adjusted rendition in asset(),
  // while updates_ also grows with changes that render nothing new.
  ++edits_[index];
  changed(index);
  log({RecordRef::Type::ASSET, index, ""});
}

AssetData Zone::asset(std::size_t index) const {
  AssetData a = assets_->asset(index);
  auto edits = edits_.find(index);
  if (edits == edits_.end()) return a;
  // Each edit renders a new adjusted JPEG, of its own length and bytes.
  Rendition adjusted;
  adjusted.prefix = "resJPEGFull";
  adjusted.file_type = "public.jpeg";
  // The edit number enters both length and seed: the first edit gives 3097 bytes, the second 3194.
  adjusted.content = Content::generated(
      Content::Format::JPEG, 3000 + 97 * static_cast<std::uint64_t>(edits->second),
      std::hash<std::string>{}(a.master_name + "#edit" + std::to_string(edits->second)));
  adjusted.width = 2048;
  adjusted.height = 1536;
  // Puts the rendition among the fields of the asset record, so edit() needs to log only that
  // record and the master stays as it was.
  adjusted.in_asset_record = true;
  // Field names derive from the prefix, so an adjusted JPEG from the source has to go before the
  // new one is added.
  std::erase_if(a.renditions, [](const Rendition& r) { return r.prefix == "resJPEGFull"; });
  a.renditions.push_back(std::move(adjusted));
  // An adjustment type supplied by the source is kept.
  if (!a.asset_fields.contains("adjustmentType")) {
    a.asset_fields["adjustmentType"] = field("com.apple.photo", "STRING");
  }
  return a;
}

// Call this after the album list has been altered: whether the id is still listed decides between
// an update and a purge.
void Zone::album_changed(const std::string& id) {
  bool there = false;
  for (AlbumDef& album : albums) {
    if (album.id == id) {
      ++album.updates;
      there = true;
    }
  }
  log({RecordRef::Type::ALBUM, 0, id});
  if (there) return;
  // A purged album takes its memberships with it.
  for (std::size_t index = 0; index < assets_->size(); ++index) {
    // Membership is kept with the assets and the toggles, not in the album list, so it can still
    // be looked up once the album is gone.
    if (in_album(index, id)) log({RecordRef::Type::RELATION, index, id});
  }
}

std::string Zone::album_change_tag(const AlbumDef& album) const {
  return album.updates == 0 ? "a1" : "a1-" + std::to_string(album.updates);
}

void Zone::log(const RecordRef& ref) {
  std::string record = ref.record_name(*this);
  auto known = change_numbers_.find(record);
  // A record is listed only under its latest number. If it was logged at 5 and changes again at 9,
  // entry 5 goes: a reader at 7 sees it once, and a reader at 9 not at all.
  if (known != change_numbers_.end()) by_number_.erase(known->second);
  const std::uint64_t number = ++clock_->now;
  // The name has to be copied here before the next statement moves it.
  change_numbers_[record] = number;
  by_number_.emplace(number, std::pair{std::move(record), ref});
}

void Zone::log_asset_and_relations(std::size_t index) {
  log({RecordRef::Type::ASSET, index, ""});
  log({RecordRef::Type::MASTER, index, ""});
  // Covers only albums still listed. album_changed() handles the memberships of a purged one.
  for (const AlbumDef& album : albums) {
    if (in_album(index, album.id)) log({RecordRef::Type::RELATION, index, album.id});
  }
}

void Zone::forget_changes() {
  // The clock isn't set back, so later changes still get numbers above those already given out.
  change_numbers_.clear();
  by_number_.clear();
}

std::uint64_t Zone::last_change() const { return by_number_.empty() ? 0 : by_number_.rbegin()->first; }

// `since` itself is excluded, so the last number returned can serve as the next `since`. With
// entries 3, 5 and 9, since 3 and limit 1 give 5, and then since 5 gives 9. No result means that
// nothing newer exists, unless `limit` is 0.
std::vector<std::pair<std::uint64_t, RecordRef>> Zone::changes_after(std::uint64_t since, std::size_t limit) const {
  std::vector<std::pair<std::uint64_t, RecordRef>> out;
  for (auto it = by_number_.upper_bound(since); it != by_number_.end() && out.size() < limit; ++it) {
    out.emplace_back(it->first, it->second.second);
  }
  return out;
}

// Takes a fresh number, so every number the clock gave out before lies below the floor.
void Zone::expire_history() { history_floor_ = ++clock_->now; }

std::string RecordRef::record_name(const Zone& zone) const {
  switch (type) {
    case Type::ASSET: return zone.assets().asset(index).asset_name;
    case Type::MASTER: return zone.assets().asset(index).master_name;
    case Type::ALBUM: return album;
    case Type::RELATION: return relation_name(zone.assets().asset(index).asset_name, album);
  }
  return "";
}

std::vector<std::size_t> Zone::deleted_by_stand_in() const {
  std::vector<std::size_t> out;
  for (std::size_t index : toggled_) {
    // toggled_ also holds assets that the source had deleted and that were restored since.
    // is_deleted() leaves those out.
    if (is_deleted(index) && !deleted_by_test_.contains(index)) out.push_back(index);
  }
  return out;
}

// Ranks count matching assets from 0. The cursor remembers one known pair of rank and index per
// view: from a cursor at rank 100, rank 150 costs 50 matches, while rank 50 starts again at the
// front. Past the last match the result is empty and the old cursor stays.
std::optional<std::size_t> Zone::index_at_rank(const View& view, std::size_t rank) {
  const std::size_t n = assets_->size();
  std::size_t r = 0;
  std::size_t i = 0;
  auto it = cursors_.find(view.key());
  if (it != cursors_.end() && it->second.rank <= rank) {
    r = it->second.rank;
    i = it->second.index;
  } else {
    while (i < n && !matches(view, i)) ++i;
    if (i == n) return std::nullopt;
  }
  // On every round i is the index of the match with rank r.
  while (r < rank) {
    ++i;
    while (i < n && !matches(view, i)) ++i;
    if (i == n) return std::nullopt;
    ++r;
  }
  cursors_[view.key()] = {r, i};
  return i;
}

std::vector<std::size_t> Zone::page(const View& view, std::size_t start, std::size_t limit,
                                    bool descending) {
  std::vector<std::size_t> out;
  if (limit == 0) return out;
  if (descending) {
    // The page ends at rank `start` and runs downwards: start 9 with limit 4 fetches ranks 6 to 9
    // and reverses them. The comparison comes before the subtraction because the values are
    // unsigned: start 1 with limit 4 gives low 0 and two assets.
    std::size_t low = start + 1 >= limit ? start + 1 - limit : 0;
    out = page(view, low, start - low + 1, false);
    std::reverse(out.begin(), out.end());
    return out;
  }
  auto first = index_at_rank(view, start);
  if (!first) return out;
  const std::size_t n = assets_->size();
  std::size_t i = *first;
  out.push_back(i);
  while (out.size() < limit) {
    ++i;
    while (i < n && !matches(view, i)) ++i;
    if (i == n) break;
    out.push_back(i);
  }
  // Leaves the cursor on the last asset of the page. After ranks 0 to 99 the next page asks for
  // rank 100, one match further on, so listing a whole view stays a single pass.
  cursors_[view.key()] = {start + out.size() - 1, out.back()};
  return out;
}

std::size_t Zone::count(const View& view) {
  // The first count of a view scans the whole source. Later ones reuse the result until a change
  // clears it.
  auto it = counts_.find(view.key());
  if (it != counts_.end()) return it->second;
  std::size_t total = 0;
  for (std::size_t i = 0; i < assets_->size(); ++i) {
    if (matches(view, i)) ++total;
  }
  counts_[view.key()] = total;
  return total;
}

json Zone::zone_id() const {
  return json{{"zoneName", name}, {"ownerRecordName", owner}, {"zoneType", "REGULAR_CUSTOM_ZONE"}};
}

std::string download_path(std::size_t zone_number, std::size_t index, const std::string& prefix) {
  // request_kind() recognises downloads by this leading "/content/", so the two have to stay in
  // step. Zone 0, index 12 and "resOriginal" give "/content/0/12/resOriginal".
  return "/content/" + std::to_string(zone_number) + "/" + std::to_string(index) + "/" + prefix;
}

std::pair<json, json> asset_records(const Zone& zone, std::size_t index,
                                    const RecordContext& context) {
  // Read through the zone rather than the source, so that edits are included.
  AssetData a = zone.asset(index);
  json zone_id = zone.zone_id();
  bool deleted = zone.is_deleted(index);

  json master_fields = json::object();
  json asset_fields = json::object();
  if (a.item_type) master_fields["itemType"] = field(*a.item_type, "STRING");
  if (a.filename) {
    // The value's form has to suit its declared type: plain text for STRING, Base64 for any other
    // encoding.
    master_fields["filenameEnc"] =
        field(a.filename_encoding == "STRING" ? *a.filename : base64_encode(*a.filename),
              a.filename_encoding.c_str());
  }
  master_fields["dataClassType"] = field(1, "INT64");
  master_fields["originalOrientation"] = field(1, "INT64");
  for (const Rendition& r : a.renditions) {
    json& target = r.in_asset_record ? asset_fields : master_fields;
    // One checksum serves as file checksum, reference checksum and fingerprint, and the wrapping
    // key derives from it too. All four therefore stay the same from one listing to the next while
    // the content does.
    std::string sum = checksum(a.master_name, r);
    target[r.prefix + "Res"] = field(json{{"size", r.content.length()},
                                          {"downloadURL", context.origin + download_path(
                                                              context.zone_number, index, r.prefix)},
                                          {"fileChecksum", sum},
                                          {"referenceChecksum", sum},
                                          {"wrappingKey", base64_encode(sha256(sum).substr(0, 16))}},
                                     "ASSETID");
    target[r.prefix + "FileType"] = field(r.file_type, "STRING");
    target[r.prefix + "Width"] = field(r.width, "INT64");
    target[r.prefix + "Height"] = field(r.height, "INT64");
    target[r.prefix + "Fingerprint"] = field(sum, "STRING");
  }

  asset_fields["assetDate"] = field(a.asset_date_ms, "TIMESTAMP");
  asset_fields["addedDate"] = field(a.added_date_ms, "TIMESTAMP");
  asset_fields["masterRef"] = field(
      json{{"recordName", a.master_name}, {"action", "DELETE_SELF"}, {"zoneID", zone_id}}, "REFERENCE");
  asset_fields["isFavorite"] = field(zone.is_favorite(index) ? 1 : 0, "INT64");
  asset_fields["isHidden"] = field(zone.flags(index).hidden ? 1 : 0, "INT64");
  // A deleted asset still has both records and is marked only by this field. The record's own
  // "deleted" stays false, and changed_record() sets it just for what is absent.
  asset_fields["isDeleted"] = field(deleted ? 1 : 0, "INT64");
  asset_fields["isExpunged"] = field(0, "INT64");
  asset_fields["orientation"] = field(1, "INT64");
  asset_fields["timeZoneOffset"] = field(0, "INT64");
  // Overrides come last, so they win over every computed field, including the state fields above.
  lay_over(master_fields, a.master_fields);
  lay_over(asset_fields, a.asset_fields);

  auto stamp = [&](std::int64_t ms) {
    return json{{"timestamp", ms}, {"userRecordName", zone.owner}, {"deviceID", "standin"}};
  };
  // Keeps the source's change tag, since updates are counted for the asset record alone.
  json master = {{"recordName", a.master_name},
                 {"recordType", "CPLMaster"},
                 {"fields", std::move(master_fields)},
                 {"pluginFields", json::object()},
                 {"recordChangeTag", a.change_tag},
                 {"created", stamp(a.added_date_ms)},
                 {"modified", stamp(a.added_date_ms)},
                 {"deleted", false},
                 {"zoneID", zone_id}};
  json asset = {{"recordName", a.asset_name},
                {"recordType", "CPLAsset"},
                {"fields", std::move(asset_fields)},
                {"pluginFields", json::object()},
                {"recordChangeTag", zone.change_tag(index)},
                {"created", stamp(a.added_date_ms)},
                {"modified", stamp(a.added_date_ms)},
                {"deleted", false},
                {"zoneID", zone_id}};
  return {std::move(master), std::move(asset)};
}

json album_record(const Zone& zone, const AlbumDef& album, int position) {
  // An id starting with '-' marks a root folder, which is always of folder type and has no parent.
  // The id must not be empty, because front() needs a character.
  const bool root = album.id.front() == '-';
  json fields = {{"albumType", field(root || album.folder ? 3 : 0, "INT64")},
                 {"position", field(position, "INT64")},
                 {"sortAscending", field(1, "INT64")},
                 {"sortType", field(0, "INT64")},
                 {"isDeleted", field(album.deleted ? 1 : 0, "INT64")}};
  if (!album.name.empty()) fields["albumNameEnc"] = field(base64_encode(album.name), "ENCRYPTED_BYTES");
  if (!root) fields["parentId"] = field(album.parent, "STRING");
  return {{"recordName", album.id},          {"recordType", "CPLAlbum"},
          {"fields", fields},                {"pluginFields", json::object()},
          {"recordChangeTag", zone.album_change_tag(album)}, {"deleted", false},
          {"zoneID", zone.zone_id()}};
}

std::string relation_name(const std::string& asset_name, const std::string& folder) {
  // log() files a membership under this name and relation_record() sends it, so both have to build
  // it here.
  return asset_name + "-IN-" + folder;
}

json relation_record(const Zone& zone, std::size_t index, const std::string& folder, std::int64_t position) {
  const std::string asset_name = zone.assets().asset(index).asset_name;
  const bool album_there = std::any_of(zone.albums.begin(), zone.albums.end(),
                                       [&](const AlbumDef& album) { return album.id == folder; });
  // A membership that has ended is still sent as a full record, with isDeleted set to 1. That
  // happens when the asset left the album, the asset is absent or the album was purged.
  const bool member = album_there && zone.is_present(index) && zone.in_album(index, folder);
  return {{"recordName", relation_name(asset_name, folder)},
          {"recordType", "CPLContainerRelation"},
          {"fields",
           {{"itemId", field(asset_name, "STRING")},
            {"containerId", field(folder, "STRING")},
            {"position", field(position, "INT64")},
            {"isKeyAsset", field(0, "INT64")},
            {"isDeleted", field(member ? 0 : 1, "INT64")}}},
          {"zoneID", zone.zone_id()}};
}

json changed_record(const Zone& zone, const RecordRef& ref, const RecordContext& context) {
  // What no longer exists is reported by name alone. The name can still be found, since the source
  // keeps absent assets and the reference carries the album id.
  auto gone = [&] { return json{{"recordName", ref.record_name(zone)}, {"deleted", true}}; };
  switch (ref.type) {
    case RecordRef::Type::ASSET:
    case RecordRef::Type::MASTER: {
      if (!zone.is_present(ref.index)) return gone();
      auto [master, asset] = asset_records(zone, ref.index, context);
      return ref.type == RecordRef::Type::ASSET ? asset : master;
    }
    case RecordRef::Type::ALBUM: {
      // Counts along the album list, leaving positions 0 and 1 free if the zone has root folders.
      // The third album then gets position 4, otherwise 2.
      int position = zone.root_folders ? 2 : 0;
      for (const AlbumDef& album : zone.albums) {
        if (album.id == ref.album) return album_record(zone, album, position);
        ++position;
      }
      return gone();
    }
    case RecordRef::Type::RELATION:
      return relation_record(zone, ref.index, ref.album, static_cast<std::int64_t>(ref.index));
  }
  return gone();
}

}  // namespace zelnor::standin
