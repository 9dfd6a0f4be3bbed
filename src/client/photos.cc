#include "client/photos.h"

#include <utility>

#include "client/encoding.h"
#include "client/exceptions.h"
#include "client/log.h"
#include "client/record.h"
#include "client/service.h"
#include "client/session.h"

namespace zelnor {
namespace {

using nlohmann::ordered_json;

// The slashes at both ends let the root and the library type be joined directly, so the root must
// not end in a slash.
constexpr std::string_view DATABASE_PATH = "/database/1/com.apple.photos.cloud/production/";

ordered_json record_query(const std::string& service_endpoint, const PhotoParams& params,
                          TrelvaneSession& session, std::string_view record_type,
                          const ordered_json& zone_id) {
  ordered_json body = {{"query", {{"recordType", record_type}}}, {"zoneID", zone_id}};
  return session.post(url_with_params(service_endpoint + "/records/query", params), photos_post(body))
      .json();
}

// The result points into `reply`, which the caller must keep in a variable while using it. An
// empty list is reported like a missing "records" key.
const ordered_json& first_record(const ordered_json& reply) {
  const auto& records = require_key(reply, "records");
  if (!records.is_array() || records.empty()) throw MissingKeyError("records");
  return records[0];
}

// array() fixes the outer type, giving a list that holds one filter object.
ordered_json parent_filter(const std::string& folder_id) {
  return ordered_json::array({{{"fieldName", "parentId"},
                               {"comparator", "EQUALS"},
                               {"fieldValue", {{"type", "STRING"}, {"value", folder_id}}}}});
}

// The name arrives as base64 text. A value that is not a string, does not decode or is not UTF-8
// raises the same error, which shows the whole field.
std::string album_name(const ordered_json& fields) {
  const auto& field = require_key(fields, "albumNameEnc");
  const auto& value = require_key(field, "value");
  auto decoded = value.is_string() ? base64_decode(value.get_ref<const std::string&>()) : std::nullopt;
  if (!decoded || !is_valid_utf8(*decoded)) throw invalid_input("Parsing albumNameEnc", field);
  return *decoded;
}

// Works on a copy, so the caller's parameters stay without the two flags. The result is const
// because libraries and albums share it.
std::shared_ptr<const PhotoParams> with_flags(const PhotoParams& params) {
  auto copy = std::make_shared<PhotoParams>(params);
  copy->emplace_back("remapEnums", "True");
  copy->emplace_back("getCurrentSyncToken", "True");
  return copy;
}

// A free function because the PhotosService constructor needs the endpoint before its base class
// and service_root_ exist.
std::string endpoint_of(const std::string& service_root, std::string_view library_type) {
  return service_root + std::string(DATABASE_PATH) + std::string(library_type);
}

}  // namespace

RequestOptions photos_post(const ordered_json& body) {
  RequestOptions options;
  options.data = json_dumps(body);
  options.headers = {{"Content-type", "text/plain"}};
  options.logger_name = std::string(PHOTOS_LOGGER);
  return options;
}

bool is_root_folder(std::string_view record_name) {
  return record_name == "----Root-Folder----" || record_name == "----Project-Root-Folder----";
}

AlbumRecord read_album_record(const ordered_json& record) {
  const auto& fields = require_key(record, "fields");
  AlbumRecord entry{require_key(record, "recordName").get<std::string>(), album_name(fields), 0, ""};
  if (const auto* type = find_key(fields, "albumType")) {
    if (const auto* value = find_key(*type, "value"); value && value->is_number()) {
      entry.album_type = value->get<int64_t>();
    }
  }
  if (const auto* parent = find_key(fields, "parentId")) {
    if (const auto* value = find_key(*parent, "value"); value && value->is_string()) {
      entry.parent_id = value->get<std::string>();
    }
  }
  return entry;
}

// "Videos" gives one filter with smartAlbum EQUALS "VIDEO"; "Bursts" has no smart_album value and
// gives null.
ordered_json AlbumKind::query_filter() const {
  if (smart_album.empty()) return nullptr;
  return ordered_json::array({{{"fieldName", "smartAlbum"},
                               {"comparator", "EQUALS"},
                               {"fieldValue", {{"type", "STRING"}, {"value", smart_album}}}}});
}

PhotoLibrary::PhotoLibrary(std::string service_endpoint, std::shared_ptr<const PhotoParams> params,
                           TrelvaneSession& session, ordered_json zone_id, std::string library_type)
    : service_endpoint_(std::move(service_endpoint)),
      params_(std::move(params)),
      session_(&session),
      zone_id_(std::move(zone_id)),
      library_type_(std::move(library_type)) {
  auto reply = record_query(service_endpoint_, *params_, *session_, "CheckIndexingState", zone_id_);
  const auto& state = require_key(require_key(require_key(first_record(reply), "fields"), "state"),
                                  "value");
  if (state != "FINISHED") {
    throw TrelvaneServiceNotActivatedException(
        "Apple iCloud Photo Library has not finished indexing yet", std::nullopt);
  }
  if (const auto* token = find_key(reply, "syncToken"); token != nullptr && token->is_string()) {
    checked_sync_token_ = token->get<std::string>();
  }
}

PhotoAlbum PhotoLibrary::album_of(const AlbumKind& kind) const {
  return PhotoAlbum(params_, *session_, service_endpoint_, std::string(kind.name),
                    std::string(kind.list_type), std::string(kind.obj_type), kind.query_filter(),
                    100, zone_id_);
}

// The album has an empty name and no filter; the list and object types alone select its contents.
PhotoAlbum PhotoLibrary::all() const {
  return PhotoAlbum(params_, *session_, service_endpoint_, "",
                    std::string(WHOLE_COLLECTION.list_type), std::string(WHOLE_COLLECTION.obj_type),
                    nullptr, 100, zone_id_);
}

PhotoAlbum PhotoLibrary::recently_deleted() const {
  return PhotoAlbum(params_, *session_, service_endpoint_, "",
                    std::string(RECENTLY_DELETED.list_type), std::string(RECENTLY_DELETED.obj_type),
                    nullptr, 100, zone_id_);
}

std::vector<AlbumRecord> PhotoLibrary::album_records() {
  std::vector<AlbumRecord> found;
  if (library_type_ == "shared") return found;
  auto reply = record_query(service_endpoint_, *params_, *session_, "CPLAlbumByPositionLive", zone_id_);
  for (const auto& record : require_key(reply, "records")) {
    const std::string& folder_id = require_key(record, "recordName").get_ref<const std::string&>();
    if (is_root_folder(folder_id)) continue;
    const auto& fields = require_key(record, "fields");
    if (const auto* deleted = find_key(fields, "isDeleted")) {
      if (const auto* value = find_key(*deleted, "value"); value && is_set(*value)) continue;
    }
    found.push_back(read_album_record(record));
  }
  return found;
}

// The record's id is used twice, in the object type and in the parent filter: id "A1" gives the
// type "CPLContainerRelationNotDeletedByAssetDate:A1" and parentId EQUALS "A1".
PhotoAlbum PhotoLibrary::album_of_record(const AlbumRecord& record) const {
  return PhotoAlbum(params_, *session_, service_endpoint_, record.name, "CPLContainerRelationLiveByAssetDate",
                    "CPLContainerRelationNotDeletedByAssetDate:" + record.record_name,
                    parent_filter(record.record_name), 100, zone_id_);
}

// The smart folders must go in first: a user album called "Videos" then takes over the second
// place instead of being overwritten.
AlbumMap PhotoLibrary::albums() {
  AlbumMap albums;
  for (const auto& kind : SMART_FOLDERS) albums.insert_or_assign(std::string(kind.name), album_of(kind));
  for (const AlbumRecord& record : album_records()) albums.insert_or_assign(record.name, album_of_record(record));
  return albums;
}

// The base class is initialised before service_root_, so the endpoint is built while
// `service_root` still holds its text.
PhotosService::PhotosService(std::string service_root, TrelvaneSession& session,
                             const PhotoParams& params)
    : PhotoLibrary(endpoint_of(service_root, "private"), with_flags(params), session,
                   {{"zoneName", "PrimarySync"}}, "private"),
      service_root_(std::move(service_root)) {}

std::string PhotosService::get_service_endpoint(std::string_view library_type) const {
  return endpoint_of(service_root_, library_type);
}

// An empty result is not stored, so the next call asks the service again. The shared empty map
// gives that case something to return by reference, as the local map ends with the call.
const LibraryMap& PhotosService::private_libraries() {
  if (!private_libraries_) {
    auto libraries = fetch_libraries("private");
    if (libraries.empty()) {
      static const LibraryMap none;
      return none;
    }
    private_libraries_ = std::move(libraries);
  }
  return *private_libraries_;
}

const LibraryMap& PhotosService::shared_libraries() {
  if (!shared_libraries_) {
    auto libraries = fetch_libraries("shared");
    if (libraries.empty()) {
      static const LibraryMap none;
      return none;
    }
    shared_libraries_ = std::move(libraries);
  }
  return *shared_libraries_;
}

LibraryMap PhotosService::fetch_libraries(std::string_view library_type) {
  LibraryMap libraries;
  try {
    std::string endpoint = get_service_endpoint(library_type);
    auto reply = session_->post(endpoint + "/zones/list", photos_post(ordered_json::object())).json();
    for (const auto& zone : require_key(reply, "zones")) {
      if (const auto* deleted = find_key(zone, "deleted"); deleted && *deleted == true) continue;
      const auto& zone_id = require_key(zone, "zoneID");
      std::string zone_name = require_key(zone_id, "zoneName").get<std::string>();
      libraries.insert_or_assign(
          zone_name, PhotoLibrary(endpoint, params_, *session_, zone_id, std::string(library_type)));
    }
  } catch (const std::exception& error) {
    Logger::get(PHOTOS_LOGGER).error("library exception: {}", error.what());
  }
  return libraries;
}

// Created at first use. If the constructor throws, photos_ stays empty and the next call tries
// again.
PhotosService& TrelvaneService::photos() {
  if (!photos_) {
    photos_ = std::make_shared<PhotosService>(_get_webservice_url("ckdatabasews"), session(),
                                              params());
  }
  return *photos_;
}

}  // namespace zelnor
