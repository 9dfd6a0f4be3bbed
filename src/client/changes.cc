#include "client/changes.h"

#include <algorithm>
#include <thread>
#include <unordered_map>
#include <utility>

#include "client/backoff.h"
#include "client/exceptions.h"
#include "client/log.h"
#include "client/photos.h"
#include "client/record.h"
#include "client/session.h"

namespace zelnor {
namespace {

using nlohmann::ordered_json;

// New tries of a change request whose body broke off, as for a listing page.
constexpr int CHANGE_RETRIES = 3;
// Names per records/lookup request.
constexpr size_t LOOKUP_BATCH = 200;

Logger& photos_logger() { return Logger::get(PHOTOS_LOGGER); }

// Top-level members that make the session read a reply as an error; a reply
// with any of them goes the session's way.
bool names_an_error(const ordered_json& reply) {
  for (const char* key : {"hasError", "success", "errorMessage", "reason", "errorReason", "error", "errorCode",
                          "serverErrorCode"}) {
    if (reply.contains(key)) return true;
  }
  return false;
}

std::string reason_of(const ordered_json& reply) {
  const auto* reason = find_key(reply, "reason");
  return reason != nullptr && reason->is_string() ? reason->get<std::string>() : std::string("Unknown");
}

// One exchange. A refused token comes back as a 400 BAD_REQUEST: it is taken
// before the session would log it as a failure, for the caller's one line
// about walking instead. With the trace on, the session reads the reply
// itself and raises; that is mapped the same way.
ordered_json post_once(TrelvaneSession& session, const std::string& url, const ordered_json& body,
                       bool sends_token, std::string_view route) {
  RequestOptions options = photos_post(body);
  std::optional<ordered_json> taken;
  std::optional<std::string> refusal;
  options.json_reader = [&](std::string& text) {
    auto parsed = ordered_json::parse(text, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) return false;
    if (const auto* code = find_key(parsed, "serverErrorCode"); code != nullptr && sends_token && *code == "BAD_REQUEST") {
      refusal = reason_of(parsed);
      return true;
    }
    if (names_an_error(parsed)) return false;
    taken = std::move(parsed);
    return true;
  };
  try {
    Response response = session.post(url, options);
    if (refusal) throw TrelvaneChangeTokenRefusedException(*refusal);
    if (response.status_code() >= 300) {
      throw InvalidValueError("Invalid Input (" + std::string(route) + " reply): status " +
                              std::to_string(response.status_code()));
    }
    if (taken) return std::move(*taken);
    try {
      return response.json();
    } catch (const nlohmann::ordered_json::exception&) {
      throw InvalidValueError("Invalid Input (" + std::string(route) + " reply): not JSON");
    }
  } catch (const TrelvaneChangeTokenRefusedException&) {
    throw;
  } catch (const TrelvaneAPIResponseException& error) {
    if (sends_token && error.code() && *error.code() == "BAD_REQUEST") {
      throw TrelvaneChangeTokenRefusedException(error.reason());
    }
    throw;
  }
}

ordered_json post_change_request(const PhotoLibrary& library, std::string_view route, const ordered_json& body,
                                 bool sends_token) {
  const std::string url = url_with_params(library.service_endpoint() + std::string(route), library.params());
  for (int retry = 1;; ++retry) {
    try {
      return post_once(library.session(), url, body, sends_token, route);
    } catch (const HttpTransferError& error) {
      // The same token gives the same page: asking again is safe.
      if (retry > CHANGE_RETRIES) throw;
      const auto pause = backoff_pause(retry, backoff_jitter(), backoff_unit());
      photos_logger().warning("A {} answer broke off ({}); asking again in {:.1f} s, try {} of {}", route,
                              error.what(), static_cast<double>(pause.count()) / 1000.0, retry + 1,
                              CHANGE_RETRIES + 1);
      std::this_thread::sleep_for(pause);
    }
  }
}

const ordered_json& require_list(const ordered_json& reply, std::string_view key) {
  const auto& list = require_key(reply, key);
  if (!list.is_array()) throw invalid_input(key, list);
  return list;
}

bool require_flag(const ordered_json& reply, std::string_view key) {
  const auto& value = require_key(reply, key);
  if (!value.is_boolean()) throw invalid_input(key, value);
  return value.get<bool>();
}

ChangedRecordType type_of(std::string_view record_type) {
  if (record_type == "CPLAsset") return ChangedRecordType::ASSET;
  if (record_type == "CPLMaster") return ChangedRecordType::MASTER;
  if (record_type == "CPLAlbum") return ChangedRecordType::ALBUM;
  if (record_type == "CPLContainerRelation") return ChangedRecordType::CONTAINER_RELATION;
  return ChangedRecordType::OTHER;
}

ChangedRecord read_record(ordered_json record) {
  if (!record.is_object()) throw invalid_input("changed record", record);
  ChangedRecord out;
  out.record_name = require_text(record, "recordName");
  if (const auto* type = find_key(record, "recordType"); type != nullptr) {
    if (!type->is_string()) throw invalid_input("recordType", *type);
    out.record_type = type->get<std::string>();
    out.type = type_of(out.record_type);
  }
  if (const auto* deleted = find_key(record, "deleted"); deleted != nullptr) out.deleted = is_set(*deleted);
  out.record = std::move(record);
  return out;
}

// The error a zone's entry of a 200 answer names, raised as the same error
// in an answer of its own would be.
void raise_zone_error(TrelvaneSession& session, const ordered_json& zone, bool sends_token) {
  const auto& code = require_key(zone, "serverErrorCode");
  const std::string reason = reason_of(zone);
  if (code == "BAD_REQUEST" && sends_token) throw TrelvaneChangeTokenRefusedException(reason);
  if (code == "TRY_AGAIN_LATER") {
    throw TrelvaneServiceUnavailableException("Apple iCloud is temporary refusing to serve zelnor");
  }
  session._raise_error(code, reason);
}

std::string zone_name_of(const ordered_json& zone_id) { return require_text(zone_id, "zoneName"); }

}  // namespace

bool DatabaseChanges::lists(std::string_view zone_name) const {
  return std::any_of(zones.begin(), zones.end(), [&](const ChangedZone& zone) { return zone.zone_name == zone_name; });
}

const ordered_json& ChangedRecord::fields() const {
  static const ordered_json none = ordered_json::object();
  const auto* found = find_key(record, "fields");
  return found != nullptr && found->is_object() ? *found : none;
}

bool ChangedRecord::flag(std::string_view field) const {
  const auto* entry = find_key(fields(), field);
  const auto* value = entry == nullptr ? nullptr : find_key(*entry, "value");
  return value != nullptr && is_set(*value);
}

std::optional<std::string> ChangedRecord::text(std::string_view field) const {
  const auto* entry = find_key(fields(), field);
  const auto* value = entry == nullptr ? nullptr : find_key(*entry, "value");
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

std::optional<std::string> ChangedRecord::master_name() const {
  if (type != ChangedRecordType::ASSET) return std::nullopt;
  const auto* ref = find_key(fields(), "masterRef");
  const auto* value = ref == nullptr ? nullptr : find_key(*ref, "value");
  const auto* name = value == nullptr ? nullptr : find_key(*value, "recordName");
  if (name == nullptr || !name->is_string()) return std::nullopt;
  return name->get<std::string>();
}

std::optional<AlbumRecord> ChangedRecord::album() const {
  if (type != ChangedRecordType::ALBUM || deleted || is_root_folder(record_name)) return std::nullopt;
  return read_album_record(record);
}

std::optional<Membership> ChangedRecord::membership() const {
  if (type != ChangedRecordType::CONTAINER_RELATION) return std::nullopt;
  auto album = text("containerId");
  auto asset = text("itemId");
  if (!album || !asset) {
    if (deleted) return std::nullopt;
    throw MissingKeyError(!album ? "containerId" : "itemId");
  }
  return Membership{std::move(*album), std::move(*asset), !deleted && !flag("isDeleted")};
}

DatabaseChanges changes_database(const PhotoLibrary& library, const std::optional<std::string>& token) {
  ordered_json body = ordered_json::object();
  if (token) body["syncToken"] = *token;
  const ordered_json reply = post_change_request(library, "/changes/database", body, token.has_value());
  DatabaseChanges out;
  for (const auto& zone : require_list(reply, "zones")) {
    const auto& zone_id = require_key(zone, "zoneID");
    ChangedZone changed{zone_id, zone_name_of(zone_id), false};
    if (const auto* deleted = find_key(zone, "deleted"); deleted != nullptr) changed.deleted = is_set(*deleted);
    out.zones.push_back(std::move(changed));
  }
  out.sync_token = require_text(reply, "syncToken");
  out.more_coming = require_flag(reply, "moreComing");
  return out;
}

ZoneChanges changes_zone(const PhotoLibrary& library, const std::optional<std::string>& token,
                         int64_t results_limit) {
  return changes_zone(library, library.zone_id(), token, results_limit);
}

ZoneChanges changes_zone(const PhotoLibrary& database, const ordered_json& zone_id,
                         const std::optional<std::string>& token, int64_t results_limit) {
  ordered_json entry = {{"zoneID", zone_id}};
  if (token) entry["syncToken"] = *token;
  entry["resultsLimit"] = results_limit;
  entry["desiredKeys"] = desired_keys();
  ordered_json reply = post_change_request(database, "/changes/zone", {{"zones", {entry}}}, token.has_value());

  const auto& zones = require_list(reply, "zones");
  if (zones.empty()) throw MissingKeyError("zones");
  ordered_json& zone = reply["zones"][0];
  if (find_key(zone, "serverErrorCode") != nullptr) raise_zone_error(database.session(), zone, token.has_value());
  // An answer for another zone than the one asked is no answer to trust.
  if (zone_name_of(require_key(zone, "zoneID")) != zone_name_of(zone_id)) {
    throw invalid_input("changes/zone zoneID", zone["zoneID"]);
  }
  ZoneChanges out;
  out.zone_id = zone["zoneID"];
  out.sync_token = require_text(zone, "syncToken");
  out.more_coming = require_flag(zone, "moreComing");
  require_list(zone, "records");
  for (auto& record : zone["records"]) {
    if (record.is_object() && record.contains("serverErrorCode")) {
      database.session()._raise_error(record["serverErrorCode"], reason_of(record));
    }
    out.records.push_back(read_record(std::move(record)));
  }
  return out;
}

std::vector<ChangedRecord> lookup_records(const PhotoLibrary& library, const std::vector<std::string>& record_names) {
  std::vector<ChangedRecord> out;
  for (size_t start = 0; start < record_names.size(); start += LOOKUP_BATCH) {
    const size_t end = std::min(record_names.size(), start + LOOKUP_BATCH);
    ordered_json wanted = ordered_json::array();
    for (size_t i = start; i < end; ++i) wanted.push_back({{"recordName", record_names[i]}});
    ordered_json reply = post_change_request(
        library, "/records/lookup",
        {{"records", std::move(wanted)}, {"zoneID", library.zone_id()}, {"desiredKeys", desired_keys()}}, false);
    auto& records = reply["records"];
    require_list(reply, "records");
    if (records.size() != end - start) throw invalid_input("records/lookup records", records);
    for (size_t i = 0; i < records.size(); ++i) {
      auto& record = records[i];
      if (const auto* code = record.is_object() ? find_key(record, "serverErrorCode") : nullptr) {
        if (*code != "NOT_FOUND") library.session()._raise_error(*code, reason_of(record));
        ChangedRecord gone;
        gone.record_name = record_names[start + i];
        gone.deleted = true;
        gone.record = {{"recordName", gone.record_name}, {"deleted", true}};
        out.push_back(std::move(gone));
        continue;
      }
      ChangedRecord found = read_record(std::move(record));
      if (found.record_name != record_names[start + i]) throw invalid_input("records/lookup recordName", found.record);
      out.push_back(std::move(found));
    }
  }
  return out;
}

PairedAssets pair_assets(const PhotoLibrary& library, const std::vector<ChangedRecord>& records) {
  std::unordered_map<std::string, const ChangedRecord*> masters;
  for (const auto& record : records) {
    if (record.type == ChangedRecordType::MASTER && !record.deleted) masters[record.record_name] = &record;
  }
  std::vector<const ChangedRecord*> assets;
  std::vector<std::string> missing;
  for (const auto& record : records) {
    if (record.type != ChangedRecordType::ASSET || record.deleted) continue;
    assets.push_back(&record);
    if (auto master = record.master_name(); master && !masters.contains(*master)) missing.push_back(*master);
  }
  std::sort(missing.begin(), missing.end());
  missing.erase(std::unique(missing.begin(), missing.end()), missing.end());
  std::vector<ChangedRecord> looked_up = lookup_records(library, missing);
  for (const auto& record : looked_up) {
    if (record.type == ChangedRecordType::MASTER && !record.deleted) masters.emplace(record.record_name, &record);
  }

  PairedAssets out;
  std::unordered_map<std::string, bool> named;
  for (const ChangedRecord* asset : assets) {
    const auto master_name = asset->master_name();
    const auto master = master_name ? masters.find(*master_name) : masters.end();
    if (master == masters.end()) {
      out.unpaired_assets.push_back(*asset);
      continue;
    }
    named[*master_name] = true;
    out.assets.emplace_back(master->second->record, asset->record);
  }
  for (const auto& record : records) {
    if (record.type == ChangedRecordType::MASTER && !record.deleted && !named.contains(record.record_name)) {
      out.lone_masters.push_back(record);
    }
  }
  return out;
}

}  // namespace zelnor
