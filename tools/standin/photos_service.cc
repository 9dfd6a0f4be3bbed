// The photos database under /database/1/com.apple.photos.cloud/production/
// {private,shared}, and the download URLs its records point to.
#include <algorithm>
#include <cctype>
#include <charconv>

#include "standin/codec.h"
#include "standin/service_state.h"

namespace zelnor::standin {
namespace {

using nlohmann::json;

// Answers the photos database routes and serves the downloads its records link to. handle_photos
// matches the route, authorises the caller, parses the body where one is needed and passes control
// to one handler. Handlers find the zone among the caller's own, check the request's shape, read
// or change the zone and write one reply into res. authorise and find_zone write the error reply
// themselves, so after a nullopt their callers just return. Zone state outlives the request and is
// not locked here. Downloads go another way: the path itself names zone, asset and rendition.
constexpr const char* REQUIRED_PARAMS[] = {"clientBuildNumber", "clientMasteringNumber", "clientId",
                                           "dsid", "remapEnums", "getCurrentSyncToken"};

void reply_error(httplib::Response& res, int status, const std::string& code, const std::string& reason) {
  reply_database_error(res, status, code, reason);
}

struct Caller {
  std::size_t account = 0;
};

// The signed-in, verified account behind the request's cookies.
std::optional<Caller> authorise(ServiceState& state, const httplib::Request& req, httplib::Response& res,
                                bool needs_params) {
  auto cookie = request_cookie(req, "X-APPLE-WEBAUTH-TOKEN");
  // The session key is what follows the six characters of "v=2:t=". A missing cookie and one with
  // another prefix both end up as end(), so the next line has one case to test before it
  // dereferences.
  auto session = cookie && cookie->rfind("v=2:t=", 0) == 0 ? state.web.find(cookie->substr(6)) : state.web.end();
  if (session == state.web.end() || !state.tokens[session->second.session_token].trusted) {
    // What the service answers to a browser that has not finished sign-in.
    reply_json(res, 401, {{"success", false}, {"error", "Missing X-APPLE-WEBAUTH-TOKEN cookie"}});
    return std::nullopt;
  }
  Caller caller{session->second.account};
  if (needs_params) {
    // Presence is checked before the dsid is compared, so a request without a dsid gets 400 and
    // one with another account's dsid gets 403.
    for (const char* name : REQUIRED_PARAMS) {
      if (!req.has_param(name)) {
        reply_error(res, 400, "BAD_REQUEST", std::string("missing query parameter ") + name);
        return std::nullopt;
      }
    }
    if (req.get_param_value("dsid") != state.account(caller.account).dsid) {
      reply_error(res, 403, "AUTHENTICATION_FAILED", "dsid does not belong to the signed-in account");
      return std::nullopt;
    }
  }
  return caller;
}

std::optional<std::size_t> find_zone(ServiceState& state, const Caller& caller, const std::string& kind,
                                     const json& zone_id, httplib::Response& res) {
  // A zone of another account, of the other kind, or marked deleted is reported just like one that
  // never existed.
  auto number = database_zone(state, caller.account, kind, zone_id);
  if (!number) {
    const std::string name = zone_id.is_object() ? zone_id.value("zoneName", "") : "";
    reply_error(res, 404, "ZONE_NOT_FOUND", "Zone '" + name + "' does not exist");
  }
  return number;
}

// What a record query tells of its zone's change history: the zone's
// current token, when the query string asks for it.
struct Reply {
  ServiceState& state;
  std::size_t zone_number;
  bool with_token;

  // The token is worked out here, at sending, and added to the body, which is taken by value for
  // that reason.
  void send(httplib::Response& res, json body) const {
    if (with_token) body["syncToken"] = zone_token(state, zone_number);
    reply_json(res, 200, body);
  }
};

void zones_list(ServiceState& state, const Caller& caller, const std::string& kind, httplib::Response& res) {
  json zones = json::array();
  for (std::size_t number : state.account(caller.account).zones) {
    const Zone& zone = *state.scenario.zones[number];
    if (zone.kind != kind) continue;
    json entry = {{"zoneID", zone.zone_id()}, {"syncToken", zone_token(state, number)}, {"atomic", true}};
    // A deleted zone stays in the list with this mark, while database_zone no longer finds it: a
    // client can learn of the deletion but not query the zone.
    if (zone.zone_deleted) entry["deleted"] = true;
    zones.push_back(entry);
  }
  reply_json(res, 200, {{"zones", zones}});
}

void album_list(const Zone& zone, const Reply& reply, httplib::Response& res) {
  json records = json::array();
  // Positions run on through both groups: root folders take 0 and 1 and the first album gets 2;
  // without them it gets 0. Albums marked deleted are listed too.
  int position = 0;
  if (zone.root_folders) {
    records.push_back(album_record(zone, AlbumDef{ROOT_FOLDER, ""}, position++));
    records.push_back(album_record(zone, AlbumDef{"----Project-Root-Folder----", ""}, position++));
  }
  for (const AlbumDef& album : zone.albums) records.push_back(album_record(zone, album, position++));
  reply.send(res, {{"records", records}});
}

// The index a list type or count index walks.
std::optional<View> view_for_list(const std::string& list_type, std::uint32_t smart, const std::string& folder) {
  View view;
  if (list_type == "CPLAssetAndMasterByAssetDateWithoutHiddenOrDeleted") {
    view.kind = View::Kind::ALL;
  } else if (list_type == "CPLAssetAndMasterDeletedByExpungedDate") {
    view.kind = View::Kind::DELETED;
  } else if (list_type == "CPLAssetAndMasterInSmartAlbumByAssetDate") {
    // smart_bit gives 0 for a value it does not know, so a missing and an unknown smart album both
    // come out as nullopt, which page_query answers with 400.
    if (smart == 0) return std::nullopt;
    view.kind = View::Kind::SMART;
    view.smart = smart;
  } else if (list_type == "CPLBurstStackAssetAndMasterByAssetDate") {
    view.kind = View::Kind::BURST;
  } else if (list_type == "CPLAssetAndMasterHiddenByAssetDate") {
    view.kind = View::Kind::HIDDEN;
  } else if (list_type == "CPLContainerRelationLiveByAssetDate") {
    if (folder.empty()) return std::nullopt;
    view.kind = View::Kind::ALBUM;
    view.folder = folder;
  } else {
    return std::nullopt;
  }
  return view;
}

// Translates a count index's name into the View that view_for_list builds for the matching list,
// so a count and a walk agree on what belongs. Smart and album indexes carry their argument after
// the colon: "CPLAssetInSmartAlbumByAssetDate:Video" gives SMART with the bit of VIDEO.
std::optional<View> view_for_count(const std::string& index) {
  static const std::pair<const char*, const char*> smart_indexes[] = {
      {"Timelapse", "TIMELAPSE"}, {"Video", "VIDEO"},           {"Slomo", "SLOMO"},  {"Favorite", "FAVORITE"},
      {"Panorama", "PANORAMA"},   {"Screenshot", "SCREENSHOT"}, {"Live", "LIVE"}};
  View view;
  const std::string smart_prefix = "CPLAssetInSmartAlbumByAssetDate:";
  const std::string album_prefix = "CPLContainerRelationNotDeletedByAssetDate:";
  if (index == "CPLAssetByAssetDateWithoutHiddenOrDeleted") return view;
  if (index == "CPLAssetDeletedByExpungedDate") {
    view.kind = View::Kind::DELETED;
  } else if (index == "CPLAssetBurstStackAssetByAssetDate") {
    view.kind = View::Kind::BURST;
  } else if (index == "CPLAssetHiddenByAssetDate") {
    view.kind = View::Kind::HIDDEN;
  } else if (index.rfind(smart_prefix, 0) == 0) {
    std::string name = index.substr(smart_prefix.size());
    auto it = std::find_if(std::begin(smart_indexes), std::end(smart_indexes),
                           [&](const auto& p) { return name == p.first; });
    if (it == std::end(smart_indexes)) return std::nullopt;
    view.kind = View::Kind::SMART;
    view.smart = smart_bit(it->second);
  } else if (index.rfind(album_prefix, 0) == 0 && index.size() > album_prefix.size()) {
    view.kind = View::Kind::ALBUM;
    view.folder = index.substr(album_prefix.size());
  } else {
    return std::nullopt;
  }
  return view;
}

void page_query(ServiceState& state, std::size_t zone_number, const json& body, const Reply& reply,
                httplib::Response& res) {
  Zone& zone = *state.scenario.zones[zone_number];
  const json& query = body["query"];
  std::int64_t start = 0;
  bool descending = false;
  std::uint32_t smart = 0;
  std::string folder;
  const json& filters = query.value("filterBy", json::array());
  // A lone filter object is wrapped into a list of one. Filters only fill the variables above, so
  // their order does not matter, and of two filters with one name the later wins.
  for (const auto& filter : filters.is_array() ? filters : json::array({filters})) {
    if (!filter.is_object()) {
      reply_error(res, 400, "BAD_REQUEST", "a filter is an object: " + filter.dump());
      return;
    }
    std::string name = filter.value("fieldName", "");
    json value = filter.value("fieldValue", json::object()).value("value", json());
    if (filter.value("comparator", "") != "EQUALS") {
      reply_error(res, 400, "BAD_REQUEST", "unsupported comparator for " + name);
      return;
    }
    if (name == "startRank" && value.is_number_integer()) {
      start = value.get<std::int64_t>();
    } else if (name == "direction" && value.is_string()) {
      descending = value == "DESCENDING";
      if (!descending && value != "ASCENDING") {
        reply_error(res, 400, "BAD_REQUEST", "direction is ASCENDING or DESCENDING");
        return;
      }
    } else if (name == "smartAlbum" && value.is_string()) {
      smart = smart_bit(value.get<std::string>());
    } else if (name == "parentId" && value.is_string()) {
      folder = value.get<std::string>();
    } else {
      reply_error(res, 400, "BAD_REQUEST", "unsupported filter " + filter.dump());
      return;
    }
  }
  std::string list_type = query.value("recordType", "");
  auto view = view_for_list(list_type, smart, folder);
  // The sign is tested before start becomes an unsigned rank; -1 would turn into a huge one.
  if (!view || start < 0) {
    reply_error(res, 400, "BAD_REQUEST", "unsupported query for record type " + list_type);
    return;
  }
  // Each asset costs two records; a limit below two still yields one asset.
  std::int64_t limit = body.value("resultsLimit", 200);
  // The default 200 gives 100 assets, 5 gives 2, and 1, 0 or a negative limit gives 1. Relation
  // records are not counted, so an album page of 100 assets holds 300 records.
  std::size_t assets = static_cast<std::size_t>(std::max<std::int64_t>(1, limit / 2));
  RecordContext context{state.origin, zone_number};
  json records = json::array();
  std::size_t rank = static_cast<std::size_t>(start);
  // page() returns indexes in walking order, so rank is kept in step by hand: from 5 descending it
  // reads 5, 4, 3. After rank 0 the subtraction wraps round, but the walk ends there and the value
  // goes unused.
  for (std::size_t index : zone.page(*view, rank, assets, descending)) {
    auto [master, asset] = asset_records(zone, index, context);
    if (view->kind == View::Kind::ALBUM) {
      records.push_back(relation_record(zone, index, folder, static_cast<std::int64_t>(rank)));
    }
    records.push_back(std::move(asset));
    records.push_back(std::move(master));
    rank = descending ? rank - 1 : rank + 1;
  }
  reply.send(res, {{"records", records}});
}

void records_query(ServiceState& state, const Caller& caller, const std::string& kind, const json& body,
                   bool with_token, httplib::Response& res, const CallContext& call) {
  if (!body.is_object() || !body.contains("query") || !body["query"].is_object()) {
    reply_error(res, 400, "BAD_REQUEST", "a query is required");
    return;
  }
  auto zone_number = find_zone(state, caller, kind, body.value("zoneID", json()), res);
  if (!zone_number) return;
  const Zone& zone = *state.scenario.zones[*zone_number];
  const Reply reply{state, *zone_number, with_token};
  std::string type = body["query"].value("recordType", "");
  if (type == "CheckIndexingState") {
    // A fault set for this call overrides the zone's own state, which is left as it is.
    std::string indexing = call.fault && call.fault->kind == Fault::Kind::INDEXING ? call.fault->state
                                                                                  : zone.indexing_state;
    json fields = {{"progress", {{"value", indexing == "FINISHED" ? 100 : 42}, {"type", "INT64"}}},
                   {"state", {{"value", indexing}, {"type", "STRING"}}}};
    reply.send(res, {{"records", json::array({json{{"recordName", "_" + random_token(12)},
                                                  {"recordType", "CheckIndexingState"},
                                                  {"fields", fields},
                                                  {"zoneID", zone.zone_id()}}})}});
  } else if (type == "CPLAlbumByPositionLive") {
    album_list(zone, reply, res);
  } else {
    page_query(state, *zone_number, body, reply, res);
  }
}

// Items are answered in order but sent together, so the first bad item or index replaces the whole
// batch with an error.
void count_query(ServiceState& state, const Caller& caller, const std::string& kind, const json& body,
                 bool with_token, httplib::Response& res) {
  json batch = body.is_object() ? body.value("batch", json()) : json();
  if (!batch.is_array()) {
    reply_error(res, 400, "BAD_REQUEST", "a batch list is required");
    return;
  }
  json answers = json::array();
  for (const auto& item : batch) {
    auto zone_number = find_zone(state, caller, kind, item.value("zoneID", json()), res);
    if (!zone_number) return;
    const json& query = item.value("query", json::object());
    json filter = query.value("filterBy", json::object());
    // A filter may come bare or as the only member of a list. The element is copied before the
    // list is overwritten, since json's assignment takes its argument by value.
    if (filter.is_array() && filter.size() == 1) filter = filter[0];
    json indexes = filter.value("fieldValue", json::object()).value("value", json());
    if (query.value("recordType", "") != "HyperionIndexCountLookup" ||
        filter.value("fieldName", "") != "indexCountID" || filter.value("comparator", "") != "IN" ||
        !indexes.is_array() || indexes.empty()) {
      reply_error(res, 400, "BAD_REQUEST", "unsupported count query " + query.dump());
      return;
    }
    json records = json::array();
    for (const auto& index : indexes) {
      auto view = index.is_string() ? view_for_count(index.get<std::string>()) : std::nullopt;
      if (!view) {
        reply_error(res, 400, "BAD_REQUEST", "unknown count index " + index.dump());
        return;
      }
      records.push_back({{"recordName", "HyperionIndexCountLookup-" + index.get<std::string>()},
                         {"recordType", "HyperionIndexCountLookup"},
                         {"fields",
                          {{"itemCount",
                            {{"value", state.scenario.zones[*zone_number]->count(*view)}, {"type", "INT64"}}}}}});
    }
    json answer = {{"records", records}};
    // The token goes into each answer, not into the batch, because the items may name different
    // zones.
    if (with_token) answer["syncToken"] = zone_token(state, *zone_number);
    answers.push_back(std::move(answer));
  }
  reply_json(res, 200, {{"batch", answers}});
}

// Runs each operation against one zone and reports on it by record. A missing record or a stale
// tag becomes an entry in the results and the loop goes on; an operation of an unsupported shape
// ends the request with 400, and the operations before it stay made.
void modify(ServiceState& state, const Caller& caller, const std::string& kind, const json& body,
            httplib::Response& res) {
  if (!body.is_object() || !body.value("operations", json()).is_array()) {
    reply_error(res, 400, "BAD_REQUEST", "operations are required");
    return;
  }
  auto zone_number = find_zone(state, caller, kind, body.value("zoneID", json()), res);
  if (!zone_number) return;
  Zone& zone = *state.scenario.zones[*zone_number];
  json results = json::array();
  for (const auto& operation : body["operations"]) {
    const json& record = operation.value("record", json::object());
    std::string name = record.value("recordName", "");
    json deleted = record.value("fields", json::object()).value("isDeleted", json::object()).value("value", json());
    // Only the CPLAsset name counts here, unlike Zone::find_asset, which takes the master's as
    // well. The source also knows assets that are purged or have yet to arrive, so presence is
    // checked next.
    auto index = zone.assets().find_asset_record(name);
    if (index && !zone.is_present(*index)) index.reset();
    if (operation.value("operationType", "") != "update" || record.value("recordType", "") != "CPLAsset" ||
        !deleted.is_number_integer()) {
      reply_error(res, 400, "BAD_REQUEST", "unsupported operation " + operation.dump());
      return;
    }
    if (!index) {
      results.push_back({{"recordName", name}, {"serverErrorCode", "NOT_FOUND"}, {"reason", "Record not found"}});
      continue;
    }
    // A tag left out reads as null, which equals no string and so conflicts. Two operations on one
    // record conflict as well when the first changes the tag and the second still carries the old
    // one.
    if (record.value("recordChangeTag", json()) != zone.change_tag(*index)) {
      results.push_back({{"recordName", name}, {"serverErrorCode", "CONFLICT"},
                         {"reason", "recordChangeTag does not match the record"}});
      continue;
    }
    // Any nonzero value deletes and 0 restores. by_client keeps its default, so the change counts
    // as the client's.
    zone.set_deleted(*index, deleted.get<std::int64_t>() != 0);
    results.push_back({{"recordName", name},
                       {"recordType", "CPLAsset"},
                       {"fields", {{"isDeleted", {{"value", deleted}, {"type", "INT64"}}}}},
                       {"recordChangeTag", zone.change_tag(*index)},
                       {"zoneID", zone.zone_id()}});
  }
  reply_json(res, 200, {{"records", results}});
}

// Accepts plain decimal digits and nothing else: "12" gives 12, while an empty text, "-1", "12x"
// (the parse stops at x) and a number too big for size_t give nullopt.
std::optional<std::size_t> parse_index(const std::string& text) {
  std::size_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

void reply_database_error(httplib::Response& res, int status, const std::string& code, const std::string& reason) {
  reply_json(res, status, {{"uuid", random_token(12)}, {"serverErrorCode", code}, {"reason", reason}});
}

std::optional<std::size_t> database_zone(ServiceState& state, std::size_t account, const std::string& kind,
                                         const json& zone_id) {
  std::string name = zone_id.is_object() ? zone_id.value("zoneName", "") : "";
  for (std::size_t number : state.account(account).zones) {
    const Zone& zone = *state.scenario.zones[number];
    if (zone.kind == kind && zone.name == name && !zone.zone_deleted) return number;
  }
  return std::nullopt;
}

// True means that res holds an answer, be it an error; false leaves the request to the caller. The
// route is matched before the sign-in check, so an unknown route is never answered with 401 here.
bool handle_photos(ServiceState& state, const std::string& kind, const std::string& route,
                   const httplib::Request& req, httplib::Response& res, const CallContext& call) {
  if (req.method != "POST") return false;
  bool zones = route == "/zones/list";
  bool query = route == "/records/query";
  bool batch = route == "/internal/records/query/batch";
  bool change = route == "/records/modify";
  bool lookup = route == "/records/lookup";
  bool database_changes = route == "/changes/database";
  bool zone_changes = route == "/changes/zone";
  if (!zones && !query && !batch && !change && !lookup && !database_changes && !zone_changes) return false;
  auto caller = authorise(state, req, res, !zones);
  if (!caller) return true;
  // The zone list needs no body, so it is served before the body is parsed. It is also the one
  // route authorised without the required parameters.
  if (zones) {
    zones_list(state, *caller, kind, res);
    return true;
  }
  json body = json::parse(req.body, nullptr, false);
  if (body.is_discarded()) {
    reply_error(res, 400, "BAD_REQUEST", "the body is not JSON");
    return true;
  }
  std::string flag = req.get_param_value("getCurrentSyncToken");
  // Lower-casing lets "True" count as true. The unsigned char matters: tolower is undefined for
  // most negative values.
  std::transform(flag.begin(), flag.end(), flag.begin(), [](unsigned char c) { return std::tolower(c); });
  const bool with_token = flag == "true";
  if (query) records_query(state, *caller, kind, body, with_token, res, call);
  if (batch) count_query(state, *caller, kind, body, with_token, res);
  if (change) modify(state, *caller, kind, body, res);
  if (lookup) lookup_records(state, caller->account, kind, body, res);
  if (database_changes) changes_database(state, caller->account, kind, body, res);
  if (zone_changes) changes_zone(state, caller->account, kind, body, res);
  return true;
}

namespace {

struct DownloadRoute {
  std::size_t zone = 0;
  std::size_t index = 0;
  std::string prefix;
};

// route: /<zone>/<index>/<prefix>
std::optional<DownloadRoute> parse_download_route(const ServiceState& state, const std::string& route) {
  std::vector<std::string> parts;
  // Starts after the leading slash. "/0/12/resOriginal" gives "0", "12" and "resOriginal". The <=
  // lets a trailing slash add an empty fourth part, which the count below refuses.
  for (std::size_t start = 1; start <= route.size();) {
    std::size_t slash = route.find('/', start);
    if (slash == std::string::npos) slash = route.size();
    parts.push_back(route.substr(start, slash - start));
    start = slash + 1;
  }
  if (parts.size() != 3) return std::nullopt;
  auto zone_number = parse_index(parts[0]);
  auto index = parse_index(parts[1]);
  // The zone number is range-checked before it indexes the table. The asset bound includes purged
  // assets; handle_download turns those away itself.
  if (!zone_number || *zone_number >= state.scenario.zones.size() || !index ||
      *index >= state.scenario.zones[*zone_number]->assets().size()) {
    return std::nullopt;
  }
  return DownloadRoute{*zone_number, *index, parts[2]};
}

}  // namespace

// Lists the master record's name first, then the file name if there is one. The prefix is not
// matched against the renditions.
std::vector<std::string> download_names(ServiceState& state, const std::string& route) {
  auto target = parse_download_route(state, route);
  if (!target) return {};
  AssetData asset = state.scenario.zones[target->zone]->asset(target->index);
  std::vector<std::string> names{asset.master_name};
  if (asset.filename) names.push_back(*asset.filename);
  return names;
}

bool handle_download(ServiceState& state, const std::string& route, const httplib::Request& req,
                     httplib::Response& res) {
  if (req.method != "GET") return false;
  auto target = parse_download_route(state, route);
  if (!target || !state.scenario.zones[target->zone]->is_present(target->index)) return false;
  // Taken from the zone, not from its source, so that an edit made since the start shows in the
  // renditions.
  AssetData asset = state.scenario.zones[target->zone]->asset(target->index);
  auto rendition = std::find_if(asset.renditions.begin(), asset.renditions.end(),
                                [&](const Rendition& r) { return r.prefix == target->prefix; });
  if (rendition == asset.renditions.end()) return false;
  // The provider below runs after this function has returned, when asset and rendition are gone,
  // so it captures its own Content object.
  Content content = rendition->content;
  std::uint64_t length = content.length();
  // The server library slices a single "bytes=N-" range itself and adds the
  // Content-Range from the full-length provider; only what it would get
  // wrong is answered here.
  std::string range = req.get_header_value("Range");
  if (!range.empty()) {
    // "bytes=100-" has 10 characters, so substr takes 3 from position 6: "100". A closed range
    // such as "bytes=0-99" does not end in '-', and "bytes=-" leaves nothing to parse; both get
    // 400. Prefix and final '-' need seven characters, so the length cannot go below zero.
    auto start = range.rfind("bytes=", 0) == 0 && range.back() == '-'
                     ? parse_index(range.substr(6, range.size() - 7))
                     : std::nullopt;
    if (!start) {
      reply_json(res, 400, {{"error", "only Range: bytes=N- is supported"}});
      return true;
    }
    // Offsets count from 0, so for a length of 10 the last valid start is 9.
    if (*start >= length) {
      res.status = 416;
      res.set_header("Content-Range", "bytes */" + std::to_string(length));
      return true;
    }
  }
  res.status = range.empty() ? 200 : 206;
  res.set_header("Accept-Ranges", "bytes");
  std::string type = rendition->file_type == "public.jpeg"                 ? "image/jpeg"
                     : rendition->file_type == "com.apple.quicktime-movie" ? "video/quicktime"
                                                                           : "application/octet-stream";
  // The full length is given even for a range; the library asks for offsets within it. One call
  // hands over at most 65536 bytes, and the library calls again for the rest.
  res.set_content_provider(
      static_cast<std::size_t>(length), type,
      [content](std::size_t offset, std::size_t count, httplib::DataSink& sink) {
        std::string chunk = content.read(offset, std::min<std::size_t>(count, 65536));
        return sink.write(chunk.data(), chunk.size());
      });
  return true;
}

}  // namespace zelnor::standin
