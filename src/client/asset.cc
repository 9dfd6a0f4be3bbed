#include "client/asset.h"

#include <array>
#include <cmath>
#include <memory>
#include <span>

#include <curl/curl.h>

#include "client/encoding.h"
#include "client/file_match.h"
#include "client/listing_page.h"
#include "client/log.h"
#include "client/naming.h"
#include "client/record.h"
#include "client/session.h"
#include "client/url_policy.h"

namespace zelnor {
namespace {

using nlohmann::ordered_json;

Logger& photos_logger() { return Logger::get(PHOTOS_LOGGER); }

const ordered_json& fields_of(const ordered_json& record) { return require_key(record, "fields"); }

// The `value` of a record field, or nullptr when the field or its value is missing.
const ordered_json* field_value(const ordered_json& fields, std::string_view name) {
  const auto* field = find_key(fields, name);
  return field == nullptr ? nullptr : find_key(*field, "value");
}

std::optional<DateTime> datetime_from_millis(const ordered_json& value) {
  if (!value.is_number()) return std::nullopt;
  return datetime_from_unix_seconds(value.get<double>() / 1000.0);
}

// Reads one version whole or throws, so a half-filled one is not returned. The prefix resOriginal,
// for instance, leads to the fields resOriginalRes and resOriginalFileType. The lean counterpart
// of these demands is is_readable, so a change here belongs there too.
AssetVersion read_version(const ordered_json& fields, std::string_view prefix) {
  std::string res_key = std::string(prefix) + "Res";
  std::string type_key = std::string(prefix) + "FileType";
  const auto* res = field_value(fields, res_key);
  if (res == nullptr || !is_set(*res)) throw InvalidValueError("Expected " + res_key + ", but missing it");
  const auto* type = field_value(fields, type_key);
  if (type == nullptr || !type->is_string() || !is_set(*type)) {
    throw InvalidValueError("Expected " + type_key + ", but missing it");
  }
  return AssetVersion{
      .size = require_integer(*res, "size"),
      .url = require_text(*res, "downloadURL"),
      .type = type->get<std::string>(),
      .checksum = require_text(*res, "fileChecksum"),
  };
}

bool ends_with_lower(const std::string& name, std::string_view suffix) {
  if (name.size() < suffix.size()) return false;
  for (size_t i = 0; i < suffix.size(); ++i) {
    char c = name[name.size() - suffix.size() + i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != suffix[i]) return false;
  }
  return true;
}

// Whether the transport may be handed `url`: absolute, http or https, with a
// host. Anything else (file:, a relative path, text that is no URL) would
// either read local files or fail like a lost connection and end the account.
bool is_fetchable_url(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> handle(curl_url(), &curl_url_cleanup);
  if (!handle || curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return false;
  char* scheme = nullptr;
  char* host = nullptr;
  // The order matters: each string is looked at only after curl has filled it in. If a step fails
  // the later pointers stay null, which curl_free accepts, so both can be freed below in any case.
  bool fetchable = curl_url_get(handle.get(), CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
                   curl_url_get(handle.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK && host[0] != '\0' &&
                   (std::string_view(scheme) == "https" || std::string_view(scheme) == "http");
  curl_free(scheme);
  curl_free(host);
  return fetchable;
}

// The members below as a JSON tree answers them: the one reading for assets
// made from trees, and for every case the lean records leave open, so errors
// and their texts are the same either way.
namespace tree {

// An absent filenameEnc gives nothing, while one that is there but malformed is an error. Under
// ENCRYPTED_BYTES the value SU1HLkpQRw== decodes to IMG.JPG.
std::optional<std::string> calculate_filename(const ordered_json& master) {
  const auto* field = find_key(fields_of(master), "filenameEnc");
  if (field == nullptr) return std::nullopt;
  const auto* type = find_key(*field, "type");
  if (type == nullptr || !type->is_string()) throw invalid_input("Parsing filenameEnc type", *field);
  const auto& encoding = type->get_ref<const std::string&>();
  if (encoding != "STRING" && encoding != "ENCRYPTED_BYTES") {
    throw invalid_input("Parsing filenameEnc type", *field);
  }
  const auto* value = find_key(*field, "value");
  if (value == nullptr || !value->is_string()) throw invalid_input("Parsing filenameEnc", *field);
  const auto& text = value->get_ref<const std::string&>();
  if (encoding == "STRING") return text;
  // The label is the service's: the value is plain base64, no key is involved.
  auto decoded = base64_decode(text);
  if (!decoded || !is_valid_utf8(*decoded)) throw invalid_input("Parsing filenameEnc", *field);
  return decoded;
}

int64_t size(const ordered_json& master) {
  const auto& res = require_key(require_key(fields_of(master), "resOriginalRes"), "value");
  return require_integer(res, "size");
}

std::pair<int64_t, int64_t> dimensions(const ordered_json& master) {
  const auto& fields = fields_of(master);
  return {require_integer(require_key(fields, "resOriginalWidth"), "value"),
          require_integer(require_key(fields, "resOriginalHeight"), "value")};
}

// A missing or unusable step falls back to local_epoch(), so a bad asset date does not stop the
// photo. added_date() below makes the opposite choice and throws.
DateTime asset_date(const ordered_json& asset) {
  const auto* fields = find_key(asset, "fields");
  const auto* value = fields == nullptr ? nullptr : field_value(*fields, "assetDate");
  if (value != nullptr) {
    if (auto date = datetime_from_millis(*value)) return *date;
  }
  return local_epoch();
}

DateTime added_date(const ordered_json& asset) {
  const auto& field = require_key(fields_of(asset), "addedDate");
  auto date = datetime_from_millis(require_key(field, "value"));
  if (!date) throw invalid_input("Parsing addedDate", field);
  return *date;
}

// The item type named by the record; nullopt both when there is none and when
// the name is not a known one (`named` tells them apart).
std::optional<AssetItemType> item_type(const ordered_json& master, bool& named) {
  const auto* value = field_value(fields_of(master), "itemType");
  named = value != nullptr;
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return table_lookup<std::string_view, AssetItemType>(ITEM_TYPES, value->get_ref<const std::string&>());
}

std::string item_type_extension(const ordered_json& master) {
  const auto* value = field_value(fields_of(master), "itemType");
  if (value != nullptr && value->is_string()) {
    if (auto extension = table_lookup<std::string_view, std::string_view>(
            ITEM_TYPE_EXTENSIONS, value->get_ref<const std::string&>())) {
      return std::string(*extension);
    }
  }
  return "unknown";
}

// Goes through the table of photo or video versions and takes each from the asset record if its
// Res field is there, else from the master; a size in neither is left out. The choice rests on the
// field's presence alone, so a malformed version in the asset record throws and does not fall back
// to the master's.
VersionMap versions(const ordered_json& master, const ordered_json& asset, bool movie) {
  LookupTable<VersionSize, std::string_view> table = PHOTO_VERSION_LOOKUP;
  if (movie) table = VIDEO_VERSION_LOOKUP;
  const auto& master_fields = fields_of(master);
  const auto& asset_fields = fields_of(asset);
  VersionMap versions;
  for (const auto& [size, prefix] : table) {
    std::string res_key = std::string(prefix) + "Res";
    if (find_key(asset_fields, res_key) != nullptr) {
      versions.insert_or_assign(size, read_version(asset_fields, prefix));
    } else if (find_key(master_fields, res_key) != nullptr) {
      versions.insert_or_assign(size, read_version(master_fields, prefix));
    }
  }
  return versions;
}

}  // namespace tree

// The lean record's rendition index of each entry of a version lookup table.
template <size_t N>
constexpr std::array<size_t, N> rendition_indices(const std::array<std::pair<VersionSize, std::string_view>, N>& table) {
  std::array<size_t, N> indices{};
  for (size_t i = 0; i < N; ++i) {
    // Stops at the last prefix when none matches, so the index is in range but wrong;
    // reads_every_prefix turns that case into a build error.
    size_t j = 0;
    while (j + 1 < listing::RENDITION_PREFIXES.size() && listing::RENDITION_PREFIXES[j] != table[i].second) ++j;
    indices[i] = j;
  }
  return indices;
}

// Worked out at compile time so that lean_versions() indexes the renditions directly and compares
// no prefixes at run time. Entry i here belongs to entry i of the lookup table.
constexpr auto PHOTO_RENDITIONS = rendition_indices(PHOTO_VERSION_LOOKUP);
constexpr auto VIDEO_RENDITIONS = rendition_indices(VIDEO_VERSION_LOOKUP);

template <size_t N>
constexpr bool reads_every_prefix(const std::array<std::pair<VersionSize, std::string_view>, N>& table,
                                  const std::array<size_t, N>& indices) {
  for (size_t i = 0; i < N; ++i) {
    if (listing::RENDITION_PREFIXES[indices[i]] != table[i].second) return false;
  }
  return true;
}
static_assert(reads_every_prefix(PHOTO_VERSION_LOOKUP, PHOTO_RENDITIONS) &&
              reads_every_prefix(VIDEO_VERSION_LOOKUP, VIDEO_RENDITIONS));

// Whether a rendition has what read_version insists on, in plain types. A no is not an error yet:
// lean_versions() gives up and the tree reading decides. An empty file type counts as a no, while
// an empty URL or checksum passes.
bool is_readable(const listing::Rendition& rendition) {
  using listing::Kind;
  const auto& res = rendition.res;
  const auto& type = rendition.file_type;
  return res.map && res.value_kind == Kind::MAP && res.size.kind == Kind::INTEGER &&
         res.url.kind == Kind::TEXT && res.checksum.kind == Kind::TEXT && type.map &&
         type.value.kind == Kind::TEXT && !type.value.text.empty();
}

}  // namespace

PhotoAsset::PhotoAsset(ordered_json master_record, ordered_json asset_record)
    : master_record_(std::move(master_record)), asset_record_(std::move(asset_record)) {}

// Takes the lean form only if both records are readable and the master has a text name; otherwise
// both are parsed into trees at once. So an object starts with either both lean pointers or both
// trees, and the getters rely on that. Both references must belong to `page`, which the object
// shares to keep them alive.
PhotoAsset::PhotoAsset(std::shared_ptr<const listing::Page> page, const listing::Record& master,
                       const listing::Record& asset)
    : page_(std::move(page)) {
  if (master.readable() && asset.readable() && master.name.kind == listing::Kind::TEXT) {
    lean_master_ = &master;
    lean_asset_ = &asset;
    id_ = std::string(master.name.text);
  } else {
    master_record_ = ordered_json::parse(page_->raw(master));
    asset_record_ = ordered_json::parse(page_->raw(asset));
  }
}

// Parses the raw text at the first call and keeps the tree, so a lean asset pays for it only when
// something needs it. This writes to the object although the method is const: threads that share
// one asset need a lock around it.
const ordered_json& PhotoAsset::master_record() const {
  if (!master_record_) master_record_ = ordered_json::parse(page_->raw(*lean_master_));
  return *master_record_;
}

const ordered_json& PhotoAsset::asset_record() const {
  if (!asset_record_) asset_record_ = ordered_json::parse(page_->raw(*lean_asset_));
  return *asset_record_;
}

const std::string& PhotoAsset::id() const {
  if (lean()) return id_;
  return require_text(master_record(), "recordName");
}

namespace {

std::string name_in(const ordered_json& record) {
  if (!record.is_object()) return {};
  const auto name = record.find("recordName");
  return name != record.end() && name->is_string() ? name->get<std::string>() : std::string();
}

}  // namespace

std::string PhotoAsset::asset_name() const {
  if (lean()) return lean_asset_->name.kind == listing::Kind::TEXT ? std::string(lean_asset_->name.text) : "";
  return name_in(asset_record());
}

std::string PhotoAsset::master_name() const {
  if (lean()) return id_;
  return name_in(master_record());
}

std::optional<std::string> PhotoAsset::calculate_filename() const {
  if (lean()) {
    using listing::Kind;
    const auto& field = lean_master_->filename_enc;
    if (!field.present) return std::nullopt;
    // Only the two plain shapes are answered here. Another type, a value that is no text, bad
    // base64 or bytes that are not UTF-8 drop through to the tree reading, which raises the error.
    if (field.map && field.type.kind == Kind::TEXT && field.value.kind == Kind::TEXT) {
      if (field.type.text == "STRING") return std::string(field.value.text);
      if (field.type.text == "ENCRYPTED_BYTES") {
        auto decoded = base64_decode(field.value.text);
        if (decoded && is_valid_utf8(*decoded)) return decoded;
      }
    }
  }
  return tree::calculate_filename(master_record());
}

std::string PhotoAsset::filename() const {
  return build_filename_with_policies(FileMatchPolicy::NAME_SIZE_DEDUP_WITH_SUFFIX,
                                      build_filename_cleaner(true), *this);
}

int64_t PhotoAsset::size() const {
  if (lean()) {
    const auto& res = page_->rendition(*lean_master_, 0).res;
    if (res.map && res.value_kind == listing::Kind::MAP && res.size.kind == listing::Kind::INTEGER) {
      return res.size.integer;
    }
  }
  return tree::size(master_record());
}

std::pair<int64_t, int64_t> PhotoAsset::dimensions() const {
  if (lean()) {
    const auto& width = lean_master_->width;
    const auto& height = lean_master_->height;
    if (width.map && width.value.kind == listing::Kind::INTEGER && height.map &&
        height.value.kind == listing::Kind::INTEGER) {
      return {width.value.integer, height.value.integer};
    }
  }
  return tree::dimensions(master_record());
}

DateTime PhotoAsset::asset_date() const {
  if (lean()) {
    // Whatever is wrong with the date gives the epoch, so the tree has nothing to add.
    const auto& field = lean_asset_->asset_date;
    if (field.map && field.value.is_number()) {
      if (auto date = datetime_from_unix_seconds(field.value.as_double() / 1000.0)) return *date;
    }
    return local_epoch();
  }
  return tree::asset_date(asset_record());
}

DateTime PhotoAsset::added_date() const {
  if (lean()) {
    const auto& field = lean_asset_->added_date;
    if (field.map && field.value.is_number()) {
      if (auto date = datetime_from_unix_seconds(field.value.as_double() / 1000.0)) return *date;
    }
  }
  return tree::added_date(asset_record());
}

// If the conversion to local time fails, that is logged and the date is returned as it was, so the
// caller gets a date either way.
DateTime PhotoAsset::created() const {
  DateTime date = asset_date();
  if (auto local = to_local(date)) return *local;
  photos_logger().error("Could not convert photo created date to local timezone ({})",
                        datetime_text(date));
  return date;
}

// Gives nothing when the record names no type, the known type when the table has it, and a guess
// from the file name when the type is named but unknown. In the guess a name ending in .HEIC is an
// image, and a name with none of the four suffixes, such as one ending in .mov, is a movie.
std::optional<AssetItemType> PhotoAsset::item_type() const {
  if (lean()) {
    const auto& field = lean_master_->item_type;
    if (!field.map || field.value.kind == listing::Kind::ABSENT) return std::nullopt;
    if (field.value.kind == listing::Kind::TEXT) {
      if (auto type = table_lookup<std::string_view, AssetItemType>(ITEM_TYPES, field.value.text)) return type;
    }
  } else {
    bool named = false;
    if (auto type = tree::item_type(master_record(), named)) return type;
    if (!named) return std::nullopt;
  }
  std::string name = filename();
  for (std::string_view image_suffix : {".heic", ".png", ".jpg", ".jpeg"}) {
    if (ends_with_lower(name, image_suffix)) return AssetItemType::IMAGE;
  }
  return AssetItemType::MOVIE;
}

// Unlike item_type(), this makes no guess from the file name: a type that is missing, not text or
// not in the table gives "unknown" in both forms.
std::string PhotoAsset::item_type_extension() const {
  if (lean()) {
    const auto& value = lean_master_->item_type.value;
    if (lean_master_->item_type.map && value.kind == listing::Kind::TEXT) {
      if (auto extension =
              table_lookup<std::string_view, std::string_view>(ITEM_TYPE_EXTENSIONS, value.text)) {
        return std::string(*extension);
      }
    }
    return "unknown";
  }
  return tree::item_type_extension(master_record());
}

std::optional<VersionMap> PhotoAsset::lean_versions(bool movie) const {
  LookupTable<VersionSize, std::string_view> table = PHOTO_VERSION_LOOKUP;
  std::span<const size_t> indices = PHOTO_RENDITIONS;
  if (movie) {
    table = VIDEO_VERSION_LOOKUP;
    indices = VIDEO_RENDITIONS;
  }
  // The asset's rendition of a size, else the master's; nullptr when neither has one.
  auto rendition_of = [&](size_t entry) -> const listing::Rendition* {
    const auto& in_asset = page_->rendition(*lean_asset_, indices[entry]);
    const auto& rendition = in_asset.res.present ? in_asset : page_->rendition(*lean_master_, indices[entry]);
    return rendition.res.present ? &rendition : nullptr;
  };
  // The versions' texts go into one buffer that every version (and every copy
  // of one) keeps alive: one allocation for the lot.
  size_t count = 0;
  size_t bytes = 0;
  for (size_t entry = 0; entry < table.size(); ++entry) {
    const auto* rendition = rendition_of(entry);
    if (rendition == nullptr) continue;
    if (!is_readable(*rendition)) return std::nullopt;
    ++count;
    bytes += rendition->res.url.text.size() + rendition->file_type.value.text.size() +
             rendition->res.checksum.text.size();
  }
  VersionMap versions;
  versions.reserve(count);
  std::shared_ptr<char[]> buffer;
  if (bytes != 0) buffer = std::make_shared_for_overwrite<char[]>(bytes);
  char* end = buffer.get();
  auto keep = [&](std::string_view text) {
    if (text.empty()) return SharedText();
    std::string_view kept(end, text.size());
    end = std::copy(text.begin(), text.end(), end);
    return SharedText(buffer, kept);
  };
  for (size_t entry = 0; entry < table.size(); ++entry) {
    const auto* rendition = rendition_of(entry);
    if (rendition == nullptr) continue;
    versions.insert_or_assign(table[entry].first, AssetVersion{
                                                      .size = rendition->res.size.integer,
                                                      .url = keep(rendition->res.url.text),
                                                      .type = keep(rendition->file_type.value.text),
                                                      .checksum = keep(rendition->res.checksum.text),
                                                  });
  }
  return versions;
}

// Works the versions out at the first call and afterwards returns the map kept in the object. An
// empty map also stands for not yet made, so an asset without versions is looked through again at
// each call.
const VersionMap& PhotoAsset::versions() const {
  if (!versions_.empty()) return versions_;
  // An asset with no item type compares unequal to MOVIE and so uses the photo table.
  const bool movie = item_type() == AssetItemType::MOVIE;
  std::optional<VersionMap> lean_map;
  if (lean()) lean_map = lean_versions(movie);
  versions_ = lean_map ? std::move(*lean_map) : tree::versions(master_record(), asset_record(), movie);
  return versions_;
}

// Works on a copy, so the map kept by versions() stays as the records gave it.
VersionMap PhotoAsset::versions_with_raw_policy(RawTreatmentPolicy raw_policy) const {
  return apply_raw_policy(versions(), raw_policy);
}

std::string PhotoAsset::calculate_version_filename(
    const AssetVersion& version, const VersionSize& version_size,
    const LpFilenameGenerator& lp_filename_generator,
    const std::optional<std::string>& filename_override) const {
  return zelnor::calculate_version_filename(filename(), version, version_size,
                                            lp_filename_generator, item_type(), filename_override);
}

Response PhotoAsset::download(TrelvaneSession& session, const std::string& url,
                              int64_t start) const {
  return download_asset(session, url, start);
}

// Requests the file from byte `start` to its end: 0 gives bytes=0-, the whole file, and 1024
// leaves out the first 1024 bytes. HTTP lets a server ignore the range and answer 200 with the
// full body, so a caller that resumes has to look at the status.
Response download_asset(TrelvaneSession& session, const std::string& url, int64_t start) {
  if (!is_fetchable_url(url)) {
    const auto scheme = url_scheme(url);
    // Names the scheme when that is the reason; an http URL that failed, say for want of a host,
    // gets the general text.
    if (scheme && *scheme != "http" && *scheme != "https") {
      throw UnfetchableUrlError("its download URL has the scheme \"" + *scheme + "\", which is never fetched");
    }
    throw UnfetchableUrlError("its download URL cannot be fetched");
  }
  RequestOptions options;
  options.headers = {{"Range", "bytes=" + std::to_string(start) + "-"}};
  options.stream = true;
  options.logger_name = std::string(PHOTOS_LOGGER);
  return session.get(url, options);
}

// Swaps the original and the alternative when the policy wants the raw file on the other side.
// With AS_ORIGINAL, a raw alternative and a JPEG original, ORIGINAL then holds the raw file and
// ALTERNATIVE the JPEG. If either size is missing the map comes back unchanged.
VersionMap apply_raw_policy(const VersionMap& versions, RawTreatmentPolicy raw_policy) {
  VersionMap copy = versions;
  const auto* alternative = versions.find(AssetVersionSize::ALTERNATIVE);
  const auto* original = versions.find(AssetVersionSize::ORIGINAL);
  if (alternative == nullptr || original == nullptr) return copy;
  bool raw_alternative = alternative->type.view().find("raw") != std::string_view::npos;
  bool raw_original = original->type.view().find("raw") != std::string_view::npos;
  if ((raw_alternative && raw_policy == RawTreatmentPolicy::AS_ORIGINAL) ||
      (raw_original && raw_policy == RawTreatmentPolicy::AS_ALTERNATIVE)) {
    // Both pointers lead into `versions`, not into the copy, so the second assignment is not
    // affected by what the first one replaced.
    copy.insert_or_assign(AssetVersionSize::ALTERNATIVE, *original);
    copy.insert_or_assign(AssetVersionSize::ORIGINAL, *alternative);
  }
  return copy;
}

}  // namespace zelnor
