#include "client/album.h"

#include <limits>
#include <random>
#include <thread>
#include <utility>

#include "client/album_page.h"
#include "client/backoff.h"
#include "client/log.h"
#include "client/record.h"
#include "client/session.h"

namespace zelnor {
namespace {

using nlohmann::ordered_json;

ordered_json filter_map(std::string_view field_name, std::string_view type, ordered_json value) {
  return {{"fieldName", field_name},
          {"fieldValue", {{"type", type}, {"value", std::move(value)}}},
          {"comparator", "EQUALS"}};
}

Logger& photos_logger() { return Logger::get(PHOTOS_LOGGER); }

// New tries of a listing page whose body broke off, before the walk gives up.
constexpr int PAGE_RETRIES = 3;

double jitter() {
  thread_local std::mt19937 generator(std::random_device{}());
  return std::uniform_real_distribution<double>(0.0, 1.0)(generator);
}

}  // namespace

struct PhotoAlbum::State {
  std::shared_ptr<const PhotoParams> params;
  TrelvaneSession* session;
  std::string service_endpoint;
  std::string name;
  std::string list_type;
  std::string obj_type;
  ordered_json query_filter;
  int64_t page_size;
  ordered_json zone_id;
  int64_t offset = 0;
  std::function<void()> before_page{};
  std::optional<std::string> walk_sync_token{};

  // The page query's text around its start rank, the only part that changes
  // from page to page: made once from the query as a tree, so the bytes sent
  // are those of the tree's text.
  std::string body_head{};
  std::string body_tail{};

  // Splits the query text around the start rank. The head ends just before the minus sign of the
  // marker -9223372036854775808 and the tail starts after its last digit, so an offset of 200 is
  // sent as head, 200, tail.
  void make_body_text() {
    // The rank comes first after fixed text, so the marker's first
    // appearance is the rank's place.
    constexpr int64_t MARKER = std::numeric_limits<int64_t>::min();
    ordered_json filters = ordered_json::array();
    filters.push_back(filter_map("startRank", "INT64", MARKER));
    filters.push_back(filter_map("direction", "STRING", "ASCENDING"));
    // A null query_filter, the constructor's default, adds nothing. The album's own filters come
    // after the fixed two, so they cannot hold the first marker in the text.
    if (query_filter.is_array()) {
      for (const auto& filter : query_filter) filters.push_back(filter);
    }
    // The limit counts records, not photos: a photo takes a master and an asset record, so a
    // page_size of 100 asks for 200.
    ordered_json body = {
        {"query", {{"filterBy", std::move(filters)}, {"recordType", list_type}}},
        {"resultsLimit", page_size * 2},
        {"desiredKeys", desired_keys()},
        {"zoneID", zone_id},
    };
    const std::string text = json_dumps(body);
    const std::string marker = std::to_string(MARKER);
    const size_t at = text.find(marker);
    body_head = text.substr(0, at);
    body_tail = text.substr(at + marker.size());
  }

  [[nodiscard]] PageQuery page_query(int64_t rank) {
    if (body_head.empty()) make_body_text();
    const std::string rank_text = std::to_string(rank);
    PageQuery query{url_with_params(service_endpoint + "/records/query", *params), {}};
    query.body.reserve(body_head.size() + rank_text.size() + body_tail.size());
    query.body.append(body_head).append(rank_text).append(body_tail);
    return query;
  }

  [[nodiscard]] PageQuery count_query() const {
    ordered_json body = {
        {"batch",
         {{{"resultsLimit", 1},
           {"query",
            {{"filterBy",
              {{"fieldName", "indexCountID"},
               {"fieldValue", {{"type", "STRING_LIST"}, {"value", {obj_type}}}},
               {"comparator", "IN"}}},
             {"recordType", "HyperionIndexCountLookup"}}},
           {"zoneWide", true},
           {"zoneID", zone_id}}}},
    };
    return {url_with_params(service_endpoint + "/internal/records/query/batch", *params), json_dumps(body)};
  }

  AlbumPage next_page() { return fetch_album_page(*session, page_query(offset)); }

  // A page whose body broke off is asked again after a pause. A refusal
  // (503) is not: asking a throttling service again only prolongs it.
  AlbumPage next_page_retrying() {
    for (int retry = 1;; ++retry) {
      try {
        return next_page();
      } catch (const HttpTransferError& error) {
        if (retry > PAGE_RETRIES) throw;
        const auto pause = backoff_pause(retry, jitter(), backoff_unit());
        photos_logger().warning("A listing page of {} broke off ({}); asking again in {:.1f} s, try {} of {}",
                                name, error.what(), static_cast<double>(pause.count()) / 1000.0, retry + 1,
                                PAGE_RETRIES + 1);
        // Through the session, so that the program's watchdog is fed meanwhile.
        session->pause(pause);
      }
    }
  }
};

ordered_json zone_or_primary(const ordered_json& zone_id) {
  if (zone_id.is_null() || zone_id.empty()) return {{"zoneName", "PrimarySync"}};
  return zone_id;
}

PhotoAlbum::PhotoAlbum(std::shared_ptr<const PhotoParams> params, TrelvaneSession& session,
                       std::string service_endpoint, std::string name, std::string list_type,
                       std::string obj_type, ordered_json query_filter, int64_t page_size,
                       const ordered_json& zone_id)
    : state_(std::make_shared<State>(State{
          .params = std::move(params),
          .session = &session,
          .service_endpoint = std::move(service_endpoint),
          .name = std::move(name),
          .list_type = std::move(list_type),
          .obj_type = std::move(obj_type),
          .query_filter = std::move(query_filter),
          .page_size = page_size,
          .zone_id = zone_or_primary(zone_id),
      })) {}

// A copy gets a State of its own, starting at the source's current offset and with the same
// before_page hook; from then on the two move apart.
PhotoAlbum::PhotoAlbum(const PhotoAlbum& other) : state_(std::make_shared<State>(*other.state_)) {}

// Replaces the State rather than writing into it. A walk started earlier keeps the old State and
// goes on undisturbed, but increment_offset() on this album no longer reaches it.
PhotoAlbum& PhotoAlbum::operator=(const PhotoAlbum& other) {
  if (this != &other) state_ = std::make_shared<State>(*other.state_);
  return *this;
}

PhotoAlbum::~PhotoAlbum() = default;

const std::string& PhotoAlbum::title() const { return state_->name; }
const std::string& PhotoAlbum::list_type() const { return state_->list_type; }
const std::string& PhotoAlbum::obj_type() const { return state_->obj_type; }
const ordered_json& PhotoAlbum::query_filter() const { return state_->query_filter; }
int64_t PhotoAlbum::page_size() const { return state_->page_size; }
const ordered_json& PhotoAlbum::zone_id() const { return state_->zone_id; }
const std::string& PhotoAlbum::service_endpoint() const { return state_->service_endpoint; }
const PhotoParams& PhotoAlbum::params() const { return *state_->params; }
TrelvaneSession& PhotoAlbum::session() const { return *state_->session; }
int64_t PhotoAlbum::offset() const { return state_->offset; }
void PhotoAlbum::increment_offset(int64_t value) { state_->offset += value; }
void PhotoAlbum::set_before_page(std::function<void()> hook) { state_->before_page = std::move(hook); }

Response PhotoAlbum::photos_request() {
  PageQuery query = state_->page_query(state_->offset);
  return state_->session->post(query.url, photos_post_options(std::move(query.body)));
}

PageQuery PhotoAlbum::page_query(int64_t rank) const { return state_->page_query(rank); }
PageQuery PhotoAlbum::count_query() const { return state_->count_query(); }
const std::optional<std::string>& PhotoAlbum::walk_sync_token() const { return state_->walk_sync_token; }

functional::Seq<PhotoAsset> PhotoAlbum::photos() {
  // The walk shares the album's state, so increment_offset() between two
  // assets moves the start of the next page.
  return functional::Seq<PhotoAsset>(
      // The page sits behind a pointer: the pull function must be copyable.
      [state = state_, page = std::make_shared<AlbumPage>(), next = size_t{0}, started = false,
       first_page = true]() mutable -> std::optional<PhotoAsset> {
        if (started) state->offset += 1;
        started = true;
        // A master that cannot be paired costs that asset only; it still
        // holds its place in the listing, so the offset counts it.
        for (;;) {
          if (next >= page->size()) {
            *page = AlbumPage{};  // drop the old page before the next one arrives
            next = 0;
            if (state->before_page) state->before_page();
            *page = state->next_page_retrying();
            if (first_page) state->walk_sync_token = page->sync_token();
            first_page = false;
            if (page->size() == 0) return std::nullopt;
          }
          if (auto asset = page->take_asset(next++)) return asset;
          state->offset += 1;
        }
      });
}

int64_t PhotoAlbum::length() {
  PageQuery query = state_->count_query();
  return album_count(state_->session->post(query.url, photos_post_options(std::move(query.body))).json());
}

int64_t album_count(const ordered_json& reply) {
  const auto& batch = require_key(reply, "batch");
  if (!batch.is_array() || batch.empty()) throw MissingKeyError("batch");
  const auto& records = require_key(batch[0], "records");
  if (!records.is_array() || records.empty()) throw MissingKeyError("records");
  const auto& item_count = require_key(require_key(records[0], "fields"), "itemCount");
  const auto& count = require_key(item_count, "value");
  return count.is_string() ? std::stoll(count.get<std::string>()) : require_integer(item_count, "value");
}

// A field that the listing code or PhotoAsset reads has to be asked for here: pairing needs
// recordName, recordType and masterRef, dimensions() needs resOriginalWidth and resOriginalHeight,
// and each version needs the Res and FileType fields of its prefix. The list is built at the first
// call and shared after that.
const ordered_json& desired_keys() {
  static const ordered_json keys = {
      "resJPEGFullWidth", "resJPEGFullHeight", "resJPEGFullFileType", "resJPEGFullFingerprint",
      "resJPEGFullRes", "resJPEGLargeWidth", "resJPEGLargeHeight", "resJPEGLargeFileType",
      "resJPEGLargeFingerprint", "resJPEGLargeRes", "resJPEGMedWidth", "resJPEGMedHeight",
      "resJPEGMedFileType", "resJPEGMedFingerprint", "resJPEGMedRes", "resJPEGThumbWidth",
      "resJPEGThumbHeight", "resJPEGThumbFileType", "resJPEGThumbFingerprint", "resJPEGThumbRes",
      "resVidFullWidth", "resVidFullHeight", "resVidFullFileType", "resVidFullFingerprint",
      "resVidFullRes", "resVidMedWidth", "resVidMedHeight", "resVidMedFileType",
      "resVidMedFingerprint", "resVidMedRes", "resVidSmallWidth", "resVidSmallHeight",
      "resVidSmallFileType", "resVidSmallFingerprint", "resVidSmallRes", "resSidecarWidth",
      "resSidecarHeight", "resSidecarFileType", "resSidecarFingerprint", "resSidecarRes",
      "itemType", "dataClassType", "filenameEnc", "originalOrientation", "resOriginalWidth",
      "resOriginalHeight", "resOriginalFileType", "resOriginalFingerprint", "resOriginalRes",
      "resOriginalAltWidth", "resOriginalAltHeight", "resOriginalAltFileType",
      "resOriginalAltFingerprint", "resOriginalAltRes", "resOriginalVidComplWidth",
      "resOriginalVidComplHeight", "resOriginalVidComplFileType", "resOriginalVidComplFingerprint",
      "resOriginalVidComplRes", "isDeleted", "isExpunged", "dateExpunged", "remappedRef",
      "recordName", "recordType", "recordChangeTag", "masterRef", "adjustmentRenderType",
      "assetDate", "addedDate", "isFavorite", "isHidden", "orientation", "duration",
      "assetSubtype", "assetSubtypeV2", "assetHDRType", "burstFlags", "burstFlagsExt", "burstId",
      "captionEnc", "locationEnc", "locationV2Enc", "locationLatitude", "locationLongitude",
      "adjustmentType", "timeZoneOffset", "vidComplDurValue", "vidComplDurScale",
      "vidComplDispValue", "vidComplDispScale", "keywordsEnc", "extendedDescEnc",
      "adjustedMediaMetaDataEnc", "adjustmentSimpleDataEnc", "vidComplVisibilityState",
      "customRenderedValue", "containerId", "itemId", "position", "isKeyAsset"};
  return keys;
}

}  // namespace zelnor
