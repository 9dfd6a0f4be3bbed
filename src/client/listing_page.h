#pragma once

// A page of an album listing read without a document tree: the few members
// of each record that the walk and the asset read, as views into the page's
// own bytes. Anything that a tree would read differently (a member of an
// unexpected type, a number out of range) is marked, and the asset answers
// such questions from a tree of that record's bytes instead, so errors and
// their texts stay those of the tree.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelnor::listing {

/// What a member held, as far as the lean reader tells kinds apart.
enum class Kind : uint8_t {
  ABSENT,
  TEXT,
  INTEGER,   // fits int64
  UNSIGNED,  // above the int64 range, within uint64
  REAL,
  MAP,
  OTHER,  // null, a truth value, a list
};

/// A member's value. `text` views the page's unescaped texts.
struct Scalar {
  Kind kind = Kind::ABSENT;
  std::string_view text;
  union {
    int64_t integer = 0;
    uint64_t unsigned_integer;
    double real;
  };

  [[nodiscard]] bool is_number() const {
    return kind == Kind::INTEGER || kind == Kind::UNSIGNED || kind == Kind::REAL;
  }
  /// The number as a double, converted the way a JSON tree converts it.
  [[nodiscard]] double as_double() const {
    if (kind == Kind::INTEGER) return static_cast<double>(integer);
    if (kind == Kind::UNSIGNED) return static_cast<double>(unsigned_integer);
    return real;
  }
};

/// A record field, a map that holds its `value`.
struct Field {
  bool present = false;
  bool map = false;  // the field itself is a map
  Scalar value;
};

/// The file name's field, whose `type` names the encoding of the value. The
/// other fields' types are never read, so they take no room in every record.
struct TypedField : Field {
  Scalar type;
};

/// A rendition field ("<prefix>Res"): its value map's three members.
struct ResField {
  bool present = false;
  bool map = false;
  Kind value_kind = Kind::ABSENT;
  Scalar size;
  Scalar url;
  Scalar checksum;
};

/// The rendition prefixes an asset reads, in this order.
inline constexpr std::array<std::string_view, 8> RENDITION_PREFIXES{
    "resOriginal", "resOriginalAlt", "resJPEGMed", "resJPEGThumb",
    "resJPEGFull", "resOriginalVidCompl", "resVidMed", "resVidSmall"};

struct Rendition {
  ResField res;
  Field file_type;
};

enum class RecordType : uint8_t { OTHER, ASSET, MASTER };

/// One record of a page; its own JSON text is Page::raw().
struct Record {
  RecordType type = RecordType::OTHER;
  Scalar name;  // recordName
  bool fields_present = false;
  bool fields_map = false;
  Scalar master_ref;  // fields.masterRef.value.recordName
  TypedField filename_enc;
  Field item_type;
  Field width;
  Field height;
  Field asset_date;
  Field added_date;
  /// Where each rendition of RENDITION_PREFIXES is in the page's
  /// `renditions`, plus one; 0 when the record has none (most records have
  /// two or three of the eight): see Page::rendition().
  std::array<std::uint32_t, RENDITION_PREFIXES.size()> rendition_at{};

  /// True when the fields map is there and is a map: only then are the
  /// members above the whole truth about the record.
  [[nodiscard]] bool readable() const { return fields_present && fields_map; }
};

/// Texts kept in blocks that never move, so that views of them stay valid
/// while more are added, and that take about the room the texts need.
class TextStore {
 public:
  /// A copy of `text` for the store's life.
  std::string_view keep(std::string_view text);

 private:
  std::vector<std::unique_ptr<char[]>> blocks_;
  char* free_ = nullptr;
  std::size_t room_ = 0;  // bytes free at free_
};

/// A page's bytes and its records. Assets keep the page they came from.
struct Page {
  std::string body;  // the reply, with room after it for the parser
  TextStore texts;   // unescaped texts, a small part of the body
  std::vector<Record> records;
  /// The reply's top-level syncToken, when it is text.
  std::optional<std::string> sync_token;

  /// The JSON text of each of `records`, in `body`.
  std::vector<std::string_view> raws;
  /// The renditions that the records hold.
  std::vector<Rendition> renditions;

  /// Rendition `index` of RENDITION_PREFIXES of one of `records`; one with
  /// nothing present when the record has none.
  [[nodiscard]] const Rendition& rendition(const Record& record, std::size_t index) const {
    static const Rendition none{};
    const std::uint32_t at = record.rendition_at[index];
    return at == 0 ? none : renditions[at - 1];
  }

  /// The JSON text of one of `records`, as the page holds it: only a record
  /// that becomes a tree needs it.
  [[nodiscard]] std::string_view raw(const Record& record) const;
};

/// Reads listing pages, one at a time, for any number of threads. Its parser
/// reads one record at a time and keeps buffers of about 14 bytes for every
/// byte of the largest record it has read (one of more than 64 KiB leaves
/// none behind): threads that fetch pages side by side share one reader
/// rather than each keeping a parser of its own.
class PageReader {
 public:
  PageReader();
  ~PageReader();
  PageReader(const PageReader&) = delete;
  PageReader& operator=(const PageReader&) = delete;

  /// Returns nullptr, leaving `body` as it was, when the page is not one
  /// this reader can vouch for: not valid JSON by the strictest reading, not
  /// a map holding a list `records`, a member that names an error at the top
  /// level, or nesting deeper than any page has. Otherwise takes `body` into
  /// the returned page.
  std::shared_ptr<const Page> read(std::string& body);

 private:
  struct Parser;
  std::mutex mutex_;
  std::unique_ptr<Parser> parser_;  // under mutex_
};

/// PageReader::read() by a reader of the calling thread's own.
std::shared_ptr<const Page> read_page(std::string& body);

}  // namespace zelnor::listing
