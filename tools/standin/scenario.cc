#include "standin/scenario.h"

#include <algorithm>
#include <cctype>
#include <ctime>
#include <fstream>
#include <map>
#include <sstream>

#include "standin/codec.h"

namespace zelnor::standin {
namespace {

using nlohmann::json;

constexpr std::int64_t DEFAULT_NEWEST_MS = 1704067200000;  // 2024-01-01T00:00:00Z
constexpr std::int64_t DAY_MS = 24LL * 3600 * 1000;

// Being noreturn lets value-returning functions such as read_date end in a call to it without a
// return statement.
[[noreturn]] void fail(const std::string& where, const std::string& what) {
  throw ScenarioError(where + ": " + what);
}

std::string lower(std::string s) {
  // The lambda takes unsigned char because std::tolower is undefined for negative values, which a
  // plain char can hold for non-ASCII bytes.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// Takes the text after the last dot, without the dot and in lower case: "a.b.MOV" gives "mov", and
// a name without a dot gives an empty string.
std::string extension(const std::string& filename) {
  auto dot = filename.rfind('.');
  return dot == std::string::npos ? "" : lower(filename.substr(dot + 1));
}

std::string type_for_extension(const std::string& ext) {
  static const std::map<std::string, std::string> types = {
      {"jpg", "public.jpeg"},        {"jpeg", "public.jpeg"},
      {"heic", "public.heic"},       {"heif", "public.heif"},
      {"png", "public.png"},         {"mov", "com.apple.quicktime-movie"},
      {"mp4", "com.apple.quicktime-movie"}, {"dng", "com.adobe.raw-image"},
      {"cr2", "com.canon.cr2-raw-image"},   {"cr3", "com.canon.cr3-raw-image"},
      {"arw", "com.sony.arw-raw-image"},    {"nef", "com.nikon.raw-image"},
      {"raf", "com.fuji.raw-image"},        {"orf", "com.olympus.raw-image"},
      {"rw2", "com.panasonic.rw2-raw-image"}, {"pef", "com.pentax.raw-image"}};
  auto it = types.find(ext);
  // An unlisted or empty extension counts as JPEG; read_asset relies on this for an asset whose
  // filename is null.
  return it == types.end() ? "public.jpeg" : it->second;
}

bool is_movie_type(const std::string& uti) { return uti == "com.apple.quicktime-movie"; }

std::string read_file(const std::filesystem::path& path, const std::string& where) {
  std::ifstream in(path, std::ios::binary);
  if (!in) fail(where, "cannot read file " + path.string());
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// A missing key and an explicit null both give the fallback. A value that does not convert to T is
// reported under `where` plus the key, for example accounts[0].iterations.
template <typename T>
T get_or(const json& object, const char* key, T fallback, const std::string& where) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return fallback;
  try {
    return it->get<T>();
  } catch (const json::exception&) {
    fail(where + "." + key, "wrong type");
  }
}

std::int64_t read_date(const json& value, const std::string& where) {
  // An integer is taken as milliseconds since the epoch as it stands. A fractional number matches
  // neither branch and ends in the error below.
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_string()) {
    if (auto ms = parse_iso_millis(value.get<std::string>())) return *ms;
  }
  fail(where, "expected milliseconds or an ISO 8601 date-time");
}

// Size names of the compact form and the field prefixes they stand for.
std::string prefix_for(const std::string& size, bool movie, const std::string& where) {
  // A name that already starts with "res" is passed through unchanged, so a scenario can give a
  // field prefix directly, even one absent from the table.
  if (size.rfind("res", 0) == 0) return size;
  // The first of each pair is for stills, the second for movies: "medium" gives resJPEGMed for a
  // photo and resVidMed for a movie.
  static const std::map<std::string, std::pair<std::string, std::string>> prefixes = {
      {"original", {"resOriginal", "resOriginal"}},
      {"alternative", {"resOriginalAlt", "resOriginalAlt"}},
      {"medium", {"resJPEGMed", "resVidMed"}},
      {"thumb", {"resJPEGThumb", "resVidSmall"}},
      {"adjusted", {"resJPEGFull", "resJPEGFull"}},
      {"live_original", {"resOriginalVidCompl", "resOriginalVidCompl"}},
      {"live_medium", {"resVidMed", "resVidMed"}},
      {"live_thumb", {"resVidSmall", "resVidSmall"}}};
  auto it = prefixes.find(size);
  if (it == prefixes.end()) fail(where, "unknown version size '" + size + "'");
  return movie ? it->second.second : it->second.first;
}

std::string default_type_for(const std::string& prefix, const std::string& item_type) {
  // This must be an exact comparison: resOriginalVidCompl also starts with resOriginal but has to
  // reach the "Vid" test below and become a movie, while resOriginalAlt falls through to JPEG.
  if (prefix == "resOriginal") return item_type;
  if (prefix.find("Vid") != std::string::npos) return "com.apple.quicktime-movie";
  return "public.jpeg";
}

Rendition read_rendition(const std::string& size, const json& spec, const std::string& item_type,
                         bool movie, std::uint64_t seed, const std::filesystem::path& base_dir,
                         const std::string& where) {
  Rendition r;
  r.prefix = prefix_for(size, movie, where);
  // A bare number is shorthand for the byte count: "thumb": 500 means the same as "thumb":
  // {"size": 500}.
  json object = spec.is_number() ? json{{"size", spec}} : spec;
  if (!object.is_object()) fail(where, "a version is an object or a size");
  r.file_type = get_or<std::string>(object, "type", default_type_for(r.prefix, item_type), where);
  r.width = get_or<int>(object, "width", 640, where);
  r.height = get_or<int>(object, "height", 480, where);
  // An adjusted version belongs to the asset record unless the scenario says otherwise; the other
  // prefixes default to the master record.
  std::string record = get_or<std::string>(object, "record", r.prefix == "resJPEGFull" ? "asset" : "master", where);
  if (record != "asset" && record != "master") fail(where + ".record", "is 'master' or 'asset'");
  r.in_asset_record = record == "asset";
  // The first source present wins, in the order file, text, base64; without one of them the
  // content is generated from a size and a seed.
  if (object.contains("file")) {
    std::filesystem::path file = object["file"].get<std::string>();
    r.content = Content::literal(read_file(file.is_absolute() ? file : base_dir / file, where));
  } else if (object.contains("text")) {
    r.content = Content::literal(object["text"].get<std::string>());
  } else if (object.contains("base64")) {
    auto bytes = base64_decode(object["base64"].get<std::string>());
    if (!bytes) fail(where + ".base64", "not Base64");
    r.content = Content::literal(*bytes);
  } else {
    auto size_bytes = get_or<std::uint64_t>(object, "size", is_movie_type(r.file_type) ? 8192 : 2048, where);
    if (size_bytes == 0) fail(where + ".size", "must be positive");
    // Mixing the prefix hash into the asset's seed gives the versions of one asset different
    // seeds.
    r.content = Content::generated(Content::format_for_type(r.file_type), size_bytes,
                                   seed ^ std::hash<std::string>{}(r.prefix));
  }
  return r;
}

// `position` is the zero-based place in the library's list; default names and dates are derived
// from it. `zone` is the name that prefixes a default id.
AssetData read_asset(const json& spec, std::size_t position, const std::string& zone,
                     const std::filesystem::path& base_dir, const std::string& where) {
  if (!spec.is_object()) fail(where, "an asset is an object");
  AssetData a;
  // Position 0 in PrimarySync becomes "PrimarySync-1", and its asset record "PrimarySync-1-A".
  a.master_name = get_or<std::string>(spec, "id", zone + "-" + std::to_string(position + 1), where);
  a.asset_name = get_or<std::string>(spec, "asset_id", a.master_name + "-A", where);
  a.change_tag = get_or<std::string>(spec, "change_tag", "ct1", where);
  // Three cases: a missing filename gets a numbered default (position 0 gives IMG_1000.JPG), an
  // explicit null leaves the asset without a name, and a string is used as given.
  if (!spec.contains("filename")) {
    a.filename = "IMG_" + std::to_string(1000 + position) + ".JPG";
  } else if (!spec["filename"].is_null()) {
    a.filename = spec["filename"].get<std::string>();
  }
  a.filename_encoding = get_or<std::string>(spec, "filename_encoding", "ENCRYPTED_BYTES", where);
  std::string item_type = type_for_extension(a.filename ? extension(*a.filename) : "");
  // An explicit null leaves a.item_type unset, but the local item_type keeps the type guessed from
  // the extension, which still decides `movie` and the default type of the original version.
  if (!spec.contains("item_type")) {
    a.item_type = item_type;
  } else if (!spec["item_type"].is_null()) {
    a.item_type = item_type = spec["item_type"].get<std::string>();
  }
  bool movie = is_movie_type(item_type);
  // Undated assets go back one day per position, so list order is newest first: position 2 gives
  // 1704067200000 - 2 * 86400000 = 1703894400000.
  a.asset_date_ms = spec.contains("date") ? read_date(spec["date"], where + ".date")
                                          : DEFAULT_NEWEST_MS - static_cast<std::int64_t>(position) * DAY_MS;
  a.added_date_ms = spec.contains("added") ? read_date(spec["added"], where + ".added") : a.asset_date_ms;
  a.favorite = get_or<bool>(spec, "favorite", false, where);
  a.hidden = get_or<bool>(spec, "hidden", false, where);
  a.deleted = get_or<bool>(spec, "deleted", false, where);
  a.burst = get_or<bool>(spec, "burst", false, where);
  for (const auto& album : spec.value("albums", json::array())) a.albums.push_back(album.get<std::string>());

  std::uint64_t seed = std::hash<std::string>{}(a.master_name);
  // Without "versions" the asset gets a single original with default type, dimensions and size.
  json versions = spec.value("versions", json{{"original", json::object()}});
  if (!versions.is_object()) fail(where + ".versions", "is an object");
  for (const auto& [size, version] : versions.items()) {
    a.renditions.push_back(
        read_rendition(size, version, item_type, movie, seed, base_dir, where + ".versions." + size));
  }

  if (movie) a.smart |= SMART_VIDEO;
  if (a.favorite) a.smart |= SMART_FAVORITE;
  // A live photo is recognised by having the full-size video companion; the medium and small video
  // prefixes do not count, since movies use them too.
  for (const Rendition& r : a.renditions) {
    if (r.prefix == "resOriginalVidCompl") a.smart |= SMART_LIVE;
  }
  // Names listed under "smart" add to the bits derived above and cannot remove one. A bit of 0
  // means the name is unknown.
  for (const auto& name : spec.value("smart", json::array())) {
    std::uint32_t bit = smart_bit(name.get<std::string>());
    if (bit == 0) fail(where + ".smart", "unknown smart album " + name.dump());
    a.smart |= bit;
  }
  a.master_fields = spec.value("master_fields", json::object());
  a.asset_fields = spec.value("asset_fields", json::object());
  return a;
}

std::unique_ptr<Zone> read_zone(const json& spec, const std::filesystem::path& base_dir,
                                const std::string& where) {
  if (!spec.is_object()) fail(where, "a library is an object");
  std::string name = get_or<std::string>(spec, "zone", "PrimarySync", where);
  std::string kind = get_or<std::string>(spec, "kind", "private", where);
  if (kind != "private" && kind != "shared") fail(where + ".kind", "is 'private' or 'shared'");
  std::unique_ptr<AssetSource> source;
  if (spec.contains("synthetic")) {
    source = make_synthetic_assets(spec["synthetic"].get<std::size_t>(),
                                   get_or<std::uint64_t>(spec, "seed", 1, where));
  } else {
    std::vector<AssetData> assets;
    const json& list = spec.value("assets", json::array());
    for (std::size_t i = 0; i < list.size(); ++i) {
      assets.push_back(read_asset(list[i], i, name, base_dir, where + ".assets[" + std::to_string(i) + "]"));
    }
    source = make_listed_assets(std::move(assets));
  }
  auto zone = std::make_unique<Zone>(name, kind, std::move(source));
  // Assets not uploaded yet: they have no records until they arrive.
  std::vector<std::string> absent = get_or<std::vector<std::string>>(spec, "absent", {}, where);
  const json& listed = spec.value("assets", json::array());
  for (std::size_t i = 0; i < listed.size(); ++i) {
    if (listed[i].is_object() && listed[i].value("absent", false)) {
      absent.push_back(listed[i].value("id", name + "-" + std::to_string(i + 1)));
    }
  }
  for (const std::string& asset : absent) {
    auto index = zone->find_asset(asset);
    if (!index) fail(where + ".absent", "no asset '" + asset + "'");
    zone->set_present(*index, false);
  }
  zone->zone_deleted = get_or<bool>(spec, "deleted", false, where);
  zone->indexing_state = get_or<std::string>(spec, "indexing", "FINISHED", where);
  zone->root_folders = get_or<bool>(spec, "root_folders", true, where);
  if (spec.contains("synthetic")) zone->albums.push_back({"synthetic-every-third", "Every Third"});
  const json& albums = spec.value("albums", json::array());
  for (std::size_t i = 0; i < albums.size(); ++i) {
    const json& album = albums[i];
    const std::string at = where + ".albums[" + std::to_string(i) + "]";
    AlbumDef def;
    def.id = get_or<std::string>(album, "id", "", at);
    def.name = get_or<std::string>(album, "name", "", at);
    if (def.id.empty()) fail(at + ".id", "is required");
    def.deleted = get_or<bool>(album, "deleted", false, at);
    def.folder = get_or<bool>(album, "folder", false, at);
    def.parent = get_or<std::string>(album, "parent", ROOT_FOLDER, at);
    for (const auto& member : album.value("members", json::array())) {
      auto index = zone->find_asset(member.get<std::string>());
      if (!index) fail(at + ".members", "no asset " + member.dump());
      zone->set_in_album(*index, def.id, true);
    }
    zone->albums.push_back(std::move(def));
  }
  return zone;
}

Account read_account(const json& spec, Scenario& scenario, const std::filesystem::path& base_dir,
                     const std::string& where) {
  if (!spec.is_object()) fail(where, "an account is an object");
  Account a;
  a.apple_id = get_or<std::string>(spec, "apple_id", "", where);
  if (a.apple_id.empty()) fail(where + ".apple_id", "is required");
  a.password = get_or<std::string>(spec, "password", "", where);
  if (spec.contains("salt")) {
    auto salt = base64_decode(spec["salt"].get<std::string>());
    if (!salt || salt->empty()) fail(where + ".salt", "is non-empty Base64");
    a.salt = *salt;
  } else {
    // Derived from the Apple ID, so reloading a scenario without a salt gives the account the same
    // 16 bytes, and with them the same password key.
    a.salt = sha256("salt:" + a.apple_id).substr(0, 16);
  }
  a.iterations = get_or<int>(spec, "iterations", 1000, where);
  if (a.iterations < 1) fail(where + ".iterations", "must be positive");
  auto protocol = protocol_from_name(get_or<std::string>(spec, "protocol", "s2k", where));
  if (!protocol) fail(where + ".protocol", "is 's2k' or 's2k_fo'");
  a.protocol = *protocol;
  // When the key is absent the optional stays empty and no status is forced.
  if (spec.contains("signin_reply")) {
    int status = spec["signin_reply"].get<int>();
    if (status != 200 && status != 409 && status != 412 && status != 401) {
      fail(where + ".signin_reply", "is 200, 409, 412 or 401");
    }
    a.signin_reply = status;
  }
  std::string verification = get_or<std::string>(spec, "verification", "none", where);
  if (verification == "none") {
    a.verification = Verification::NONE;
  } else if (verification == "2fa") {
    a.verification = Verification::TWO_FACTOR;
  } else if (verification == "2sa") {
    a.verification = Verification::TWO_STEP;
  } else {
    fail(where + ".verification", "is 'none', '2fa' or '2sa'");
  }
  a.codes = get_or<std::vector<std::string>>(spec, "codes", {"123456"}, where);
  a.trusted_phones = spec.value(
      "trusted_phones", json::array({json{{"id", 1}, {"obfuscatedNumber", "(•••) •••-••12"}}}));
  a.devices = spec.value(
      "devices", json::array({json{{"deviceType", "SMS"}, {"areaCode", ""}, {"phoneNumber", "********12"},
                                   {"deviceId", "1"}}}));
  // Adding a remainder below 1000000000 to 10000000000 gives an eleven-digit number, from
  // 10000000000 to 10999999999.
  a.dsid = get_or<std::string>(spec, "dsid", std::to_string(10000000000ULL + std::hash<std::string>{}(a.apple_id) % 1000000000ULL), where);
  a.country = get_or<std::string>(spec, "country", "USA", where);
  a.first_name = get_or<std::string>(spec, "first_name", "Demo", where);
  a.last_name = get_or<std::string>(spec, "last_name", "User", where);
  // Two-factor accounts default to 2 and two-step ones to 1; an account without verification also
  // gets 2.
  int default_hsa = a.verification == Verification::TWO_FACTOR ? 2 : a.verification == Verification::TWO_STEP ? 1 : 2;
  a.hsa_version = get_or<int>(spec, "hsa_version", default_hsa, where);
  a.qualifying_device = get_or<bool>(spec, "qualifying_device", a.verification != Verification::TWO_STEP, where);
  if (spec.contains("domain_to_use") && !spec["domain_to_use"].is_null()) {
    a.domain_to_use = spec["domain_to_use"].get<std::string>();
  }
  // Must follow the reading of password, salt, iterations and protocol, as the key is derived from
  // all four.
  a.password_key = derive_password_key(a.password, a.salt, a.iterations, a.protocol);

  // Without "libraries" the list holds one empty object, which read_zone turns into a private
  // PrimarySync zone with no assets.
  json libraries = spec.value("libraries", json::array({json::object()}));
  for (std::size_t i = 0; i < libraries.size(); ++i) {
    // The current list size is the index the next zone will have, so it is noted before the push.
    // Accounts share the list: if the first has two libraries, the second account starts at index
    // 2.
    a.zones.push_back(scenario.zones.size());
    scenario.zones.push_back(read_zone(libraries[i], base_dir, where + ".libraries[" + std::to_string(i) + "]"));
  }
  return a;
}

}  // namespace

std::optional<std::int64_t> parse_iso_millis(const std::string& text) {
  // %n stores how many characters were read but does not add to sscanf's result, so a full match
  // returns 6 although seven pointers are passed.
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, consumed = 0;
  if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &year, &month, &day, &hour, &minute,
                  &second, &consumed) != 6) {
    return std::nullopt;
  }
  std::string rest = text.substr(static_cast<std::size_t>(consumed));
  std::int64_t millis = 0;
  if (!rest.empty() && rest[0] == '.') {
    std::size_t i = 1;
    // The first three digits weigh 100, 10 and 1; after that the scale is 0 and further digits are
    // skipped without effect. ".5" gives 500 and ".1239" gives 123.
    std::int64_t scale = 100;
    while (i < rest.size() && std::isdigit(static_cast<unsigned char>(rest[i]))) {
      millis += (rest[i] - '0') * scale;
      scale /= 10;
      ++i;
    }
    rest = rest.substr(i);
  }
  std::int64_t offset_s = 0;
  // What remains must be exactly "Z" or an offset of the form +hh:mm or -hh:mm. A date-time
  // without a zone, such as "2024-05-01T10:00:00", gives nothing.
  if (rest == "Z") {
    offset_s = 0;
  } else if (rest.size() == 6 && (rest[0] == '+' || rest[0] == '-') && rest[3] == ':') {
    int oh = std::stoi(rest.substr(1, 2));
    int om = std::stoi(rest.substr(4, 2));
    offset_s = (rest[0] == '+' ? 1 : -1) * (oh * 3600 + om * 60);
  } else {
    return std::nullopt;
  }
  std::tm tm{};
  // std::tm counts years from 1900 and months from 0.
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // timegm reads the fields as UTC whatever the local time zone, and the offset is then taken off:
  // "2024-05-01T10:00:00.5+02:00" is 08:00:00.5 UTC, or 1714550400500.
  std::int64_t seconds = timegm(&tm) - offset_s;
  return seconds * 1000 + millis;
}

Scenario load_scenario(const json& document, const std::filesystem::path& base_dir) {
  if (!document.is_object()) fail("scenario", "is a JSON object");
  Scenario scenario;
  try {
    const json& accounts = document.value("accounts", json::array());
    if (!accounts.is_array() || accounts.empty()) fail("accounts", "a non-empty list is required");
    for (std::size_t i = 0; i < accounts.size(); ++i) {
      scenario.accounts.push_back(
          read_account(accounts[i], scenario, base_dir, "accounts[" + std::to_string(i) + "]"));
    }
    // The set-up is the start of every zone's history, not a change in it.
    for (auto& zone : scenario.zones) {
      zone->set_clock(scenario.clock);
      zone->forget_changes();
    }
    scenario.faults = document.value("faults", json::array());
    scenario.flaky_link = document.value("flaky_link", json());
  } catch (const json::exception& e) {
    fail("scenario", e.what());
  }
  return scenario;
}

Scenario load_scenario_file(const std::filesystem::path& path) {
  std::string text = read_file(path, "scenario");
  // The last argument turns parse exceptions off; bad input comes back as a discarded value
  // instead.
  json document = json::parse(text, nullptr, false);
  if (document.is_discarded()) fail(path.string(), "not valid JSON");
  // The file's own directory becomes the base, so content files can be named relative to the
  // scenario.
  return load_scenario(document, path.parent_path());
}

Scenario sample_scenario() {
  // ZELNOR_STANDIN_SAMPLE_DIR is a macro that must be defined when this is compiled.
  return load_scenario_file(std::filesystem::path(ZELNOR_STANDIN_SAMPLE_DIR) / "scenario.json");
}

Scenario synthetic_scenario(std::size_t count) {
  json document = {{"accounts",
                    json::array({json{{"apple_id", "synthetic@example.com"},
                                      {"password", "synthetic-password"},
                                      {"libraries", json::array({json{{"synthetic", count}}})}}})}};
  // The base directory has no effect here, as a synthetic library names no content files.
  return load_scenario(document, ".");
}

}  // namespace zelnor::standin
