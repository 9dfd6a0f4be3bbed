#include "client/listing_page.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include <simdjson.h>

namespace zelnor::listing {
namespace {

namespace dom = simdjson::dom;
using simdjson::error_code;
using simdjson::SUCCESS;

// Pages nest about six deep; anything far deeper is left to the tree reader,
// which has no limit.
constexpr size_t MAX_DEPTH = 64;

// A failure that means "let the tree reader decide", never an error of ours.
constexpr error_code NOT_OURS = simdjson::INCORRECT_TYPE;

#define LISTING_TRY(expr)                            \
  do {                                               \
    if (const error_code _e = (expr); _e) return _e; \
  } while (0)

// Members of the top level that make the session raise an error: such a reply
// goes the session's usual way.
bool names_an_error(std::string_view key) {
  return key == "hasError" || key == "success" || key == "errorMessage" || key == "reason" ||
         key == "errorReason" || key == "error";
}

// The rendition index of `prefix`, or -1.
int rendition_index(std::string_view prefix) {
  for (size_t i = 0; i < RENDITION_PREFIXES.size(); ++i) {
    if (RENDITION_PREFIXES[i] == prefix) return static_cast<int>(i);
  }
  return -1;
}

// The value of an element known to be of type T.
template <typename T>
T as(dom::element element) {
  T value{};
  if (element.get(value) != SUCCESS) return T{};  // never: the type was looked at first
  return value;
}

// Reads records that the parser has already checked in full (texts,
// numbers, nesting): what is left is picking members, in the order they
// come, the last of repeated ones counting as in the tree.
class Reader {
 public:
  explicit Reader(Page& page) : page_(page) {}

  // One element of the "records" list: a record when it is a map.
  error_code record(dom::element value) {
    if (value.type() != dom::element_type::OBJECT) return SUCCESS;  // not a record: the walk ignores it
    // Filled where it stays: a failure drops the whole page anyway.
    Record& record = page_.records.emplace_back();
    for (const dom::key_value_pair member : as<dom::object>(value)) {
      if (member.key == "recordName") {
        LISTING_TRY(scalar(member.value, record.name));
      } else if (member.key == "recordType") {
        // Only compared: the text need not outlive the parser.
        const bool text = member.value.type() == dom::element_type::STRING;
        const std::string_view kind = text ? as<std::string_view>(member.value) : std::string_view();
        record.type = !text ? RecordType::OTHER
                      : kind == "CPLAsset" ? RecordType::ASSET
                      : kind == "CPLMaster" ? RecordType::MASTER
                                            : RecordType::OTHER;
      } else if (member.key == "fields") {
        LISTING_TRY(fields(member.value, record));
      }
    }
    // A name that is not text is printed as JSON in log lines: the tree reader's job.
    if (record.name.kind != Kind::ABSENT && record.name.kind != Kind::TEXT) return NOT_OURS;
    return SUCCESS;
  }

 private:
  // Keeps a text for the page's life: the parser's own copy goes with the next value.
  error_code keep(std::string_view text, std::string_view& out) {
    out = page_.texts.keep(text);
    return SUCCESS;
  }

  error_code scalar(dom::element value, Scalar& out) {
    out = Scalar{};
    switch (value.type()) {
      case dom::element_type::STRING: {
        out.kind = Kind::TEXT;
        return keep(as<std::string_view>(value), out.text);
      }
      case dom::element_type::INT64:
        out.kind = Kind::INTEGER;
        out.integer = as<int64_t>(value);
        return SUCCESS;
      case dom::element_type::UINT64:  // only above the int64 range
        out.kind = Kind::UNSIGNED;
        out.unsigned_integer = as<uint64_t>(value);
        return SUCCESS;
      case dom::element_type::DOUBLE:
        out.kind = Kind::REAL;
        out.real = as<double>(value);
        return SUCCESS;
      case dom::element_type::OBJECT:
        out.kind = Kind::MAP;
        return SUCCESS;
      default:
        out.kind = Kind::OTHER;
        return SUCCESS;
    }
  }

  // A field map {"value": ..., "type": ...}; the type only into `type`, when given.
  error_code field(dom::element value, Field& out, Scalar* type = nullptr) {
    out = Field{};
    out.present = true;
    if (type != nullptr) *type = Scalar{};
    if (value.type() != dom::element_type::OBJECT) return SUCCESS;
    out.map = true;
    for (const dom::key_value_pair member : as<dom::object>(value)) {
      if (member.key == "value") {
        LISTING_TRY(scalar(member.value, out.value));
      } else if (type != nullptr && member.key == "type") {
        LISTING_TRY(scalar(member.value, *type));
      }
    }
    return SUCCESS;
  }

  error_code res_field(dom::element value, ResField& out) {
    out = ResField{};
    out.present = true;
    if (value.type() != dom::element_type::OBJECT) return SUCCESS;
    out.map = true;
    for (const dom::key_value_pair member : as<dom::object>(value)) {
      if (member.key != "value") continue;
      out.size = out.url = out.checksum = Scalar{};
      if (member.value.type() != dom::element_type::OBJECT) {
        Scalar other;
        LISTING_TRY(scalar(member.value, other));
        out.value_kind = other.kind;
        continue;
      }
      out.value_kind = Kind::MAP;
      for (const dom::key_value_pair part : as<dom::object>(member.value)) {
        if (part.key == "size") {
          LISTING_TRY(scalar(part.value, out.size));
        } else if (part.key == "downloadURL") {
          LISTING_TRY(scalar(part.value, out.url));
        } else if (part.key == "fileChecksum") {
          LISTING_TRY(scalar(part.value, out.checksum));
        }
      }
    }
    return SUCCESS;
  }

  // fields.masterRef: the name is only taken from maps all the way down.
  error_code master_ref(dom::element value, Scalar& out) {
    out = Scalar{};
    if (value.type() != dom::element_type::OBJECT) return SUCCESS;
    for (const dom::key_value_pair member : as<dom::object>(value)) {
      if (member.key != "value") continue;
      out = Scalar{};
      if (member.value.type() != dom::element_type::OBJECT) continue;
      for (const dom::key_value_pair part : as<dom::object>(member.value)) {
        if (part.key == "recordName") LISTING_TRY(scalar(part.value, out));
      }
    }
    return SUCCESS;
  }

  error_code fields(dom::element value, Record& record) {
    // A record starts out empty: only a repeated "fields" has anything to forget.
    if (record.fields_present) {
      record.master_ref = Scalar{};
      record.filename_enc = TypedField{};
      record.item_type = record.width = record.height = Field{};
      record.asset_date = record.added_date = Field{};
      record.rendition_at = {};
    }
    record.fields_present = true;
    record.fields_map = false;
    if (value.type() != dom::element_type::OBJECT) return SUCCESS;
    record.fields_map = true;
    for (const dom::key_value_pair member : as<dom::object>(value)) {
      LISTING_TRY(field_member(member.key, member.value, record));
    }
    return SUCCESS;
  }

  // The record's rendition `index`, made empty in the page the first time.
  Rendition& rendition(Record& record, size_t index) {
    std::uint32_t& at = record.rendition_at[index];
    if (at == 0) {
      page_.renditions.emplace_back();
      at = static_cast<std::uint32_t>(page_.renditions.size());
    }
    return page_.renditions[at - 1];
  }

  // Most members of a record's fields are renditions' or read by nobody:
  // the first letter sends each to the few names it could be.
  error_code field_member(std::string_view key, dom::element child, Record& record) {
    if (key.starts_with("res")) {
      if (key.ends_with("Res")) {
        if (const int index = rendition_index(key.substr(0, key.size() - 3)); index >= 0) {
          return res_field(child, rendition(record, static_cast<size_t>(index)).res);
        }
      } else if (key.ends_with("FileType")) {
        if (const int index = rendition_index(key.substr(0, key.size() - 8)); index >= 0) {
          return field(child, rendition(record, static_cast<size_t>(index)).file_type);
        }
      } else if (key == "resOriginalWidth") {
        return field(child, record.width);
      } else if (key == "resOriginalHeight") {
        return field(child, record.height);
      }
      return SUCCESS;
    }
    switch (key.empty() ? '\0' : key.front()) {
      case 'm':
        if (key == "masterRef") return master_ref(child, record.master_ref);
        break;
      case 'f':
        if (key == "filenameEnc") return field(child, record.filename_enc, &record.filename_enc.type);
        break;
      case 'i':
        if (key == "itemType") return field(child, record.item_type);
        break;
      case 'a':
        if (key == "assetDate") return field(child, record.asset_date);
        if (key == "addedDate") return field(child, record.added_date);
        break;
      default:
        break;
    }
    return SUCCESS;
  }

  Page& page_;
};

// The page's outer layers (the top-level map and its "records" list) walked
// without reading the values in them: each value is handed to the parser on
// its own and checked there in full, so that the parser's buffers, about 14
// bytes for each byte parsed, are sized by the largest record instead of the
// whole page. Together the two check the page as strictly as one parse of
// all of it would.
class Outline {
 public:
  explicit Outline(std::string_view text) : at_(text.data()), end_(text.data() + text.size()) {}

  // True, past it, when the next character after white space is `c`.
  bool take(char c) {
    space();
    if (at_ == end_ || *at_ != c) return false;
    ++at_;
    return true;
  }
  bool at_end() {
    space();
    return at_ == end_;
  }
  // The text of the next value, its end found but nothing in it checked;
  // nothing when it runs past the page.
  std::optional<std::string_view> value() {
    space();
    const char* start = at_;
    if (at_ == end_) return std::nullopt;
    if (*at_ == '"') {
      if (!skip_string()) return std::nullopt;
    } else if (*at_ == '{' || *at_ == '[') {
      size_t depth = 0;
      while (at_ != end_) {
        const char c = *at_;
        if (c == '"') {
          if (!skip_string()) return std::nullopt;
          continue;
        }
        ++at_;
        if (c == '{' || c == '[') {
          ++depth;
        } else if ((c == '}' || c == ']') && --depth == 0) {
          break;
        }
      }
      if (depth != 0) return std::nullopt;
    } else {
      while (at_ != end_ && std::string_view(",:{}[]\" \t\n\r").find(*at_) == std::string_view::npos) ++at_;
      if (at_ == start) return std::nullopt;
    }
    return std::string_view(start, static_cast<size_t>(at_ - start));
  }

 private:
  void space() {
    while (at_ != end_ && (*at_ == ' ' || *at_ == '\t' || *at_ == '\n' || *at_ == '\r')) ++at_;
  }
  // From an opening quote to past its closing one.
  bool skip_string() {
    ++at_;
    for (;;) {
      const auto* quote = static_cast<const char*>(std::memchr(at_, '"', static_cast<size_t>(end_ - at_)));
      if (quote == nullptr) return false;
      // A quote after an odd number of backslashes is part of the text.
      const char* escapes = quote;
      while (escapes != at_ && escapes[-1] == '\\') --escapes;
      at_ = quote + 1;
      if ((quote - escapes) % 2 == 0) return true;
    }
  }

  const char* at_;
  const char* end_;
};

// Reads one value of the page on its own. REQUIRES: the page's bytes go on
// (or have padding) for SIMDJSON_PADDING bytes after it, as the parser reads
// a little past its end.
error_code parse_value(dom::parser& parser, std::string_view text, dom::element& out) {
  return parser.parse(text.data(), text.size(), false).get(out);
}

// The records of the "records" list, each with its own JSON text.
error_code read_records(dom::parser& parser, Outline& outline, Page& page) {
  page.records.clear();
  page.raws.clear();
  page.renditions.clear();
  if (!outline.take('[')) return NOT_OURS;
  if (outline.take(']')) return SUCCESS;
  // The elements are found first, so that the records take their room at once.
  std::vector<std::string_view> elements;
  do {
    const auto text = outline.value();
    if (!text) return NOT_OURS;
    elements.push_back(*text);
  } while (outline.take(','));
  if (!outline.take(']')) return NOT_OURS;
  page.records.reserve(elements.size());
  page.raws.reserve(elements.size());
  // A master holds two or three renditions, its asset record none or one.
  page.renditions.reserve(2 * elements.size());
  Reader reader(page);
  for (const std::string_view text : elements) {
    dom::element element;
    if (parse_value(parser, text, element) != SUCCESS) return NOT_OURS;
    const size_t before = page.records.size();
    LISTING_TRY(reader.record(element));
    if (page.records.size() != before) page.raws.push_back(text);
  }
  return SUCCESS;
}

// The top-level map: its records and its syncToken, the last of repeated
// members counting, as in the tree.
error_code read_outline(dom::parser& parser, Page& page) {
  Outline outline(page.body);
  if (!outline.take('{')) return NOT_OURS;
  bool has_records = false;
  if (!outline.take('}')) {
    do {
      const auto key_text = outline.value();
      dom::element key_element;
      std::string_view key_view;
      if (!key_text || key_text->front() != '"' || parse_value(parser, *key_text, key_element) != SUCCESS ||
          key_element.get(key_view) != SUCCESS) {
        return NOT_OURS;
      }
      // The key lives in the parser's buffers, which the value reuses.
      const std::string key(key_view);
      if (!outline.take(':')) return NOT_OURS;
      if (names_an_error(key)) return NOT_OURS;
      if (key == "records") {
        has_records = true;
        LISTING_TRY(read_records(parser, outline, page));
        continue;
      }
      const auto text = outline.value();
      dom::element value;
      if (!text || parse_value(parser, *text, value) != SUCCESS) return NOT_OURS;
      if (key == "syncToken") {
        std::string_view token;
        page.sync_token.reset();
        if (value.get(token) == SUCCESS) page.sync_token = std::string(token);
      }
    } while (outline.take(','));
    if (!outline.take('}')) return NOT_OURS;
  }
  if (!outline.at_end()) return NOT_OURS;
  return has_records ? SUCCESS : NOT_OURS;
}

#undef LISTING_TRY

}  // namespace

std::string_view TextStore::keep(std::string_view text) {
  // Blocks of this size waste at most one block's end per page; a longer
  // text gets a block of its own.
  constexpr std::size_t BLOCK = 16 * 1024;
  if (text.empty()) return {};
  if (text.size() > room_) {
    const std::size_t size = std::max(BLOCK, text.size());
    blocks_.push_back(std::make_unique_for_overwrite<char[]>(size));
    free_ = blocks_.back().get();
    room_ = size;
  }
  char* at = free_;
  std::copy(text.begin(), text.end(), at);
  free_ += text.size();
  room_ -= text.size();
  return {at, text.size()};
}

std::string_view Page::raw(const Record& record) const {
  const auto index = static_cast<size_t>(&record - records.data());
  return index < raws.size() ? raws[index] : std::string_view{};
}

struct PageReader::Parser {
  dom::parser parser;
};

PageReader::PageReader() : parser_(std::make_unique<Parser>()) {}

PageReader::~PageReader() = default;

std::shared_ptr<const Page> PageReader::read(std::string& body) {
  // A parser that a record of unusual size made large is not kept for the
  // next page: records are a few KiB.
  constexpr size_t KEPT_CAPACITY = 64 * 1024;
  auto page = std::make_shared<Page>();
  // The parser reads a little past the end of the bytes.
  page->body = std::move(body);
  page->body.reserve(page->body.size() + simdjson::SIMDJSON_PADDING);
  {
    std::lock_guard lock(mutex_);
    dom::parser& parser = parser_->parser;
    if (parser.max_depth() != MAX_DEPTH && parser.allocate(1024, MAX_DEPTH) != SUCCESS) {
      body = std::move(page->body);
      return nullptr;
    }
    const error_code read = read_outline(parser, *page);
    if (parser.capacity() > KEPT_CAPACITY) parser_ = std::make_unique<Parser>();
    if (read == SUCCESS) return page;
  }
  body = std::move(page->body);
  return nullptr;
}

std::shared_ptr<const Page> read_page(std::string& body) {
  thread_local PageReader reader;
  return reader.read(body);
}

}  // namespace zelnor::listing
