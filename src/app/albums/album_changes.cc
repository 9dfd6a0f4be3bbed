/*
 * Turns the library's changes into the set of albums to mirror again, each with one reason, and
 * into the rows the album store needs afterwards. select_albums() gathers both from the changes
 * and the store; add_moved_places() then compares two layouts and reads the smart flag set in the
 * first step, so it has to come second. Both write into one AlbumSelection, which selection_line()
 * puts into words. Once `whole` is set the gathering stops, so the other fields may be only partly
 * filled.
 */
#include "app/albums/album_changes.h"

#include <set>
#include <unordered_map>

#include <fmt/format.h>

namespace zelnor {
namespace {

void mark(AlbumSelection& selection, const std::string& album, const std::string& why) {
  selection.albums.emplace(album, why);  // the first reason found is the one said
}

// A photo gone for good: every album that held it, and the smart albums.
void purge(AlbumStore& store, AlbumSelection& selection, const std::string& name) {
  // The name may be an asset's or a master's, so it is passed as both.
  for (const std::string& album : store.albums_holding(name, name)) mark(selection, album, "a photo was purged");
  selection.smart = true;
  selection.update.purged.push_back(name);
}

}  // namespace

AlbumSelection select_albums(AlbumStore& store, const AlbumChanges& changes) {
  AlbumSelection selection;
  if (changes.doubt) {
    selection.whole = *changes.doubt;
    return selection;
  }
  if (!store.complete()) {
    selection.whole = "no complete list of the albums is kept yet";
    return selection;
  }
  std::set<std::string> stored_albums;
  for (const AlbumRecord& record : store.records()) stored_albums.insert(record.record_name);

  // Where a changed album goes depends on the library's order of albums,
  // which only the album list says.
  for (const std::string& album : changes.albums) {
    selection.album_list = true;
    mark(selection, album, "its record changed");
  }
  for (const std::string& name : changes.purged_assets) purge(store, selection, name);
  // A bare name is tried as an album, then as a relation, then as a photo. One name that fits none
  // of them ends the selection, because the albums it touched cannot be found.
  for (const std::string& name : changes.gone) {
    if (stored_albums.contains(name)) {
      selection.album_list = true;
      mark(selection, name, "its record is gone");
    } else if (const std::optional<StoredRelation> relation = store.relation(name)) {
      // The change carries only the record's name; the stored relation supplies the album and the
      // photo.
      mark(selection, relation->album, "a photo left it");
      selection.update.left.emplace_back(relation->album, relation->asset);
    } else if (store.knows_asset(name)) {
      purge(store, selection, name);
    } else {
      selection.whole = fmt::format("the record {} is gone, and what it was cannot be told", name);
      return selection;
    }
  }

  std::unordered_map<std::string, std::string> master_of;
  for (const ChangedAlbumAsset& asset : changes.assets) master_of.emplace(asset.asset, asset.master);
  for (const ChangedAlbumMembership& change : changes.memberships) {
    mark(selection, change.album, change.member ? "a photo joined it" : "a photo left it");
    if (change.member) {
      auto it = master_of.find(change.asset);
      // A photo that joined without being among the changed assets has no entry in the map, and
      // its master is passed on empty.
      selection.update.joined.emplace_back(change.album,
                                           StoredAsset{change.asset, it != master_of.end() ? it->second : ""});
    } else {
      selection.update.left.emplace_back(change.album, change.asset);
    }
    // Kept for joins and departures alike, but only under a record name, the key by which a record
    // gone without its type is looked up above.
    if (!change.record_name.empty()) {
      selection.update.relations.push_back({change.record_name, change.album, change.asset});
    }
  }

  const std::vector<std::string> partial = store.partial_albums();
  for (const ChangedAlbumAsset& asset : changes.assets) {
    selection.smart = true;
    // A photo shown now may be one the first listing of such an album could not show.
    if (asset.listed) {
      for (const std::string& album : partial) mark(selection, album, "a photo shown may be in it");
    }
    // Hidden or in Recently Deleted when the albums were listed, shown again
    // now: no listing said which albums it is in.
    if (asset.listed && store.unsure(asset.asset, asset.master)) {
      selection.whole = fmt::format("the photo {} is shown again, and its albums were not listed", asset.asset);
      return selection;
    }
    // Done for photos no longer listed too, so the albums of one just hidden are mirrored again.
    for (const std::string& album : store.albums_holding(asset.asset, asset.master)) {
      mark(selection, album, "a photo in it changed");
    }
    selection.update.seen.push_back({asset.asset, asset.master});
  }
  return selection;
}

// Places are matched by id, so an album whose path goes from "Trips" to "Travel/Trips" counts as
// moved, not as new. An album already selected keeps its earlier reason, because mark() does not
// replace one.
void add_moved_places(const std::vector<AlbumPlace>& before, const std::vector<AlbumPlace>& now,
                      AlbumSelection& selection) {
  std::unordered_map<std::string, const AlbumPlace*> earlier;
  for (const AlbumPlace& place : before) earlier.emplace(place.id, &place);
  std::set<std::string> current;
  for (const AlbumPlace& place : now) {
    current.insert(place.id);
    auto it = earlier.find(place.id);
    if (it == earlier.end()) {
      mark(selection, place.id, "it is new");
      // Smart albums are left out of the partial list: a changed photo selects them anyway through
      // selection.smart.
      if (!place.id.starts_with(SMART_ALBUM_PREFIX)) selection.update.partial.push_back(place.id);
    } else if (it->second->path != place.path) {
      mark(selection, place.id, "its folder moved");
    } else if (selection.smart && place.id.starts_with(SMART_ALBUM_PREFIX)) {
      mark(selection, place.id, "a photo changed");
    }
  }
  for (const AlbumPlace& place : before) {
    if (!current.contains(place.id)) selection.update.albums_gone.push_back(place.id);
  }
}

// Goes through the places, not the selection, so a selected album without a place is neither named
// nor counted. With two of twelve places selected the line ends "mirroring 2 of 12 albums again:
// Trips (its record changed), Pets (a photo left it)".
std::string selection_line(const AlbumSelection& selection, const std::vector<AlbumPlace>& places) {
  std::string named;
  long long count = 0;
  for (const AlbumPlace& place : places) {
    auto it = selection.albums.find(place.id);
    if (it == selection.albums.end()) continue;
    ++count;
    if (!named.empty()) named += ", ";
    named += fmt::format("{} ({})", place.path, it->second);
  }
  if (count == 0) return fmt::format("Album folders: none of {} albums changed", places.size());
  return fmt::format("Album folders: mirroring {} of {} albums again: {}", count, places.size(), named);
}

}  // namespace zelnor
