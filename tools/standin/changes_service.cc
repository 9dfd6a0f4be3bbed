// The photos database's change service: changes/database, changes/zone and
// records/lookup, over the change log every zone keeps (library.h).
//
// Tokens are opaque to clients. Inside they name this run, the zone (or the
// account's database) and a number of the shared change clock; a token read
// from a zone's start (no token) also carries how far that read has come.
#include <algorithm>
#include <charconv>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "standin/codec.h"
#include "standin/service_state.h"

namespace zelnor::standin {
namespace {

using nlohmann::json;

constexpr std::int64_t DEFAULT_RESULTS_LIMIT = 200;

std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (const std::string& part : parts) {
    if (!out.empty()) out += ':';
    out += part;
  }
  return out;
}

std::vector<std::string> split(const std::string& text) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    std::size_t colon = text.find(':', start);
    parts.push_back(text.substr(start, colon - start));
    if (colon == std::string::npos) return parts;
    start = colon + 1;
  }
}

std::optional<std::uint64_t> number(const std::string& text) {
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

std::string encode(const std::vector<std::string>& parts) { return base64_encode(join(parts)); }

// The parts of a token of this run with the given tag, or nothing.
std::optional<std::vector<std::string>> decode(const ServiceState& state, const json& token, const char* tag) {
  if (!token.is_string()) return std::nullopt;
  auto text = base64_decode(token.get<std::string>());
  if (!text) return std::nullopt;
  auto parts = split(*text);
  if (parts.size() < 2 || parts[0] != tag || parts[1] != state.instance) return std::nullopt;
  return parts;
}

// How far a read of a zone from its start has come: the assets' records in
// index order (asset, then master), then the album records by record name,
// then the memberships by album and asset. Names and indexes, not positions,
// so albums made or purged during the read move nothing.
struct FetchCursor {
  std::uint64_t start = 0;  // the clock when the read began
  int stage = 0;            // 0 assets, 1 albums, 2 memberships
  std::size_t index = 0;
  int part = 0;             // 0 the CPLAsset record, 1 the CPLMaster record
  std::string album;        // the last album read (stage 1), the album being read (stage 2)
};

std::string fetch_token(const ServiceState& state, std::size_t zone_number, const FetchCursor& cursor) {
  return encode({"fetch", state.instance, std::to_string(zone_number), std::to_string(cursor.start),
                 std::to_string(cursor.stage), std::to_string(cursor.index), std::to_string(cursor.part),
                 hex_encode(cursor.album)});
}

std::optional<std::string> hex_decode(const std::string& text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < text.size(); i += 2) {
    unsigned value = 0;
    auto [end, error] = std::from_chars(text.data() + i, text.data() + i + 2, value, 16);
    if (error != std::errc() || end != text.data() + i + 2) return std::nullopt;
    out.push_back(static_cast<char>(value));
  }
  return out;
}

// The album records' names in the order a read from the start lists them.
std::vector<std::string> album_ids(const Zone& zone, bool with_roots) {
  std::vector<std::string> ids;
  if (with_roots && zone.root_folders) ids = {ROOT_FOLDER, "----Project-Root-Folder----"};
  for (const AlbumDef& album : zone.albums) ids.push_back(album.id);
  std::sort(ids.begin(), ids.end());
  return ids;
}

json album_by_id(const Zone& zone, const std::string& id, const RecordContext& context) {
  if (id.front() == '-') {
    return album_record(zone, AlbumDef{id, ""}, id == ROOT_FOLDER ? 0 : 1);
  }
  return changed_record(zone, {RecordRef::Type::ALBUM, 0, id}, context);
}

// Up to `limit` records of a read from the start, from `cursor` on; true when
// the read has reached its end.
bool fetch(const Zone& zone, FetchCursor& cursor, std::size_t limit, const RecordContext& context,
           json& records) {
  const std::size_t n = zone.assets().size();
  if (cursor.stage == 0) {
    while (cursor.index < n && records.size() < limit) {
      if (!zone.is_present(cursor.index)) {
        ++cursor.index;
        cursor.part = 0;
        continue;
      }
      auto [master, asset] = asset_records(zone, cursor.index, context);
      records.push_back(cursor.part == 0 ? std::move(asset) : std::move(master));
      if (++cursor.part == 2) {
        cursor.part = 0;
        ++cursor.index;
      }
    }
    if (cursor.index < n) return false;
    cursor = {cursor.start, 1, 0, 0, ""};
  }
  if (cursor.stage == 1) {
    const auto ids = album_ids(zone, true);
    for (auto it = std::upper_bound(ids.begin(), ids.end(), cursor.album); it != ids.end(); ++it) {
      if (records.size() >= limit) return false;
      records.push_back(album_by_id(zone, *it, context));
      cursor.album = *it;
    }
    cursor = {cursor.start, 2, 0, 0, ""};
  }
  const auto ids = album_ids(zone, false);
  for (auto it = std::lower_bound(ids.begin(), ids.end(), cursor.album); it != ids.end(); ++it) {
    if (*it != cursor.album) {
      cursor.album = *it;
      cursor.index = 0;
    }
    for (; cursor.index < n; ++cursor.index) {
      if (!zone.is_present(cursor.index) || !zone.in_album(cursor.index, *it)) continue;
      if (records.size() >= limit) return false;
      records.push_back(relation_record(zone, cursor.index, *it, static_cast<std::int64_t>(cursor.index)));
    }
  }
  return true;
}

std::optional<std::int64_t> results_limit(const json& entry, const json& fallback) {
  const json limit = entry.contains("resultsLimit") ? entry["resultsLimit"] : fallback;
  if (limit.is_null()) return DEFAULT_RESULTS_LIMIT;
  if (!limit.is_number_integer() || limit.get<std::int64_t>() < 1) return std::nullopt;
  return limit.get<std::int64_t>();
}

// A token this run did not hand out for this zone, or one from before the
// zone's history was dropped: the answer is a refusal, as the service gives
// for a token it no longer knows.
struct Refusal {
  std::string reason;
};

struct ZoneRead {
  std::optional<std::uint64_t> since;   // a token of the zone's changes
  std::optional<FetchCursor> cursor;    // a read from the start (also for no token)
};

std::variant<ZoneRead, Refusal> read_token(const ServiceState& state, std::size_t zone_number, const Zone& zone,
                                          const json& token) {
  if (token.is_null()) return ZoneRead{std::nullopt, FetchCursor{zone.clock_now(), 0, 0, 0, ""}};
  const std::string zone_text = std::to_string(zone_number);
  std::optional<std::uint64_t> seq;
  ZoneRead read;
  if (auto parts = decode(state, token, "zone"); parts && parts->size() == 4 && (*parts)[2] == zone_text) {
    seq = number((*parts)[3]);
    read.since = seq;
  } else if (auto fetch_parts = decode(state, token, "fetch");
             fetch_parts && fetch_parts->size() == 8 && (*fetch_parts)[2] == zone_text) {
    const auto& p = *fetch_parts;
    auto start = number(p[3]);
    auto stage = number(p[4]);
    auto index = number(p[5]);
    auto part = number(p[6]);
    auto album = hex_decode(p[7]);
    if (start && stage && *stage <= 2 && index && part && *part <= 1 && album) {
      seq = start;
      read.cursor = FetchCursor{*start, static_cast<int>(*stage), static_cast<std::size_t>(*index),
                                static_cast<int>(*part), *album};
    }
  }
  if (!seq || *seq > zone.clock_now()) return Refusal{"Unknown sync continuation type"};
  if (*seq < zone.history_floor()) return Refusal{"Sync token is too old; fetch the zone again from its start"};
  return read;
}

json zone_page(const ServiceState& state, std::size_t zone_number, const Zone& zone, const ZoneRead& read,
               std::size_t limit) {
  const RecordContext context{state.origin, zone_number};
  json records = json::array();
  std::string token;
  bool more = false;
  if (read.cursor) {
    FetchCursor cursor = *read.cursor;
    if (fetch(zone, cursor, limit, context, records)) {
      // Changes made while the read went on follow from the clock it started at.
      token = encode({"zone", state.instance, std::to_string(zone_number), std::to_string(cursor.start)});
      more = zone.last_change() > cursor.start;
    } else {
      token = fetch_token(state, zone_number, cursor);
      more = true;
    }
  } else {
    const auto changes = zone.changes_after(*read.since, limit);
    for (const auto& [seq, ref] : changes) records.push_back(changed_record(zone, ref, context));
    more = !changes.empty() && !zone.changes_after(changes.back().first, 1).empty();
    const std::uint64_t upto = more ? changes.back().first : zone.clock_now();
    token = encode({"zone", state.instance, std::to_string(zone_number), std::to_string(upto)});
  }
  return {{"zoneID", zone.zone_id()}, {"syncToken", token}, {"moreComing", more}, {"records", records}};
}

}  // namespace

std::string zone_token(const ServiceState& state, std::size_t zone_number) {
  return encode({"zone", state.instance, std::to_string(zone_number),
                 std::to_string(state.scenario.zones[zone_number]->clock_now())});
}

std::string database_token(const ServiceState& state, std::size_t account, const std::string& kind) {
  return encode({"database", state.instance, std::to_string(account), kind,
                 std::to_string(state.scenario.clock->now)});
}

void changes_database(ServiceState& state, std::size_t account, const std::string& kind, const json& body,
                      httplib::Response& res) {
  if (!body.is_object()) {
    reply_database_error(res, 400, "BAD_REQUEST", "the body is an object");
    return;
  }
  auto limit = results_limit(body, json());
  if (!limit) {
    reply_database_error(res, 400, "BAD_REQUEST", "resultsLimit is a positive integer");
    return;
  }
  std::vector<const Zone*> zones;
  std::uint64_t floor = 0;
  for (std::size_t number : state.account(account).zones) {
    const Zone& zone = *state.scenario.zones[number];
    if (zone.kind != kind) continue;
    zones.push_back(&zone);
    floor = std::max(floor, zone.history_floor());
  }
  const std::uint64_t now = state.scenario.clock->now;
  json listed = json::array();
  bool more = false;
  std::uint64_t upto = now;
  const json token = body.value("syncToken", json());
  if (token.is_null()) {
    // The first call lists every zone of the database.
    for (const Zone* zone : zones) {
      json entry = {{"zoneID", zone->zone_id()}};
      if (zone->zone_deleted) entry["deleted"] = true;
      listed.push_back(entry);
    }
  } else {
    auto parts = decode(state, token, "database");
    auto seq = parts && parts->size() == 5 && (*parts)[2] == std::to_string(account) && (*parts)[3] == kind
                   ? number((*parts)[4])
                   : std::nullopt;
    if (!seq || *seq > now) {
      reply_database_error(res, 400, "BAD_REQUEST", "Unknown sync continuation type");
      return;
    }
    if (*seq < floor) {
      reply_database_error(res, 400, "BAD_REQUEST", "Sync token is too old; fetch the database again from its start");
      return;
    }
    std::vector<const Zone*> changed;
    for (const Zone* zone : zones) {
      if (!zone->zone_deleted && zone->last_change() > *seq) changed.push_back(zone);
    }
    std::sort(changed.begin(), changed.end(),
              [](const Zone* a, const Zone* b) { return a->last_change() < b->last_change(); });
    if (changed.size() > static_cast<std::size_t>(*limit)) {
      changed.resize(static_cast<std::size_t>(*limit));
      more = true;
      upto = changed.back()->last_change();
    }
    for (const Zone* zone : changed) listed.push_back({{"zoneID", zone->zone_id()}});
  }
  reply_json(res, 200,
             {{"zones", listed},
              {"syncToken", encode({"database", state.instance, std::to_string(account), kind, std::to_string(upto)})},
              {"moreComing", more}});
}

void changes_zone(ServiceState& state, std::size_t account, const std::string& kind, const json& body,
                  httplib::Response& res) {
  const json asked = body.is_object() ? body.value("zones", json()) : json();
  if (!asked.is_array() || asked.empty()) {
    reply_database_error(res, 400, "BAD_REQUEST", "a list of zones is required");
    return;
  }
  const json top_limit = body.value("resultsLimit", json());
  json answers = json::array();
  for (const json& entry : asked) {
    if (!entry.is_object()) {
      reply_database_error(res, 400, "BAD_REQUEST", "a zone entry is an object");
      return;
    }
    const json zone_id = entry.value("zoneID", json());
    auto limit = results_limit(entry, top_limit);
    if (!limit) {
      reply_database_error(res, 400, "BAD_REQUEST", "resultsLimit is a positive integer");
      return;
    }
    auto zone_number = database_zone(state, account, kind, zone_id);
    if (!zone_number) {
      answers.push_back({{"zoneID", zone_id},
                         {"serverErrorCode", "ZONE_NOT_FOUND"},
                         {"reason", "Zone '" + (zone_id.is_object() ? zone_id.value("zoneName", "") : "") +
                                        "' does not exist"}});
      continue;
    }
    const Zone& zone = *state.scenario.zones[*zone_number];
    auto read = read_token(state, *zone_number, zone, entry.value("syncToken", json()));
    if (auto* refusal = std::get_if<Refusal>(&read)) {
      reply_database_error(res, 400, "BAD_REQUEST", refusal->reason);
      return;
    }
    answers.push_back(
        zone_page(state, *zone_number, zone, std::get<ZoneRead>(read), static_cast<std::size_t>(*limit)));
  }
  reply_json(res, 200, {{"zones", answers}});
}

void lookup_records(ServiceState& state, std::size_t account, const std::string& kind, const json& body,
                    httplib::Response& res) {
  const json asked = body.is_object() ? body.value("records", json()) : json();
  if (!asked.is_array()) {
    reply_database_error(res, 400, "BAD_REQUEST", "a list of records is required");
    return;
  }
  const json zone_id = body.value("zoneID", json());
  auto zone_number = database_zone(state, account, kind, zone_id);
  if (!zone_number) {
    reply_database_error(res, 404, "ZONE_NOT_FOUND",
                         "Zone '" + (zone_id.is_object() ? zone_id.value("zoneName", "") : "") + "' does not exist");
    return;
  }
  const Zone& zone = *state.scenario.zones[*zone_number];
  const RecordContext context{state.origin, *zone_number};
  json records = json::array();
  for (const json& wanted : asked) {
    const json name = wanted.is_object() ? wanted.value("recordName", json()) : json();
    if (!name.is_string()) {
      reply_database_error(res, 400, "BAD_REQUEST", "a record is asked for by its recordName");
      return;
    }
    const std::string text = name.get<std::string>();
    std::optional<RecordRef> ref;
    if (auto index = zone.assets().find_asset_record(text)) {
      ref = RecordRef{RecordRef::Type::ASSET, *index, ""};
    } else if (auto master = zone.assets().find_master_record(text)) {
      ref = RecordRef{RecordRef::Type::MASTER, *master, ""};
    } else if (std::any_of(zone.albums.begin(), zone.albums.end(),
                           [&](const AlbumDef& album) { return album.id == text; })) {
      ref = RecordRef{RecordRef::Type::ALBUM, 0, text};
    }
    json record = ref ? changed_record(zone, *ref, context) : json();
    if (record.is_null() || record.value("deleted", false)) {
      records.push_back({{"recordName", text}, {"serverErrorCode", "NOT_FOUND"}, {"reason", "Record not found"}});
    } else {
      records.push_back(std::move(record));
    }
  }
  reply_json(res, 200, {{"records", records}});
}

json history_summary(ServiceState& state) {
  json out = json::array();
  for (std::size_t a = 0; a < state.scenario.accounts.size(); ++a) {
    const Account& account = state.scenario.accounts[a];
    for (std::size_t number : account.zones) {
      const Zone& zone = *state.scenario.zones[number];
      out.push_back({{"apple_id", account.apple_id},
                     {"zone", zone.name},
                     {"kind", zone.kind},
                     {"token", zone_token(state, number)},
                     {"database_token", database_token(state, a, zone.kind)},
                     {"changes", zone.logged_changes()},
                     {"last_change", zone.last_change()},
                     {"floor", zone.history_floor()}});
    }
  }
  return out;
}

}  // namespace zelnor::standin
