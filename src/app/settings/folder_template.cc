/*
 * Fills a date template written with brace fields and strftime patterns, giving a folder path
 * relative to the download folder. Two routes share the field rules in field_index():
 * format_text() and format_field() call each other to fill a template from its text for each date,
 * while a FolderTemplate splits its text once into literal and date pieces and joins them per
 * date. Both routes refuse a malformed template, or a result that climbs out of the download
 * folder, by returning nothing. Only validate_folder_structure() turns such a refusal into an
 * exception with a message.
 */
#include "app/settings/folder_template.h"

#include <fmt/format.h>

#include "functional/ascii.h"
#include "functional/errors.h"
#include "functional/string_utils.h"

namespace zelnor {
namespace {

// Field numbering shared by the whole template, nested fields included.
struct Numbering {
  int next_auto = 0;
  // Automatic "{}" and numbered "{0}" fields exclude each other across one template: whichever
  // comes first sets its flag, and a field of the other sort is then refused.
  bool used_auto = false;
  bool used_manual = false;
};

// strftime knows no %f; the date's microseconds stand in for it.
std::string expand_microseconds(std::string_view pattern, const DateTime& date) {
  std::string out;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '%' && i + 1 < pattern.size()) {
      if (pattern[i + 1] == 'f') {
        // Flooring rounds towards the past, so the remainder is never negative: a quarter of a
        // second before the epoch gives 750000.
        auto micros =
            (date.instant - std::chrono::floor<std::chrono::seconds>(date.instant)).count();
        out += fmt::format("{:06d}", micros);
      } else {
        // Other pairs are copied whole and stepped over, so in "%%f" the second percent sign does
        // not start a "%f".
        out += pattern.substr(i, 2);
      }
      ++i;
      continue;
    }
    out += pattern[i];
  }
  return out;
}

// Whether expand_microseconds() would change the pattern.
bool asks_for_microseconds(std::string_view pattern) {
  for (std::size_t i = 0; i + 1 < pattern.size(); ++i) {
    if (pattern[i] != '%') continue;
    if (pattern[i + 1] == 'f') return true;
    ++i;
  }
  return false;
}

// A field's name and conversion, checked and numbered as format_field() does;
// its pattern (after the colon) in `field_pattern`. Nothing when the field is malformed.
std::optional<int> field_index(std::string_view field, Numbering& numbering,
                               std::string_view& field_pattern);

// Declared ahead because it and format_text() call each other: a field's pattern may hold fields.
std::optional<std::string> format_field(std::string_view field, const DateTime& date,
                                        Numbering& numbering, int depth);

std::optional<std::string> format_text(std::string_view text, const DateTime& date,
                                       Numbering& numbering, int depth) {
  // The template is depth 0 and each field's pattern, even an empty one, is one deeper. So
  // "{0:{0:%Y}}" reaches depth 2 and passes, while a field inside that inner pattern would reach 3
  // and is refused.
  if (depth > 2) return std::nullopt;  // fields nested too deeply
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '}') {
      if (i + 1 < text.size() && text[i + 1] == '}') {
        out += '}';
        ++i;
        continue;
      }
      return std::nullopt;  // a single '}'
    }
    if (c != '{') {
      out += c;
      continue;
    }
    if (i + 1 < text.size() && text[i + 1] == '{') {
      out += '{';
      ++i;
      continue;
    }
    // A replacement field runs to its matching brace.
    std::size_t level = 1;
    std::size_t end = i + 1;
    for (; end < text.size(); ++end) {
      if (text[end] == '{') {
        ++level;
      } else if (text[end] == '}' && --level == 0) {
        break;
      }
    }
    // The text ended before the brace was closed.
    if (end >= text.size()) return std::nullopt;
    auto formatted = format_field(text.substr(i + 1, end - i - 1), date, numbering, depth);
    if (!formatted) return std::nullopt;
    out += *formatted;
    // Leaves i on the closing brace; the loop's own step moves past it.
    i = end;
  }
  return out;
}

std::optional<int> field_index(std::string_view field, Numbering& numbering,
                               std::string_view& field_pattern) {
  // Whichever of the two marks comes first decides: a "!" after the colon belongs to the pattern,
  // and "!s:%Y" is refused because its conversion reads "s:%Y".
  std::size_t name_end = field.find_first_of(":!");
  std::string_view name = field.substr(0, name_end);
  field_pattern = {};
  if (name_end != std::string_view::npos) {
    if (field[name_end] == '!') {
      // Only "!s" with no pattern reads the same as the plain field.
      std::string_view conversion = field.substr(name_end + 1);
      if (conversion != "s") return std::nullopt;
    } else {
      field_pattern = field.substr(name_end + 1);
    }
  }
  if (name.empty()) {
    if (numbering.used_manual) return std::nullopt;
    numbering.used_auto = true;
    // The second automatic field gets 1, which the callers refuse: "{:%Y}/{:%m}" fails where
    // "{0:%Y}/{0:%m}" works.
    return numbering.next_auto++;
  }
  if (numbering.used_auto) return std::nullopt;
  for (char c : name) {
    if (c < '0' || c > '9') return std::nullopt;  // names, attributes and items
  }
  numbering.used_manual = true;
  // Longer numbers could overflow std::stoi, which throws; 1 stands for them, since the callers
  // refuse anything but 0.
  return name.size() > 9 ? 1 : std::stoi(std::string(name));
}

std::optional<std::string> format_field(std::string_view field, const DateTime& date,
                                        Numbering& numbering, int depth) {
  std::string_view field_pattern;
  const std::optional<int> index = field_index(field, numbering, field_pattern);
  // An empty optional also compares unequal to 0, so this one test covers both cases.
  if (index != 0) return std::nullopt;  // malformed, or not the date: the only argument
  auto pattern = format_text(field_pattern, date, numbering, depth + 1);
  if (!pattern) return std::nullopt;
  if (pattern->empty()) return datetime_text(date);
  return format_datetime(date, expand_microseconds(*pattern, date));
}

}  // namespace

// Compares whole path components, so "a..b/2024" stays inside while "2024/../x" counts as leaving.
bool leaves_download_folder(std::string_view folder) {
  // Nearly every result is digits and slashes: one search decides.
  if (folder.empty()) return false;
  if (folder.front() == '/') return true;
  if (folder.find("..") == std::string_view::npos) return false;
  // The bound includes the size so that an empty last component ends the loop normally; substr()
  // accepts that position.
  for (std::size_t start = 0; start <= folder.size();) {
    std::size_t end = folder.find('/', start);
    if (end == std::string_view::npos) end = folder.size();
    if (folder.substr(start, end - start) == "..") return true;
    start = end + 1;
  }
  return false;
}

std::optional<std::string> format_folder_template(std::string_view folder_template,
                                                  const DateTime& date) {
  Numbering numbering;
  auto folder = format_text(folder_template, date, numbering, 0);
  // Checked on the filled text, because a field can produce the dots or the leading slash itself,
  // as "{:/%Y}" does.
  if (folder && leaves_download_folder(*folder)) return std::nullopt;
  return folder;
}

// The initialiser of none_ reads text_, so text_ must be declared before none_ in the class. As an
// example, "a/{:%Y}/b" becomes the literal "a/", the pattern "%Y" and the literal "/b".
FolderTemplate::FolderTemplate(std::string text)
    : text_(std::move(text)), none_(functional::ascii_iequals(text_, "none")) {
  // The same walk as format_text() at the top level. A field whose pattern holds
  // fields of its own is rare: such a template is filled by format_text() per date.
  Numbering numbering;
  std::string literal;
  const std::string_view view = text_;
  // Pieces gathered before the stop are dropped; folder_for() does not read them for either of
  // these shapes.
  const auto fail = [this](Reading shape) {
    shape_ = shape;
    pieces_.clear();
  };
  for (std::size_t i = 0; i < view.size(); ++i) {
    const char c = view[i];
    if (c == '}') {
      if (i + 1 < view.size() && view[i + 1] == '}') {
        literal += '}';
        ++i;
        continue;
      }
      fail(Reading::MALFORMED);
      return;
    }
    if (c != '{') {
      literal += c;
      continue;
    }
    if (i + 1 < view.size() && view[i + 1] == '{') {
      literal += '{';
      ++i;
      continue;
    }
    std::size_t level = 1;
    std::size_t end = i + 1;
    for (; end < view.size(); ++end) {
      if (view[end] == '{') {
        ++level;
      } else if (view[end] == '}' && --level == 0) {
        break;
      }
    }
    if (end >= view.size()) {
      fail(Reading::MALFORMED);
      return;
    }
    const std::string_view field = view.substr(i + 1, end - i - 1);
    std::string_view field_pattern;
    if (field_index(field, numbering, field_pattern) != 0) {
      fail(Reading::MALFORMED);
      return;
    }
    // The walk stops here, so faults later in the text surface only when folder_for() fills it.
    if (field_pattern.find_first_of("{}") != std::string_view::npos) {
      fail(Reading::PER_DATE);
      return;
    }
    if (!literal.empty()) pieces_.push_back({PieceKind::LITERAL, std::move(literal)});
    // A moved-from string has an unspecified value, so it is emptied before collecting the next
    // literal.
    literal.clear();
    // Decided once here, so that patterns without "%f" skip the expansion for each date.
    const PieceKind kind = field_pattern.empty()                  ? PieceKind::DATE_DEFAULT
                           : asks_for_microseconds(field_pattern) ? PieceKind::STRFTIME_WITH_MICROS
                                                                  : PieceKind::STRFTIME;
    pieces_.push_back({kind, std::string(field_pattern)});
    i = end;
  }
  if (!literal.empty()) pieces_.push_back({PieceKind::LITERAL, std::move(literal)});
}

// Does not consult none_: for the text "none" the result is a folder of that name.
std::optional<std::string> FolderTemplate::folder_for(const DateTime& date) const {
  if (shape_ == Reading::MALFORMED) return std::nullopt;
  if (shape_ == Reading::PER_DATE) return format_folder_template(text_, date);
  std::optional<std::string> folder = pieces_folder(date);
  if (folder && leaves_download_folder(*folder)) return std::nullopt;
  return folder;
}

std::optional<std::string> FolderTemplate::pieces_folder(const DateTime& date) const {
  const auto piece_text = [&date](const Piece& part) -> std::string {
    switch (part.kind) {
      case PieceKind::LITERAL:
        return part.text;
      case PieceKind::DATE_DEFAULT:
        return datetime_text(date);
      case PieceKind::STRFTIME:
        return format_datetime(date, part.text);
      case PieceKind::STRFTIME_WITH_MICROS:
        return format_datetime(date, expand_microseconds(part.text, date));
    }
    return {};
  };
  // The usual template is one date field.
  if (pieces_.size() == 1) return piece_text(pieces_.front());
  std::string out;
  // Literals are appended directly, sparing the copy that piece_text() would return.
  for (const Piece& part : pieces_)
    out += part.kind == PieceKind::LITERAL ? part.text : piece_text(part);
  return out;
}

std::string validate_folder_structure(const std::string& folder_structure) {
  // Any letter case is accepted and returned in lower case.
  if (functional::lower(folder_structure) == "none") return "none";
  DateTime now = local_now();
  DateTime naive{now.wall_clock(), std::nullopt, ""};
  const std::string refused = "Format " + folder_structure + " specified in --folder-structure is incorrect";
  Numbering numbering;
  // A trial fill with the current time. It calls format_text() directly, since
  // format_folder_template() returns nothing for both kinds of refusal and the messages below tell
  // them apart.
  const std::optional<std::string> folder = format_text(folder_structure, naive, numbering, 0);
  if (!folder) throw functional::ValueError(refused);
  if (leaves_download_folder(*folder)) {
    throw functional::ValueError(refused + ": its folder " + *folder +
                                 " would be outside the download folder (a \"..\" or a leading \"/\")");
  }
  // The template itself is returned, not the folder made from it.
  return folder_structure;
}

}  // namespace zelnor
