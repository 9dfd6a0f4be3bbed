/*
 * Turns a cloud asset record into an XMP sidecar beside the downloaded file. generate_xmp_file
 * drives the steps: it first checks whether an existing sidecar may be replaced, then
 * build_metadata decodes the record into plain values, generate_xml arranges them as an element
 * tree and serialize_xmp turns that into bytes. Malformed cloud data leaves the decoders as an
 * exception, whereas trouble in an existing sidecar is returned as text and logged. The output has
 * a fixed byte form, because a rerun compares it with the file on disk to decide whether to write
 * at all.
 */
#include "app/metadata/xmp_sidecar.h"

#include <array>
#include <charconv>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>
#include <set>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <plist/plist.h>
#include <zlib.h>

#include "app/settings/version_info.h"
#include "client/durable_file.h"
#include "client/encoding.h"
#include "client/log.h"

namespace zelnor {
namespace {

// Serves both directions: generate_xml declares it on the root, and toolkit_of looks for it when
// an existing sidecar is judged. With a different value here, sidecars written earlier would count
// as foreign and stay as they are.
constexpr std::string_view XMP_META_NS = "adobe:ns:meta/";
constexpr std::string_view RDF_NS = "http://www.w3.org/1999/02/22-rdf-syntax-ns#";
constexpr std::string_view DC_NS = "http://purl.org/dc/elements/1.1/";
constexpr std::string_view EXIF_NS = "http://ns.adobe.com/exif/1.0/";
constexpr std::string_view IPTC_EXT_NS = "http://iptc.org/std/Iptc4xmpExt/2008-02-29/";
constexpr std::string_view PHOTOSHOP_NS = "http://ns.adobe.com/photoshop/1.0/";
constexpr std::string_view TIFF_NS = "http://ns.adobe.com/tiff/1.0/";
constexpr std::string_view XMP_NS = "http://ns.adobe.com/xap/1.0/";

constexpr std::string_view XML_DECLARATION = "<?xml version='1.0' encoding='utf-8'?>\n";

// Seconds from the Unix epoch to 2001-01-01, where property-list dates count from.
constexpr std::int64_t PLIST_EPOCH_OFFSET = 978307200;

// Ends each decoder by throwing, so callers use it in place of a return and may rely on the tested
// condition in the lines after it.
[[noreturn]] void malformed(std::string_view field, std::string_view problem) {
  throw std::runtime_error(fmt::format("Malformed {} in asset record: {}", field, problem));
}

// ---- decoding of cloud values ----

std::string base64_bytes(std::string_view field, std::string_view text) {
  auto bytes = base64_decode(text);
  if (!bytes) malformed(field, "invalid Base64 text");
  return *bytes;
}

/// Raw DEFLATE (no zlib header or trailer) with a 32 KiB window.
std::string inflate_raw(std::string_view field, const std::string& compressed) {
  z_stream stream{};
  if (inflateInit2(&stream, -15) != Z_OK) throw std::runtime_error("Cannot initialise zlib");
  // Set up only after inflateInit2 succeeded, so that inflateEnd runs on the normal return and
  // also when malformed throws from inside the loop.
  std::unique_ptr<z_stream, decltype(&inflateEnd)> guard(&stream, &inflateEnd);
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
  stream.avail_in = static_cast<uInt>(compressed.size());
  std::string out;
  std::array<char, 16384> chunk{};
  for (;;) {
    stream.next_out = reinterpret_cast<Bytef*>(chunk.data());
    stream.avail_out = static_cast<uInt>(chunk.size());
    int rc = inflate(&stream, Z_NO_FLUSH);
    // Only the filled part of the chunk is taken. An output of 40000 bytes arrives as 16384, 16384
    // and 7232 bytes, and the loop goes on until zlib reports the end of the stream.
    out.append(chunk.data(), chunk.size() - stream.avail_out);
    if (rc == Z_STREAM_END) return out;
    // Z_BUF_ERROR means that no progress was possible. Cut-off data is first consumed with Z_OK;
    // the next round then has no input left and ends here, where otherwise the loop would run
    // forever.
    if (rc == Z_BUF_ERROR && stream.avail_in == 0) malformed(field, "compressed data is truncated");
    if (rc != Z_OK && rc != Z_BUF_ERROR) {
      malformed(field, fmt::format("invalid compressed data ({})", stream.msg ? stream.msg : "unknown error"));
    }
  }
}

using PlistPtr = std::unique_ptr<std::remove_pointer_t<plist_t>, decltype(&plist_free)>;

// The returned pointer owns the whole tree. Nodes fetched from it are borrowed, so it has to stay
// alive while they are read. The size is tested first because the parser takes a 32-bit length,
// and a larger one would be cut by the cast.
PlistPtr read_plist(std::string_view field, const std::string& bytes) {
  if (bytes.empty() || bytes.size() > std::numeric_limits<std::uint32_t>::max()) {
    malformed(field, "not a property list");
  }
  plist_t root = nullptr;
  plist_from_memory(bytes.data(), static_cast<std::uint32_t>(bytes.size()), &root);
  if (root == nullptr) malformed(field, "not a property list");
  return PlistPtr(root, &plist_free);
}

std::string plist_string(plist_t node) {
  // The copying reader asserts that the text holds no NUL byte and so ends the whole
  // process on such cloud data; the borrowed pointer comes with its length.
  std::uint64_t length = 0;
  const char* value = plist_get_string_ptr(node, &length);
  return value ? std::string(value, static_cast<std::size_t>(length)) : std::string();
}

/// Integers and reals keep their kind; any other property-list value counts as absent.
std::optional<XMPNumber> plist_number(plist_t node) {
  // A dictionary lookup for a missing key gives a null node, so decode_location can pass its
  // result here without a test of its own.
  if (node == nullptr) return std::nullopt;
  switch (plist_get_node_type(node)) {
    case PLIST_UINT: {
      std::uint64_t value = 0;
      plist_get_uint_val(node, &value);
      // Negative integers arrive as their 64-bit two's complement.
      return XMPNumber{static_cast<std::int64_t>(value)};
    }
    case PLIST_REAL: {
      double value = 0;
      plist_get_real_val(node, &value);
      return XMPNumber{value};
    }
    default:
      return std::nullopt;
  }
}

std::optional<DateTime> plist_date(plist_t node) {
  if (node == nullptr || plist_get_node_type(node) != PLIST_DATE) return std::nullopt;
  std::int32_t seconds = 0;
  std::int32_t micros = 0;
  plist_get_date_val(node, &seconds, &micros);
  // The 64-bit offset widens the sum before the 32-bit seconds are added, so it cannot overflow. A
  // stored value of 86400 becomes 978393600, which is 2001-01-02T00:00:00 UTC.
  auto instant = SysMicros{std::chrono::seconds{PLIST_EPOCH_OFFSET + seconds}} + Microseconds{micros};
  return DateTime{instant, 0, "UTC"};
}

std::optional<XMPNumber> json_number(const nlohmann::ordered_json& value) {
  if (value.is_number_integer()) {
    // Above INT64_MAX the value is kept as a real, with possible loss of its last digits, where
    // read_integer would throw. Booleans and texts are no numbers here and give nothing.
    if (value.is_number_unsigned() && value.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
      return XMPNumber{static_cast<double>(value.get<std::uint64_t>())};
    }
    return XMPNumber{value.get<std::int64_t>()};
  }
  if (value.is_number_float()) return XMPNumber{value.get<double>()};
  return std::nullopt;
}

// ---- access to the asset record ----

class Fields {
 public:
  // Keeps a pointer into the record, which must therefore outlive this object. A missing or null
  // map is accepted and makes each later lookup answer null; any other kind of value is malformed.
  explicit Fields(const nlohmann::ordered_json& record) {
    auto it = record.find("fields");
    if (it == record.end() || it->is_null()) return;
    if (!it->is_object()) malformed("fields", "not a map");
    fields_ = &*it;
  }

  // Tells only whether the name is there. An entry that is itself null still counts as present
  // here, and value() then reports it as malformed.
  [[nodiscard]] const nlohmann::ordered_json* entry(std::string_view name) const {
    if (fields_ == nullptr) return nullptr;
    auto it = fields_->find(name);
    return it == fields_->end() ? nullptr : &*it;
  }

  /// The `value` of a present field; a field entry without one is malformed.
  [[nodiscard]] const nlohmann::ordered_json* value(std::string_view name) const {
    const auto* field = entry(name);
    if (field == nullptr) return nullptr;
    if (!field->is_object()) malformed(name, "field entry is not a map");
    auto it = field->find("value");
    if (it == field->end()) malformed(name, "field has no value");
    return &*it;
  }

  // The field must be present: value() answers null for an absent one and the result is used
  // untested. Callers ask entry() for the same name first.
  [[nodiscard]] std::string text(std::string_view name) const {
    const auto* found = value(name);
    if (!found->is_string()) malformed(name, "value is not a text");
    return found->get<std::string>();
  }

 private:
  const nlohmann::ordered_json* fields_ = nullptr;
};

/// An integer as the cloud sends it: a number, or a text holding one.
std::int64_t read_integer(std::string_view field, const nlohmann::ordered_json& value) {
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  if (value.is_number_integer()) {
    if (value.is_number_unsigned() && value.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
      malformed(field, "integer out of range");
    }
    return value.get<std::int64_t>();
  }
  if (value.is_number_float()) {
    double number = value.get<double>();
    // The limit lies just below 2^63, about 9.223e18, so the cast that follows stays in range. NaN
    // and the infinities have to go first, because converting them to an integer is undefined.
    if (!std::isfinite(number) || std::fabs(number) >= 9.2e18) malformed(field, "integer out of range");
    return static_cast<std::int64_t>(number);  // truncates toward zero
  }
  if (value.is_string()) {
    std::string_view text = value.get_ref<const std::string&>();
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
    // from_chars reads a minus sign but no plus sign, so the plus is dropped by hand: " +42 " is
    // trimmed to "+42" and read as 42. The end test below refuses trailing characters, as in
    // "42x".
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    std::int64_t number = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
    if (text.empty() || error != std::errc{} || end != text.data() + text.size()) {
      malformed(field, fmt::format("not an integer: \"{}\"", value.get_ref<const std::string&>()));
    }
    return number;
  }
  malformed(field, "not an integer");
}

// An absent field counts as false. True, 1 and 1.0 all match, but a text "1" does not, unlike in
// read_integer.
bool equals_one(const Fields& fields, std::string_view name) {
  const auto* value = fields.value(name);
  if (value == nullptr) return false;
  if (value->is_boolean()) return value->get<bool>();
  return value->is_number() && value->get<double>() == 1.0;
}

// The check belongs here because the text goes unchanged into a file that declares itself UTF-8;
// invalid bytes would make the sidecar unreadable for a later run. The field must be present.
std::string decode_text(const Fields& fields, std::string_view name) {
  std::string text = base64_bytes(name, fields.text(name));
  if (!is_valid_utf8(text)) malformed(name, "text is not UTF-8");
  return text;
}

std::optional<XMPNumber> adjustment_orientation(const Fields& fields) {
  constexpr std::string_view field = "adjustmentSimpleDataEnc";
  // The prefixes below are compared with the Base64 text itself, before any decoding, so these
  // other formats never reach inflate_raw, which would reject them as malformed.
  std::string encoded = fields.text(field);
  // Adjustments stored as "crdt" data or as binary property lists are not
  // compressed JSON; they carry no orientation we can read.
  if (encoded.starts_with("Y3JkdA") || encoded.starts_with("YnBsaXN0MD")) return std::nullopt;
  std::string json_text = inflate_raw(field, base64_bytes(field, encoded));
  nlohmann::ordered_json adjustment;
  try {
    adjustment = nlohmann::ordered_json::parse(json_text);
  } catch (const nlohmann::json::parse_error& error) {
    malformed(field, error.what());
  }
  // From here on the JSON is sound, and a missing or oddly typed part just means that there is no
  // orientation. Only broken encoding, compression or JSON syntax is an error.
  if (!adjustment.is_object()) return std::nullopt;
  auto metadata = adjustment.find("metadata");
  if (metadata == adjustment.end() || !metadata->is_object()) return std::nullopt;
  auto orientation = metadata->find("orientation");
  if (orientation == metadata->end()) return std::nullopt;
  return json_number(*orientation);
}

// Order and duplicates are kept as stored. One item that is not a text rejects the whole list, and
// with it the record.
std::vector<std::string> decode_keywords(const Fields& fields) {
  constexpr std::string_view field = "keywordsEnc";
  auto plist = read_plist(field, base64_bytes(field, fields.text(field)));
  if (plist_get_node_type(plist.get()) != PLIST_ARRAY) malformed(field, "not a list");
  std::vector<std::string> keywords;
  std::uint32_t count = plist_array_get_size(plist.get());
  for (std::uint32_t i = 0; i < count; ++i) {
    plist_t item = plist_array_get_item(plist.get(), i);
    if (plist_get_node_type(item) != PLIST_STRING) malformed(field, "keyword is not a text");
    keywords.push_back(plist_string(item));
  }
  return keywords;
}

// Each value stands alone: a key that is missing or has another type leaves just its own member
// empty, while a root that is no dictionary is an error.
void decode_location(const Fields& fields, XMPMetadata& metadata) {
  constexpr std::string_view field = "locationEnc";
  auto plist = read_plist(field, base64_bytes(field, fields.text(field)));
  if (plist_get_node_type(plist.get()) != PLIST_DICT) malformed(field, "not a dictionary");
  metadata.GPSAltitude = plist_number(plist_dict_get_item(plist.get(), "alt"));
  metadata.GPSLatitude = plist_number(plist_dict_get_item(plist.get(), "lat"));
  metadata.GPSLongitude = plist_number(plist_dict_get_item(plist.get(), "lon"));
  metadata.GPSSpeed = plist_number(plist_dict_get_item(plist.get(), "speed"));
  metadata.GPSTimeStamp = plist_date(plist_dict_get_item(plist.get(), "timestamp"));
}

// Needs assetDate to be present, since its value is used untested. Division truncates toward zero,
// so negative remainders take one second more: -1500 ms gives -1 with remainder -500, and thus -2.
// A missing timeZoneOffset means an offset of 0.
DateTime create_date(const Fields& fields) {
  std::int64_t millis = read_integer("assetDate", *fields.value("assetDate"));
  std::int64_t offset = 0;
  if (const auto* zone = fields.value("timeZoneOffset")) offset = read_integer("timeZoneOffset", *zone);
  if (offset <= -86400 || offset >= 86400) malformed("timeZoneOffset", "offset outside a day");
  // Whole seconds, rounded down like a clock reading; fractions are never written.
  std::int64_t seconds = millis / 1000 - (millis % 1000 < 0 ? 1 : 0);
  constexpr std::int64_t first = -62135596800;  // 0001-01-01T00:00:00
  constexpr std::int64_t last = 253402300799;   // 9999-12-31T23:59:59
  // The limits apply to the local reading, instant plus offset, which keeps the year within four
  // digits. The last instant with an offset of 3600 is refused, as it would read as year 10000.
  if (seconds + offset < first || seconds + offset > last) malformed("assetDate", "date out of range");
  return DateTime{SysMicros{std::chrono::seconds{seconds}}, static_cast<int>(offset), ""};
}

// ---- writing ----

/// Shortest text that reads back to the same number: integers plainly, reals
/// with a fractional part or in exponent form outside [1e-4, 1e16).
std::string format_number(const XMPNumber& number) {
  if (const auto* integer = std::get_if<std::int64_t>(&number)) return std::to_string(*integer);
  double value = std::get<double>(number);
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  std::array<char, 64> buffer{};
  // Without a precision to_chars yields the fewest digits that read back exactly. The rest only
  // moves the point: 123.45 comes as "1.2345e+02", giving digits "12345" and exponent 2, so three
  // digits stand before the point.
  auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::scientific);
  std::string_view scientific(buffer.data(), static_cast<std::size_t>(result.ptr - buffer.data()));
  std::string sign;
  if (scientific.front() == '-') {
    sign = "-";
    scientific.remove_prefix(1);
  }
  auto e_pos = scientific.find('e');
  std::string digits;
  for (char c : scientific.substr(0, e_pos)) {
    if (c != '.') digits += c;
  }
  int exponent = std::atoi(std::string(scientific.substr(e_pos + 1)).c_str());
  // Exponent form with at least two exponent digits: 0.000015 has digits "15" and exponent -5 and
  // becomes "1.5e-05", while 1e16 becomes "1e+16".
  if (exponent < -4 || exponent >= 16) {
    std::string mantissa = digits.substr(0, 1);
    if (digits.size() > 1) mantissa += "." + digits.substr(1);
    return fmt::format("{}{}e{}{:02d}", sign, mantissa, exponent < 0 ? '-' : '+', std::abs(exponent));
  }
  // Zeros fill the gap after the point: 0.00025 has digits "25" and exponent -4, so three zeros
  // precede them.
  if (exponent < 0) return sign + "0." + std::string(static_cast<std::size_t>(-exponent - 1), '0') + digits;
  auto integer_digits = static_cast<std::size_t>(exponent) + 1;
  // Too few digits to reach the point are padded: 100.0 has the single digit "1" and exponent 2,
  // so two zeros and ".0" follow. The ".0" keeps a real distinct from an integer.
  if (digits.size() <= integer_digits) return sign + digits + std::string(integer_digits - digits.size(), '0') + ".0";
  return sign + digits.substr(0, integer_digits) + "." + digits.substr(integer_digits);
}

bool is_zero(const XMPNumber& number) {
  return std::visit([](auto value) { return value == 0; }, number);
}

/// One rdf:Description group: its namespace and the children to write.
struct Group {
  // Used only to declare the namespace. The names in texts already carry their prefix, so the two
  // must agree, or the element would have an unbound prefix.
  const char* prefix;
  std::string_view uri;
  std::vector<std::pair<std::string, std::string>> texts;  // element name, text
  std::optional<std::vector<std::string>> sequence;        // dc:subject keywords
};

// An empty text is treated like an absent one, so a group whose values are all empty stays empty
// and is left out by generate_xml.
void add_text(Group& group, const char* name, const std::optional<std::string>& value) {
  if (value && !value->empty()) group.texts.emplace_back(name, *value);
}

// A zero of either kind, negative zero included, is left out like an absent value. NaN is not
// equal to zero and does pass.
void add_number(Group& group, const char* name, const std::optional<XMPNumber>& value) {
  if (value && !is_zero(*value)) group.texts.emplace_back(name, format_number(*value));
}

void add_date(Group& group, const char* name, const std::optional<DateTime>& value, const char* pattern) {
  if (value) group.texts.emplace_back(name, format_datetime(*value, pattern));
}

// Empty text gets no text node, so the element is written in its short form. This can happen for
// keywords only, as add_text drops empty texts beforehand.
void append_text_element(pugi::xml_node parent, const std::string& name, const std::string& text) {
  auto element = parent.append_child(name.c_str());
  if (!text.empty()) element.append_child(pugi::node_pcdata).set_value(text.c_str());
}

// Works in one pass over the source, so the ampersands it inserts are not escaped again. Bytes of
// multi-byte UTF-8 characters never equal an ASCII character and pass through whole.
void escape_into(std::string& out, std::string_view text, bool attribute) {
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += attribute ? "&quot;" : "\""; break;
      // Line breaks and tabs in attribute values would be folded to blanks by any reader.
      case '\n': out += attribute ? "&#10;" : "\n"; break;
      case '\r': out += attribute ? "&#13;" : "\r"; break;
      case '\t': out += attribute ? "&#09;" : "\t"; break;
      default: out += c;
    }
  }
}

// Adds no line breaks or indentation, and skips comments and other node kinds. Changing even a
// blank here makes every existing sidecar differ from its new bytes, so the next pass would
// rewrite them all.
void serialize_element(std::string& out, pugi::xml_node element) {
  out += '<';
  out += element.name();
  for (auto attribute : element.attributes()) {
    out += ' ';
    out += attribute.name();
    out += "=\"";
    escape_into(out, attribute.value(), true);
    out += '"';
  }
  if (!element.first_child()) {
    out += " />";
    return;
  }
  out += '>';
  for (auto child : element.children()) {
    if (child.type() == pugi::node_element) {
      serialize_element(out, child);
    } else if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) {
      escape_into(out, child.value(), false);
    }
  }
  out += "</";
  out += element.name();
  out += '>';
}

// ---- reading an existing sidecar ----

std::pair<std::string_view, std::string_view> split_name(std::string_view name) {
  // "rdf:li" splits into "rdf" and "li"; a name without a colon gets an empty prefix. Both parts
  // are views into the argument and last only as long as its storage.
  auto colon = name.find(':');
  if (colon == std::string_view::npos) return {{}, name};
  return {name.substr(0, colon), name.substr(colon + 1)};
}

/// Namespace checks that a plain XML reader leaves out: every prefix bound,
/// no attribute twice. Returns the problem, or an empty text.
std::string namespace_problem(pugi::xml_node element, std::vector<std::pair<std::string, std::string>>& scope) {
  // The scope is one stack shared by the whole recursion. Each element pushes its own declarations
  // and cuts the stack back to this size before returning, so siblings do not see each other's
  // prefixes.
  std::size_t scope_size = scope.size();
  // Declarations are collected before any name is checked, since an element may use a prefix that
  // its own tag declares further on, as in <a:b xmlns:a="u">.
  for (auto attribute : element.attributes()) {
    auto [prefix, local] = split_name(attribute.name());
    if (prefix == "xmlns") scope.emplace_back(std::string(local), attribute.value());
  }
  auto bound = [&](std::string_view prefix) {
    if (prefix.empty() || prefix == "xml" || prefix == "xmlns") return true;
    // Searched from the newest entry back, so an inner declaration hides an outer one. A prefix
    // bound to an empty text counts as unbound.
    for (auto it = scope.rbegin(); it != scope.rend(); ++it) {
      if (it->first == prefix) return !it->second.empty();
    }
    return false;
  };
  std::string problem;
  if (!bound(split_name(element.name()).first)) problem = fmt::format("unbound prefix in <{}>", element.name());
  std::set<std::string_view> seen;
  for (auto attribute : element.attributes()) {
    if (!problem.empty()) break;
    if (!bound(split_name(attribute.name()).first)) {
      problem = fmt::format("unbound prefix in attribute {}", attribute.name());
    } else if (!seen.insert(attribute.name()).second) {
      problem = fmt::format("duplicate attribute {}", attribute.name());
    }
  }
  // Stops at the first problem, found here or deeper down, so the log names just one. The function
  // still runs on to its end, which restores the scope.
  for (auto child = element.first_child(); child && problem.empty(); child = child.next_sibling()) {
    if (child.type() == pugi::node_element) problem = namespace_problem(child, scope);
  }
  scope.resize(scope_size);
  return problem;
}

/// The parser's complaint about the document, or an empty text when it is well-formed.
std::string parse_problem(pugi::xml_document& document, const std::string& bytes) {
  pugi::xml_parse_result result = document.load_buffer(bytes.data(), bytes.size());
  if (!result) return fmt::format("{} at offset {}", result.description(), result.offset);
  // pugixml accepts several elements side by side at the top level, as in "<a/><b/>". They are
  // counted here because well-formed XML has exactly one root.
  int elements = 0;
  for (auto node : document.children()) {
    if (node.type() == pugi::node_element) ++elements;
    if (node.type() == pugi::node_pcdata || node.type() == pugi::node_cdata) return "text outside the root element";
  }
  if (elements > 1) return "junk after document element";
  std::vector<std::pair<std::string, std::string>> scope;
  return namespace_problem(document.document_element(), scope);
}

/// The root's xmptk attribute in the XMP meta namespace, under whatever prefix it is bound to.
std::optional<std::string> toolkit_of(pugi::xml_node root) {
  for (auto attribute : root.attributes()) {
    auto [prefix, local] = split_name(attribute.name());
    if (prefix.empty() || local != "xmptk") continue;
    std::string declaration = "xmlns:" + std::string(prefix);
    // The prefix itself does not matter: with x:xmptk the attribute xmlns:x is looked up on the
    // same element, and with y:xmptk it is xmlns:y. A missing declaration reads as an empty text
    // and does not match.
    if (root.attribute(declaration.c_str()).value() == XMP_META_NS) return std::string(attribute.value());
  }
  return std::nullopt;
}

/// Whether an existing, non-empty sidecar may be replaced: only when this program wrote it.
bool may_replace(Logger& logger, const std::filesystem::path& sidecar, const std::string& bytes) {
  pugi::xml_document document;
  std::string problem = parse_problem(document, bytes);
  if (!problem.empty()) {
    logger.info("Not overwriting XMP file {} due to parser error: {}", sidecar.string(), problem);
    return false;
  }
  auto toolkit = toolkit_of(document.document_element());
  // Only the start is compared, so sidecars from any version qualify. The toolkit text that
  // build_metadata sets must keep this beginning, or later runs would refuse to update the
  // program's own files.
  if (toolkit && toolkit->starts_with("zelnor")) return true;
  logger.info("Not overwriting XMP file {} created by {}", sidecar.string(),
              toolkit ? *toolkit : std::string("an unknown program"));
  return false;
}

}  // namespace

// Optional fields are probed with entry() before their decoder runs, as the decoders need them
// present. The result holds copies and does not depend on the record afterwards.
XMPMetadata build_metadata(const nlohmann::ordered_json& asset_record) {
  Fields fields(asset_record);
  XMPMetadata metadata;
  metadata.XMPToolkit = fmt::format("zelnor {}+{}", kVersionInfo.version, kVersionInfo.commit_sha);
  if (fields.entry("captionEnc")) metadata.Title = decode_text(fields, "captionEnc");
  if (fields.entry("extendedDescEnc")) metadata.Description = decode_text(fields, "extendedDescEnc");
  if (fields.entry("adjustmentSimpleDataEnc")) metadata.Orientation = adjustment_orientation(fields);
  // read_integer also takes the number as a text, so "3" counts like 3; a value that is no integer
  // at all throws.
  if (const auto* subtype = fields.value("assetSubtypeV2"); subtype && read_integer("assetSubtypeV2", *subtype) == 3) {
    metadata.Make = "Screenshot";
    metadata.DigitalSourceType = "screenCapture";
  }
  // An entry that is null or an empty map means no keywords here, whereas decode_keywords would
  // reject it as malformed.
  if (const auto* keywords = fields.entry("keywordsEnc"); keywords && !keywords->empty()) {
    metadata.Keywords = decode_keywords(fields);
  }
  if (fields.entry("locationEnc")) decode_location(fields, metadata);
  if (fields.entry("assetDate")) metadata.CreateDate = create_date(fields);
  // Hidden or deleted outranks favourite: an asset that is both hidden and a favourite gets -1.
  // With none of the three set, no rating is written.
  if (equals_one(fields, "isHidden") || equals_one(fields, "isDeleted")) {
    metadata.Rating = -1;
  } else if (equals_one(fields, "isFavorite")) {
    metadata.Rating = 5;
  }
  return metadata;
}

pugi::xml_document generate_xml(const XMPMetadata& metadata) {
  constexpr const char* create_date_pattern = "%Y-%m-%dT%H:%M:%S%z";
  Group dc{"dc", DC_NS, {}, std::nullopt};
  add_text(dc, "dc:title", metadata.Title);
  add_text(dc, "dc:description", metadata.Description);
  // An empty list is left unset, so that no empty dc:subject appears and the group can still be
  // skipped as a whole.
  if (metadata.Keywords && !metadata.Keywords->empty()) dc.sequence = metadata.Keywords;

  Group exif{"exif", EXIF_NS, {}, std::nullopt};
  add_number(exif, "exif:GPSAltitude", metadata.GPSAltitude);
  add_number(exif, "exif:GPSLatitude", metadata.GPSLatitude);
  add_number(exif, "exif:GPSLongitude", metadata.GPSLongitude);
  add_number(exif, "exif:GPSSpeed", metadata.GPSSpeed);
  add_date(exif, "exif:GPSTimeStamp", metadata.GPSTimeStamp, "%Y-%m-%dT%H:%M:%S");

  Group iptc{"Iptc4xmpExt", IPTC_EXT_NS, {}, std::nullopt};
  add_text(iptc, "Iptc4xmpExt:DigitalSourceType", metadata.DigitalSourceType);

  Group photoshop{"photoshop", PHOTOSHOP_NS, {}, std::nullopt};
  add_date(photoshop, "photoshop:DateCreated", metadata.CreateDate, create_date_pattern);

  Group tiff{"tiff", TIFF_NS, {}, std::nullopt};
  add_number(tiff, "tiff:Orientation", metadata.Orientation);
  add_text(tiff, "tiff:Make", metadata.Make);

  Group xmp{"xmp", XMP_NS, {}, std::nullopt};
  add_date(xmp, "xmp:CreateDate", metadata.CreateDate, create_date_pattern);
  // The rating is widened to the integer kind so that it is written as "5" and not as "5.0".
  if (metadata.Rating) add_number(xmp, "xmp:Rating", XMPNumber{std::int64_t{*metadata.Rating}});

  pugi::xml_document document;
  auto root = document.append_child("x:xmpmeta");
  // The string made from the view supplies the terminating NUL that set_value needs; pugixml
  // copies the text, so the temporary may go at once.
  root.append_attribute("xmlns:x").set_value(std::string(XMP_META_NS).c_str());
  root.append_attribute("x:xmptk").set_value(metadata.XMPToolkit.c_str());
  auto rdf = root.append_child("rdf:RDF");
  rdf.append_attribute("xmlns:rdf").set_value(std::string(RDF_NS).c_str());
  // This order is the order in the file and so part of the compared bytes. Groups without content
  // are skipped; a record that yields only a title gives a single rdf:Description.
  for (const Group* group : {&dc, &exif, &iptc, &photoshop, &tiff, &xmp}) {
    if (group->texts.empty() && !group->sequence) continue;
    auto description = rdf.append_child("rdf:Description");
    description.append_attribute("rdf:about").set_value("");
    description.append_attribute(fmt::format("xmlns:{}", group->prefix).c_str())
        .set_value(std::string(group->uri).c_str());
    // dc:subject sits after title and description, the order readers expect.
    for (const auto& [name, text] : group->texts) append_text_element(description, name, text);
    if (group->sequence) {
      auto sequence = description.append_child("dc:subject").append_child("rdf:Seq");
      for (const auto& keyword : *group->sequence) append_text_element(sequence, "rdf:li", keyword);
    }
  }
  return document;
}

std::string serialize_xmp(const pugi::xml_document& document) {
  std::string out(XML_DECLARATION);
  serialize_element(out, document.document_element());
  return out;
}

void generate_xmp_file(Logger& logger, const std::filesystem::path& download_path,
                       const nlohmann::ordered_json& asset_record, bool dry_run) {
  // The suffix is appended and the old extension kept: "a.jpg" gets "a.jpg.xmp", so files that
  // differ only in extension have separate sidecars.
  std::filesystem::path sidecar = download_path;
  sidecar += ".xmp";
  // An empty file is what an interrupted writer of any kind leaves; it holds
  // nothing worth keeping.
  std::optional<std::string> present;
  if (std::filesystem::exists(sidecar) && std::filesystem::file_size(sidecar) > 0) {
    present = read_file_bytes(sidecar);
    // Comes before the record is decoded, so a foreign sidecar ends the call quietly even when the
    // cloud data is malformed.
    if (!may_replace(logger, sidecar, *present)) return;
  }
  XMPMetadata metadata = build_metadata(asset_record);
  pugi::xml_document document = generate_xml(metadata);
  // The dry run stops only after decoding and building, so malformed cloud data is still reported
  // by an exception.
  if (dry_run) return;
  std::string bytes = serialize_xmp(document);
  // A pass over an unchanged library writes nothing: no new file, no flush.
  // Only what an interrupted replacement left beside it goes.
  if (present && *present == bytes) {
    std::filesystem::path leftover = sidecar;
    leftover += ".tmp";
    std::error_code ignored;
    // With the error code overload a failed removal does not throw; the sidecar itself is already
    // up to date.
    std::filesystem::remove(leftover, ignored);
    return;
  }
  // Through a temporary file, so a crash never leaves a half-written sidecar
  // that a later run would refuse to replace as unparsable.
  replace_file_atomically(sidecar, bytes);
}

}  // namespace zelnor
