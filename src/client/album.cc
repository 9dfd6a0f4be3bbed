/*
 * Walks the listing of a photo album page by page and joins each page's master records to their
 * asset records to yield PhotoAssets. An album and its running walks share one State, whose offset
 * is the start rank of the next page query and moves on as the consumer advances. State turns the
 * offset into a request, retries broken transfers and hands the reply to split_lean or
 * split_records, which both produce a Page for the walk in photos() to consume. The number of
 * assets comes from a separate count query that leaves the offset alone.
 */
#include "client/album.h"

#include <algorithm>
#include <iterator>
#include <limits>
#include <random>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "client/backoff.h"
#include "client/listing_page.h"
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

// One page of a walk: the master records in response order and the asset
// records by the master they belong to. Only the page being walked is held.
// A page the lean reader read keeps its records there; any other page is a
// JSON tree.
struct Page {
  // Set for a page from the lean reader, null for a JSON page. The record pointers and name views
  // in the next two members point into the page it owns, so it has to live as long as they do.
  std::shared_ptr<const listing::Page> lean;
  std::vector<const listing::Record*> lean_masters;
  // By master name, then in page order: the last of a name is the one that counts.
  std::vector<std::pair<std::string_view, const listing::Record*>> lean_assets;
  std::vector<ordered_json> masters;
  std::unordered_map<std::string, ordered_json> assets;
  size_t next = 0;

  [[nodiscard]] size_t size() const { return lean ? lean_masters.size() : masters.size(); }
};

Logger& photos_logger() { return Logger::get(PHOTOS_LOGGER); }

// New tries of a listing page whose body broke off, before the walk gives up.
constexpr int PAGE_RETRIES = 3;

double jitter() {
  thread_local std::mt19937 generator(std::random_device{}());
  return std::uniform_real_distribution<double>(0.0, 1.0)(generator);
}

// The text that names a record in a log line, whatever the record holds.
std::string record_label(const ordered_json& record) {
  const auto* name = find_key(record, "recordName");
  if (name != nullptr && name->is_string()) return name->get<std::string>();
  return name == nullptr ? std::string("(no name)") : name->dump();
}

// An asset record that names no master cannot be paired; it is left out and
// its master, if any, is skipped by the walk.
Page split_records(ordered_json reply) {
  Page page;
  // A reply without a records array is an error and not an empty page, because an empty page would
  // end the walk as if the album were finished.
  if (!reply.is_object() || !reply.contains("records")) throw MissingKeyError("records");
  auto& records = reply["records"];
  if (!records.is_array()) throw MissingKeyError("records");
  for (auto& record : records) {
    const auto* type = find_key(record, "recordType");
    if (type == nullptr || !type->is_string()) continue;
    if (*type == "CPLAsset") {
      const auto* fields = find_key(record, "fields");
      const auto* master_ref = fields == nullptr ? nullptr : find_key(*fields, "masterRef");
      const auto* value = master_ref == nullptr ? nullptr : find_key(*master_ref, "value");
      const auto* key = value == nullptr ? nullptr : find_key(*value, "recordName");
      if (key == nullptr || !key->is_string()) {
        photos_logger().error("Skipping asset record {}: it names no master record", record_label(record));
        continue;
      }
      // The key points into the record, so its text is copied out before the record is moved away.
      std::string name = key->get<std::string>();
      // When two assets name the same master the later one replaces the earlier, which is the
      // choice lean_asset_of makes for lean pages.
      page.assets.insert_or_assign(std::move(name), std::move(record));
    } else if (*type == "CPLMaster") {
      page.masters.push_back(std::move(record));
    }
  }
  return page;
}

std::string lean_label(const listing::Record& record) {
  return record.name.kind == listing::Kind::TEXT ? std::string(record.name.text) : std::string("(no name)");
}

Page split_lean(std::shared_ptr<const listing::Page> lean) {
  Page page;
  for (const auto& record : lean->records) {
    if (record.type == listing::RecordType::ASSET) {
      if (record.master_ref.kind != listing::Kind::TEXT) {
        photos_logger().error("Skipping asset record {}: it names no master record", lean_label(record));
        continue;
      }
      page.lean_assets.emplace_back(record.master_ref.text, &record);
    } else if (record.type == listing::RecordType::MASTER) {
      page.lean_masters.push_back(&record);
    }
  }
  // Records lie in page order, so their addresses break ties in that order.
  std::sort(page.lean_assets.begin(), page.lean_assets.end());
  page.lean = std::move(lean);
  return page;
}

// Finds the asset of a master by binary search, so lean_assets must be sorted by name. With
// entries a, b, b, c and the master b, upper_bound stops at c and the entry before it is the
// second b, the last one on the page.
const listing::Record* lean_asset_of(const Page& page, const listing::Record& master) {
  if (master.name.kind != listing::Kind::TEXT) return nullptr;
  const std::string_view name = master.name.text;
  const auto after = std::upper_bound(page.lean_assets.begin(), page.lean_assets.end(), name,
                                      [](std::string_view key, const auto& entry) { return key < entry.first; });
  if (after == page.lean_assets.begin() || std::prev(after)->first != name) return nullptr;
  return std::prev(after)->second;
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

  [[nodiscard]] RequestOptions post_options(std::string text) const {
    RequestOptions options;
    options.data = std::move(text);
    options.headers = {{"Content-type", "text/plain"}};
    options.logger_name = std::string(PHOTOS_LOGGER);
    return options;
  }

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

  // Sends the page query for the current offset. The offset is read here, at the moment of
  // sending, so a change made by the consumer or by the before_page hook counts for this page.
  Response page_request(const JsonReader& reader = {}) {
    if (body_head.empty()) make_body_text();
    const std::string rank = std::to_string(offset);
    std::string text;
    text.reserve(body_head.size() + rank.size() + body_tail.size());
    text.append(body_head).append(rank).append(body_tail);
    RequestOptions options = post_options(std::move(text));
    options.json_reader = reader;
    return session->post(url_with_params(service_endpoint + "/records/query", *params), options);
  }

  // The next page, read by the lean reader when it can vouch for it.
  Page next_page() {
    // Filled by the callback while page_request runs, and looked at only after it returns. When
    // the reader declines it stays null and the reply is read as a JSON tree instead.
    std::shared_ptr<const listing::Page> lean;
    Response response = page_request([&lean](std::string& reply) {
      lean = listing::read_page(reply);
      return lean != nullptr;
    });
    if (lean) return split_lean(std::move(lean));
    return split_records(response.json());
  }

  // A page whose body broke off is asked again after a pause. A refusal
  // (503) is not: asking a throttling service again only prolongs it.
  Page next_page_retrying() {
    // With PAGE_RETRIES at 3 there are up to four requests: failures one to three pause and go
    // round again, the fourth is rethrown. Other exceptions leave at once. The offset does not
    // change in between, so each try asks for the same page.
    for (int retry = 1;; ++retry) {
      try {
        return next_page();
      } catch (const HttpTransferError& error) {
        if (retry > PAGE_RETRIES) throw;
        const auto pause = backoff_pause(retry, jitter(), backoff_unit());
        photos_logger().warning("A listing page of {} broke off ({}); asking again in {:.1f} s, try {} of {}",
                                name, error.what(), static_cast<double>(pause.count()) / 1000.0, retry + 1,
                                PAGE_RETRIES + 1);
        std::this_thread::sleep_for(pause);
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

// A single try without the lean reader: a broken transfer goes straight to the caller, and the
// offset stays where it was.
Response PhotoAlbum::photos_request() { return state_->page_request(); }

functional::Seq<PhotoAsset> PhotoAlbum::photos() {
  // The walk shares the album's state, so increment_offset() between two
  // assets moves the start of the next page.
  return functional::Seq<PhotoAsset>(
      [state = state_, page = Page{}, started = false]() mutable -> std::optional<PhotoAsset> {
        // The offset moves past an asset only when the consumer comes back for the next one, so
        // while an asset is being handled the offset is its rank. From 0 with three masters of
        // which the second has no asset: the first is yielded at 0, the second is skipped at 1,
        // the third is yielded at 2, and the next query starts at 3.
        if (started) state->offset += 1;
        started = true;
        // A master that cannot be paired costs that asset only; it still
        // holds its place in the listing, so the offset counts it.
        for (;;) {
          if (page.next >= page.size()) {
            page = Page{};  // drop the old page before the next one arrives
            // Runs once per page, not once per try, and after the offset was moved, so the hook
            // sees the rank about to be asked for and can still change it.
            if (state->before_page) state->before_page();
            page = state->next_page_retrying();
            // A page without masters ends the walk, even if it holds asset records. A page whose
            // masters were all skipped does not: the loop goes on to the next one.
            if (page.size() == 0) return std::nullopt;
          }
          if (page.lean) {
            const listing::Record& master = *page.lean_masters[page.next++];
            // The asset takes a share of the page, so it stays usable after the walk has dropped
            // that page.
            if (const auto* asset = lean_asset_of(page, master)) return PhotoAsset(page.lean, master, *asset);
            photos_logger().error("Skipping master record {}: its asset record is missing from the listing",
                                  lean_label(master));
            state->offset += 1;
            continue;
          }
          // Each master is taken once, so it is moved out; the asset record below is copied,
          // because another master on the page may bear the same name.
          ordered_json master = std::move(page.masters[page.next++]);
          const auto* id = find_key(master, "recordName");
          const auto asset = id != nullptr && id->is_string() ? page.assets.find(id->get<std::string>())
                                                              : page.assets.end();
          if (asset != page.assets.end()) return PhotoAsset(std::move(master), asset->second);
          photos_logger().error("Skipping master record {}: its asset record is missing from the listing",
                                record_label(master));
          state->offset += 1;
        }
      });
}

// Asks for the count of obj_type in the album's zone, as a batch of one query, and reads
// fields.itemCount.value of the first record. A missing step on the way is an error, not a count
// of 0.
int64_t PhotoAlbum::length() {
  ordered_json body = {
      {"batch",
       {{{"resultsLimit", 1},
         {"query",
          {{"filterBy",
            {{"fieldName", "indexCountID"},
             {"fieldValue", {{"type", "STRING_LIST"}, {"value", {state_->obj_type}}}},
             {"comparator", "IN"}}},
           {"recordType", "HyperionIndexCountLookup"}}},
         {"zoneWide", true},
         {"zoneID", state_->zone_id}}}},
  };
  auto reply = state_->session
                   ->post(url_with_params(state_->service_endpoint + "/internal/records/query/batch",
                                          *state_->params),
                          state_->post_options(json_dumps(body)))
                   .json();
  const auto& batch = require_key(reply, "batch");
  if (!batch.is_array() || batch.empty()) throw MissingKeyError("batch");
  const auto& records = require_key(batch[0], "records");
  if (!records.is_array() || records.empty()) throw MissingKeyError("records");
  const auto& count = require_key(require_key(require_key(records[0], "fields"), "itemCount"), "value");
  // Accepts the count as text or as a number.
  return count.is_string() ? std::stoll(count.get<std::string>()) : require_integer(require_key(require_key(records[0], "fields"), "itemCount"), "value");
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
