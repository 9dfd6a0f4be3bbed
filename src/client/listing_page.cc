#include "client/listing_page.h"

#include <algorithm>
#include <utility>

#include <simdjson.h>

namespace zelnor::listing {
namespace {

namespace dom = simdjson::dom;
namespace od = simdjson::ondemand;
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

// Reads the records out of a page that the parser has already checked in
// full (texts, numbers, nesting): what is left is picking members, in the
// order they come, the last of repeated ones counting as in the tree.
class Reader {
 public:
  explicit Reader(Page& page) : page_(page) {}

  error_code top_level(dom::element doc) {
    dom::object top;
    if (doc.get(top) != SUCCESS) return NOT_OURS;
    bool has_records = false;
    for (const dom::key_value_pair member : top) {
      if (names_an_error(member.key)) return NOT_OURS;
      if (member.key == "records") {
        has_records = true;
        LISTING_TRY(records(member.value));
      } else if (member.key == "syncToken") {
        // The last of repeated members counts, as in the tree.
        std::string_view token;
        page_.sync_token.reset();
        if (member.value.get(token) == SUCCESS) page_.sync_token = std::string(token);
      }
    }
    return has_records ? SUCCESS : NOT_OURS;
  }

 private:
  // Keeps a text for the page's life: the parser's own copy goes with the next page.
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
      record.renditions = {};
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

  // Most members of a record's fields are renditions' or read by nobody:
  // the first letter sends each to the few names it could be.
  error_code field_member(std::string_view key, dom::element child, Record& record) {
    if (key.starts_with("res")) {
      if (key.ends_with("Res")) {
        if (const int index = rendition_index(key.substr(0, key.size() - 3)); index >= 0) {
          return res_field(child, record.renditions[static_cast<size_t>(index)].res);
        }
      } else if (key.ends_with("FileType")) {
        if (const int index = rendition_index(key.substr(0, key.size() - 8)); index >= 0) {
          return field(child, record.renditions[static_cast<size_t>(index)].file_type);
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

  error_code records(dom::element value) {
    page_.records.clear();
    dom::array array;
    if (value.get(array) != SUCCESS) return NOT_OURS;
    page_.records.reserve(array.size());
    for (const dom::element element : array) LISTING_TRY(record(element));
    return SUCCESS;
  }

  Page& page_;
};

#undef LISTING_TRY

// The JSON text of each record of the last "records" list, in order; the
// page is known to be valid. Trailing white space is not the record's.
std::vector<std::string_view> record_texts(const std::string& body) {
  std::vector<std::string_view> texts;
  thread_local od::parser parser;
  od::document doc;
  if (parser.iterate(simdjson::padded_string_view(body.data(), body.size(), body.capacity())).get(doc) != SUCCESS) {
    return texts;
  }
  od::object top;
  if (doc.get_object().get(top) != SUCCESS) return texts;
  for (auto member : top) {
    std::string_view key;
    od::value value;
    if (member.unescaped_key().get(key) != SUCCESS || member.value().get(value) != SUCCESS) return texts;
    if (key != "records") continue;
    texts.clear();
    od::array array;
    if (value.get_array().get(array) != SUCCESS) return texts;
    for (auto element : array) {
      od::value child;
      od::json_type type;
      if (element.get(child) != SUCCESS || child.type().get(type) != SUCCESS) return texts;
      if (type != od::json_type::object) continue;
      od::object object;
      std::string_view text;
      if (child.get_object().get(object) != SUCCESS || object.raw_json().get(text) != SUCCESS) return texts;
      while (!text.empty() && std::string_view(" \n\r\t").find(text.back()) != std::string_view::npos) {
        text.remove_suffix(1);
      }
      texts.push_back(text);
    }
  }
  return texts;
}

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
  std::call_once(raws_found_, [this] { raws_ = record_texts(body); });
  const auto index = static_cast<size_t>(&record - records.data());
  return index < raws_.size() ? raws_[index] : std::string_view{};
}

struct PageReader::Parser {
  dom::parser parser;
};

PageReader::PageReader() : parser_(std::make_unique<Parser>()) {}

PageReader::~PageReader() = default;

std::shared_ptr<const Page> PageReader::read(std::string& body) {
  auto page = std::make_shared<Page>();
  // The parser reads a little past the end of the bytes.
  page->body = std::move(body);
  page->body.reserve(page->body.size() + simdjson::SIMDJSON_PADDING);
  const std::string& bytes = page->body;
  {
    // The parser keeps its buffers, sized by the largest page, for the next
    // page; the elements read below live in them. The whole page is checked
    // and laid out by the library's fastest code for this processor, picked
    // when the program starts.
    std::lock_guard lock(mutex_);
    dom::parser& parser = parser_->parser;
    if (parser.max_depth() != MAX_DEPTH && parser.allocate(std::max<size_t>(bytes.size(), 1), MAX_DEPTH) != SUCCESS) {
      body = std::move(page->body);
      return nullptr;
    }
    dom::element doc;
    if (parser.parse(bytes.data(), bytes.size(), false).get(doc) == SUCCESS &&
        Reader(*page).top_level(doc) == SUCCESS) {
      return page;
    }
  }
  body = std::move(page->body);
  return nullptr;
}

std::shared_ptr<const Page> read_page(std::string& body) {
  thread_local PageReader reader;
  return reader.read(body);
}

}  // namespace zelnor::listing
