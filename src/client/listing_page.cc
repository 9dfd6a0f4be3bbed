#include "client/listing_page.h"

#include <cstring>
#include <utility>

#include <simdjson.h>

namespace zelnor::listing {
namespace {

namespace od = simdjson::ondemand;
using simdjson::error_code;
using simdjson::SUCCESS;

// Pages nest about six deep; anything far deeper is left to the tree reader,
// which has no limit, and the recursion below stays shallow.
constexpr size_t MAX_DEPTH = 64;

// A failure that means "let the tree reader decide", never an error of ours.
constexpr error_code NOT_OURS = simdjson::INCORRECT_TYPE;

#define LISTING_TRY(expr)                         \
  do {                                            \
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

class Reader {
 public:
  Reader(Page& page, od::document& doc) : page_(page), doc_(doc) {}

  error_code top_level() {
    od::object top;
    LISTING_TRY(doc_.get_object().get(top));
    bool has_records = false;
    for (auto member : top) {
      std::string_view key;
      LISTING_TRY(member.unescaped_key().get(key));
      if (names_an_error(key)) return NOT_OURS;
      od::value value;
      LISTING_TRY(member.value().get(value));
      if (key == "records") {
        has_records = true;
        LISTING_TRY(records(value));
      } else {
        LISTING_TRY(skip(value, 1));
      }
    }
    if (!has_records) return NOT_OURS;
    // Nothing but white space may follow the document.
    const char* rest = nullptr;
    if (doc_.current_location().get(rest) != simdjson::OUT_OF_BOUNDS) return NOT_OURS;
    return SUCCESS;
  }

 private:
  // Keeps an unescaped text for the page's life.
  error_code keep(std::string_view text, std::string_view& out) {
    auto& texts = page_.texts;
    if (texts.size() + text.size() > texts.capacity()) return NOT_OURS;  // never: texts shrink when unescaped
    const size_t at = texts.size();
    texts.append(text);
    out = std::string_view(texts.data() + at, text.size());
    return SUCCESS;
  }

  // Checks a value of no interest as strictly as the tree reader would.
  error_code skip(od::value value, size_t depth) {
    if (depth > MAX_DEPTH) return NOT_OURS;
    od::json_type type;
    LISTING_TRY(value.type().get(type));
    switch (type) {
      case od::json_type::object: {
        od::object object;
        LISTING_TRY(value.get_object().get(object));
        for (auto member : object) {
          std::string_view key;
          LISTING_TRY(member.unescaped_key().get(key));
          od::value child;
          LISTING_TRY(member.value().get(child));
          LISTING_TRY(skip(child, depth + 1));
        }
        return SUCCESS;
      }
      case od::json_type::array: {
        od::array array;
        LISTING_TRY(value.get_array().get(array));
        for (auto element : array) {
          od::value child;
          LISTING_TRY(element.get(child));
          LISTING_TRY(skip(child, depth + 1));
        }
        return SUCCESS;
      }
      case od::json_type::string: {
        std::string_view text;
        return value.get_string().get(text);
      }
      case od::json_type::number: {
        od::number number;
        return value.get_number().get(number);
      }
      case od::json_type::boolean: {
        bool flag = false;
        return value.get_bool().get(flag);
      }
      case od::json_type::null: {
        bool null = false;
        LISTING_TRY(value.is_null().get(null));
        return null ? SUCCESS : simdjson::N_ATOM_ERROR;
      }
    }
    return NOT_OURS;
  }

  error_code scalar(od::value value, Scalar& out, size_t depth) {
    out = Scalar{};
    od::json_type type;
    LISTING_TRY(value.type().get(type));
    switch (type) {
      case od::json_type::string: {
        std::string_view text;
        LISTING_TRY(value.get_string().get(text));
        out.kind = Kind::TEXT;
        return keep(text, out.text);
      }
      case od::json_type::number: {
        od::number number;
        LISTING_TRY(value.get_number().get(number));
        switch (number.get_number_type()) {
          case od::number_type::signed_integer:
            out.kind = Kind::INTEGER;
            out.integer = number.get_int64();
            break;
          case od::number_type::unsigned_integer:
            if (number.get_uint64() <= static_cast<uint64_t>(INT64_MAX)) {
              out.kind = Kind::INTEGER;
              out.integer = static_cast<int64_t>(number.get_uint64());
            } else {
              out.kind = Kind::UNSIGNED;
              out.unsigned_integer = number.get_uint64();
            }
            break;
          case od::number_type::floating_point_number:
            out.kind = Kind::REAL;
            out.real = number.get_double();
            break;
        }
        return SUCCESS;
      }
      case od::json_type::object:
        out.kind = Kind::MAP;
        return skip(value, depth);
      default:
        out.kind = Kind::OTHER;
        return skip(value, depth);
    }
  }

  // A field map {"value": ..., "type": ...}; the last of repeated members counts.
  error_code field(od::value value, Field& out, size_t depth) {
    out = Field{};
    out.present = true;
    od::json_type type;
    LISTING_TRY(value.type().get(type));
    if (type != od::json_type::object) return skip(value, depth);
    out.map = true;
    od::object object;
    LISTING_TRY(value.get_object().get(object));
    for (auto member : object) {
      std::string_view key;
      LISTING_TRY(member.unescaped_key().get(key));
      od::value child;
      LISTING_TRY(member.value().get(child));
      if (key == "value") {
        LISTING_TRY(scalar(child, out.value, depth + 1));
      } else if (key == "type") {
        LISTING_TRY(scalar(child, out.type, depth + 1));
      } else {
        LISTING_TRY(skip(child, depth + 1));
      }
    }
    return SUCCESS;
  }

  error_code res_field(od::value value, ResField& out, size_t depth) {
    out = ResField{};
    out.present = true;
    od::json_type type;
    LISTING_TRY(value.type().get(type));
    if (type != od::json_type::object) return skip(value, depth);
    out.map = true;
    od::object object;
    LISTING_TRY(value.get_object().get(object));
    for (auto member : object) {
      std::string_view key;
      LISTING_TRY(member.unescaped_key().get(key));
      od::value child;
      LISTING_TRY(member.value().get(child));
      if (key != "value") {
        LISTING_TRY(skip(child, depth + 1));
        continue;
      }
      out.size = out.url = out.checksum = Scalar{};
      LISTING_TRY(child.type().get(type));
      if (type != od::json_type::object) {
        Scalar other;
        LISTING_TRY(scalar(child, other, depth + 1));
        out.value_kind = other.kind;
        continue;
      }
      out.value_kind = Kind::MAP;
      od::object parts;
      LISTING_TRY(child.get_object().get(parts));
      for (auto part : parts) {
        LISTING_TRY(part.unescaped_key().get(key));
        od::value part_value;
        LISTING_TRY(part.value().get(part_value));
        if (key == "size") {
          LISTING_TRY(scalar(part_value, out.size, depth + 2));
        } else if (key == "downloadURL") {
          LISTING_TRY(scalar(part_value, out.url, depth + 2));
        } else if (key == "fileChecksum") {
          LISTING_TRY(scalar(part_value, out.checksum, depth + 2));
        } else {
          LISTING_TRY(skip(part_value, depth + 2));
        }
      }
    }
    return SUCCESS;
  }

  // fields.masterRef: the name is only taken from maps all the way down.
  error_code master_ref(od::value value, Scalar& out, size_t depth) {
    out = Scalar{};
    od::json_type type;
    LISTING_TRY(value.type().get(type));
    if (type != od::json_type::object) return skip(value, depth);
    od::object object;
    LISTING_TRY(value.get_object().get(object));
    for (auto member : object) {
      std::string_view key;
      LISTING_TRY(member.unescaped_key().get(key));
      od::value child;
      LISTING_TRY(member.value().get(child));
      if (key != "value") {
        LISTING_TRY(skip(child, depth + 1));
        continue;
      }
      out = Scalar{};
      LISTING_TRY(child.type().get(type));
      if (type != od::json_type::object) {
        LISTING_TRY(skip(child, depth + 1));
        continue;
      }
      od::object reference;
      LISTING_TRY(child.get_object().get(reference));
      for (auto part : reference) {
        LISTING_TRY(part.unescaped_key().get(key));
        od::value part_value;
        LISTING_TRY(part.value().get(part_value));
        if (key == "recordName") {
          LISTING_TRY(scalar(part_value, out, depth + 2));
        } else {
          LISTING_TRY(skip(part_value, depth + 2));
        }
      }
    }
    return SUCCESS;
  }

  error_code fields(od::value value, Record& record, size_t depth) {
    record.fields_present = true;
    record.fields_map = false;
    record.master_ref = Scalar{};
    record.filename_enc = record.item_type = record.width = record.height = Field{};
    record.asset_date = record.added_date = Field{};
    record.renditions = {};
    od::json_type type;
    LISTING_TRY(value.type().get(type));
    if (type != od::json_type::object) return skip(value, depth);
    record.fields_map = true;
    od::object object;
    LISTING_TRY(value.get_object().get(object));
    for (auto member : object) {
      std::string_view key;
      LISTING_TRY(member.unescaped_key().get(key));
      od::value child;
      LISTING_TRY(member.value().get(child));
      LISTING_TRY(field_member(key, child, record, depth + 1));
    }
    return SUCCESS;
  }

  error_code field_member(std::string_view key, od::value child, Record& record, size_t depth) {
    if (key == "masterRef") return master_ref(child, record.master_ref, depth);
    if (key == "filenameEnc") return field(child, record.filename_enc, depth);
    if (key == "itemType") return field(child, record.item_type, depth);
    if (key == "assetDate") return field(child, record.asset_date, depth);
    if (key == "addedDate") return field(child, record.added_date, depth);
    if (key == "resOriginalWidth") return field(child, record.width, depth);
    if (key == "resOriginalHeight") return field(child, record.height, depth);
    if (key.starts_with("res")) {
      if (key.ends_with("Res")) {
        if (const int index = rendition_index(key.substr(0, key.size() - 3)); index >= 0) {
          return res_field(child, record.renditions[static_cast<size_t>(index)].res, depth);
        }
      } else if (key.ends_with("FileType")) {
        if (const int index = rendition_index(key.substr(0, key.size() - 8)); index >= 0) {
          return field(child, record.renditions[static_cast<size_t>(index)].file_type, depth);
        }
      }
    }
    return skip(child, depth);
  }

  error_code record(od::value value) {
    od::json_type type;
    LISTING_TRY(value.type().get(type));
    if (type != od::json_type::object) return skip(value, 2);  // not a record: the walk ignores it
    const std::string_view start = value.raw_json_token();
    Record record;
    od::object object;
    LISTING_TRY(value.get_object().get(object));
    for (auto member : object) {
      std::string_view key;
      LISTING_TRY(member.unescaped_key().get(key));
      od::value child;
      LISTING_TRY(member.value().get(child));
      if (key == "recordName") {
        LISTING_TRY(scalar(child, record.name, 3));
      } else if (key == "recordType") {
        Scalar kind;
        LISTING_TRY(scalar(child, kind, 3));
        record.type = kind.kind != Kind::TEXT ? RecordType::OTHER
                      : kind.text == "CPLAsset" ? RecordType::ASSET
                      : kind.text == "CPLMaster" ? RecordType::MASTER
                                                 : RecordType::OTHER;
      } else if (key == "fields") {
        LISTING_TRY(fields(child, record, 3));
      } else {
        LISTING_TRY(skip(child, 3));
      }
    }
    // A name that is not text is printed as JSON in log lines: the tree reader's job.
    if (record.name.kind != Kind::ABSENT && record.name.kind != Kind::TEXT) return NOT_OURS;
    const char* end = nullptr;
    LISTING_TRY(doc_.current_location().get(end));
    while (end > start.data() && (end[-1] == ' ' || end[-1] == '\n' || end[-1] == '\r' || end[-1] == '\t')) --end;
    record.raw = std::string_view(start.data(), static_cast<size_t>(end - start.data()));
    page_.records.push_back(record);
    return SUCCESS;
  }

  error_code records(od::value value) {
    page_.records.clear();
    od::json_type type;
    LISTING_TRY(value.type().get(type));
    if (type != od::json_type::array) return NOT_OURS;
    od::array array;
    LISTING_TRY(value.get_array().get(array));
    for (auto element : array) {
      od::value child;
      LISTING_TRY(element.get(child));
      LISTING_TRY(record(child));
    }
    return SUCCESS;
  }

  Page& page_;
  od::document& doc_;
};

#undef LISTING_TRY

}  // namespace

std::shared_ptr<const Page> read_page(std::string& body) {
  // One parser per thread keeps its buffers, sized by the largest page, for
  // the next page.
  thread_local od::parser parser;
  if (parser.max_depth() != MAX_DEPTH + 8 &&
      parser.allocate(std::max<size_t>(body.size(), 1), MAX_DEPTH + 8) != SUCCESS) {
    return nullptr;
  }
  auto page = std::make_shared<Page>();
  // The records view the page's own copy of the bytes; the parser reads a
  // little past their end.
  page->body = std::move(body);
  page->body.reserve(page->body.size() + simdjson::SIMDJSON_PADDING);
  page->texts.reserve(page->body.size());
  od::document doc;
  const std::string& bytes = page->body;
  if (parser.iterate(simdjson::padded_string_view(bytes.data(), bytes.size(), bytes.capacity())).get(doc) == SUCCESS &&
      Reader(*page, doc).top_level() == SUCCESS) {
    return page;
  }
  body = std::move(page->body);
  return nullptr;
}

}  // namespace zelnor::listing
