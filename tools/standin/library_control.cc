// Changes a test makes to a library between runs of the client: albums and
// folders (members, names, parents, deletion), assets (deletion, hiding,
// favourites, edits, arrivals, purges) and the change history. They live in
// memory only, and each one enters the zone's change log.
#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <stdexcept>

#include "standin/service_state.h"

namespace zelnor::standin {
namespace {

using nlohmann::json;

// Turns JSON change requests into updates of a zone and entries in its change log. apply_all
// splits the body into changes, finds the zone each one names and hands both to change_album,
// change_asset or change_zone_history; the public change functions differ only in which of these
// they pass. A change that cannot be made ends in refuse, as std::invalid_argument. Nothing here
// takes a lock: Zone expects its callers to serialise access.
[[noreturn]] void refuse(const std::string& what) { throw std::invalid_argument(what); }

// The zone a change names: the account by Apple ID (default the first), the
// zone by name (default PrimarySync), private before shared.
Zone& zone_of(ServiceState& state, const json& change) {
  const std::string apple_id = change.value("apple_id", "");
  const std::string zone_name = change.value("zone", "PrimarySync");
  for (const Account& account : state.scenario.accounts) {
    if (!apple_id.empty() && account.apple_id != apple_id) continue;
    Zone* found = nullptr;
    for (std::size_t number : account.zones) {
      Zone& zone = *state.scenario.zones[number];
      // The first zone with the name is kept, and only a private one can displace it, when the one
      // held is not private.
      if (zone.name == zone_name && (!found || (found->kind != "private" && zone.kind == "private"))) found = &zone;
    }
    if (found) return *found;
    // With no Apple ID the first account passes the filter above, and the search stops there
    // instead of trying the others.
    if (apple_id.empty()) break;
  }
  refuse("no library '" + zone_name + "'" + (apple_id.empty() ? "" : " for " + apple_id));
}

std::vector<json> changes_of(const json& body) {
  if (body.is_array()) return {body.begin(), body.end()};
  if (body.is_object()) return {body};
  refuse("a change is an object, or a list of them");
}

std::vector<std::size_t> assets_named(const Zone& zone, const json& change) {
  std::vector<std::size_t> out;
  for (const auto& name : change.value("assets", json::array())) {
    auto index = name.is_string() ? zone.find_asset(name.get<std::string>()) : std::nullopt;
    // All names are resolved before the caller touches an asset, so one unknown name refuses the
    // whole list.
    if (!index) refuse("no asset " + name.dump());
    out.push_back(*index);
  }
  return out;
}

// The reference points into zone.albums and holds only until an album is added or erased.
AlbumDef& album_named(Zone& zone, const std::string& id) {
  auto it = std::find_if(zone.albums.begin(), zone.albums.end(), [&](const AlbumDef& a) { return a.id == id; });
  if (it == zone.albums.end()) refuse("no album '" + id + "'");
  return *it;
}

// The album and every album and folder below it, when it is a folder.
std::set<std::string> with_contents(const Zone& zone, const std::string& id) {
  std::set<std::string> out{id};
  // Albums may be listed before their parents, so passes repeat until one adds nothing. With C (in
  // B) listed before B (in A) and id A, pass one adds B, pass two C, and pass three ends the loop.
  // Folders that hold each other cannot keep it running, because an id counts as growth only once.
  for (bool grew = true; grew;) {
    grew = false;
    for (const AlbumDef& album : zone.albums) {
      if (out.contains(album.parent) && out.insert(album.id).second) grew = true;
    }
  }
  return out;
}

void change_album(Zone& zone, const json& change) {
  const std::string op = change.value("op", "");
  const std::string id = change.value("id", "");
  // Root folder names start with '-', so this keeps them from being created, moved or purged here.
  // Emptiness is tested first because front() needs a character.
  if (id.empty() || id.front() == '-') refuse("a change names an album by its 'id'");
  if (op == "create") {
    if (std::any_of(zone.albums.begin(), zone.albums.end(), [&](const AlbumDef& a) { return a.id == id; })) {
      refuse("album '" + id + "' exists");
    }
    AlbumDef album;
    album.id = id;
    album.name = change.value("name", "");
    album.folder = change.value("folder", false);
    // Read as JSON first, so that a missing parent and an explicit null both mean the top level.
    const json parent = change.value("parent", json());
    album.parent = parent.is_null() ? ROOT_FOLDER : parent.get<std::string>();
    zone.albums.push_back(album);
    zone.album_changed(id);
    for (std::size_t index : assets_named(zone, change)) zone.set_in_album(index, id, true);
  } else if (op == "add" || op == "remove") {
    album_named(zone, id);
    for (std::size_t index : assets_named(zone, change)) zone.set_in_album(index, id, op == "add");
  } else if (op == "rename") {
    album_named(zone, id).name = change.at("name").get<std::string>();
    zone.album_changed(id);
  } else if (op == "move") {
    const json parent = change.value("parent", json());
    album_named(zone, id).parent = parent.is_null() ? ROOT_FOLDER : parent.get<std::string>();
    zone.album_changed(id);
  } else if (op == "delete" || op == "restore") {
    album_named(zone, id);
    // Contents follow their folder both ways: a restore also brings back an album that was deleted
    // on its own earlier.
    const auto ids = with_contents(zone, id);
    for (AlbumDef& album : zone.albums) {
      if (ids.contains(album.id)) album.deleted = op == "delete";
    }
    for (const std::string& changed : ids) zone.album_changed(changed);
  } else if (op == "purge") {
    album_named(zone, id);
    // Collected before the erase, because the walk needs the parent links of the albums about to
    // go. The ids outlive the albums, so each removal can still be logged.
    const auto ids = with_contents(zone, id);
    std::erase_if(zone.albums, [&](const AlbumDef& album) { return ids.contains(album.id); });
    for (const std::string& changed : ids) zone.album_changed(changed);
  } else {
    refuse("unknown album change '" + op + "'");
  }
}

void change_asset(Zone& zone, const json& change) {
  // The false passed to set_deleted marks the change as the test's, so it is not reported as the
  // client's.
  static const std::map<std::string, std::function<void(Zone&, std::size_t)>> ops = {
      {"delete", [](Zone& z, std::size_t i) { z.set_deleted(i, true, false); }},
      {"restore", [](Zone& z, std::size_t i) { z.set_deleted(i, false, false); }},
      {"hide", [](Zone& z, std::size_t i) { z.set_hidden(i, true); }},
      {"unhide", [](Zone& z, std::size_t i) { z.set_hidden(i, false); }},
      {"favorite", [](Zone& z, std::size_t i) { z.set_favorite(i, true); }},
      {"unfavorite", [](Zone& z, std::size_t i) { z.set_favorite(i, false); }},
      {"edit", [](Zone& z, std::size_t i) { z.edit(i); }},
      {"arrive", [](Zone& z, std::size_t i) { z.set_present(i, true); }},
      {"purge", [](Zone& z, std::size_t i) { z.set_present(i, false); }}};
  const std::string name = change.value("op", "");
  auto op = ops.find(name);
  if (op == ops.end()) refuse("unknown asset change " + change.value("op", json()).dump());
  for (std::size_t index : assets_named(zone, change)) {
    // Only an asset that has records can change, and only an absent one can arrive.
    if (zone.is_present(index) == (name == "arrive")) {
      // Assets earlier in the list stay changed. Listing one twice under arrive or purge ends
      // here, since its presence has already switched.
      refuse("asset " + zone.assets().asset(index).master_name + (name == "arrive" ? " is there already" : " is purged"));
    }
    op->second(zone, index);
  }
}

void change_zone_history(Zone& zone, const json& change) {
  const std::string op = change.value("op", "");
  if (op != "expire") refuse("unknown history change " + change.value("op", json()).dump());
  zone.expire_history();
}

// Applies the changes in order; the first refused one ends the request (the
// changes before it stay made).
template <typename Apply>
void apply_all(ServiceState& state, const json& body, Apply apply) {
  for (const json& change : changes_of(body)) {
    if (!change.is_object()) refuse("a change is an object");
    try {
      // The zone lookup sits inside the try too, so a field of the wrong type is reported with the
      // change that holds it. What refuse throws is no json::exception and passes through
      // unwrapped.
      apply(zone_of(state, change), change);
    } catch (const json::exception& e) {
      refuse(std::string("bad change ") + change.dump() + ": " + e.what());
    }
  }
}

}  // namespace

json albums_summary(ServiceState& state) {
  json out = json::array();
  for (const Account& account : state.scenario.accounts) {
    for (std::size_t number : account.zones) {
      // Not const, because count() is not. A zone that two accounts hold is reported under each.
      Zone& zone = *state.scenario.zones[number];
      json albums = json::array();
      for (const AlbumDef& album : zone.albums) {
        View view;
        view.kind = View::Kind::ALBUM;
        view.folder = album.id;
        albums.push_back({{"id", album.id}, {"name", album.name}, {"folder", album.folder},
                          {"parent", album.parent}, {"deleted", album.deleted}, {"count", zone.count(view)}});
      }
      out.push_back({{"apple_id", account.apple_id}, {"zone", zone.name}, {"kind", zone.kind}, {"albums", albums}});
    }
  }
  return out;
}

void change_albums(ServiceState& state, const json& body) { apply_all(state, body, change_album); }

void change_assets(ServiceState& state, const json& body) { apply_all(state, body, change_asset); }

void change_history(ServiceState& state, const json& body) { apply_all(state, body, change_zone_history); }

}  // namespace zelnor::standin
