/*
 * Parses command-line arguments against a table of option specs and formats the help text from the
 * same table. Both public parse calls share one routine, which matches each argument to a spec,
 * finds its value, and hands both to a local step that checks, converts and stores them in
 * ParsedArgs. User errors come back as an ArgumentError instead of being thrown. Help output
 * splits text into breakable pieces and fills lines with them, measuring widths in UTF-8 code
 * points, not bytes.
 */
#include "app/settings/arg_parser.h"

#include <algorithm>
#include <exception>
#include <utility>

namespace zelnor {
namespace {

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), which gives one per code
// point: a two-byte "é" counts as 1.
std::size_t display_length(std::string_view text) {
  std::size_t count = 0;
  for (char c : text) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++count;
  }
  return count;
}

// Byte offset of the code point with index `n` (or the end).
std::size_t byte_offset(std::string_view text, std::size_t n) {
  // The number of code points begun before byte i. For "aéb" and n = 2 the result is 3, since "é"
  // takes bytes 1 and 2; a cut there never splits a character.
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (seen == n) return i;
      ++seen;
    }
  }
  return text.size();
}

std::string joined_forms(const OptionSpec& spec) {
  std::string out;
  for (const auto& form : spec.forms) {
    if (!out.empty()) out += '/';
    out += form;
  }
  return out;
}

std::string quoted(std::string_view text) { return "'" + std::string(text) + "'"; }

bool is_negative_number(std::string_view arg) {
  // "-5", "-1.5" and "-.5" read as values, never as options.
  if (arg.size() < 2 || arg[0] != '-') return false;
  bool digits = false;
  bool dot = false;
  for (std::size_t i = 1; i < arg.size(); ++i) {
    if (arg[i] >= '0' && arg[i] <= '9') {
      digits = true;
    } else if (arg[i] == '.' && !dot) {
      dot = true;
    } else {
      return false;
    }
  }
  // "-." has no digit and "-5." ends in a dot, so neither is a number.
  return digits && arg.back() != '.';
}

}  // namespace

// Null when the option was not given. The pointer leads into `values`, so it must not be kept
// while more arguments are parsed into this object. Flags are stored apart and are not found here.
const ArgValue* ParsedArgs::last(std::string_view dest) const {
  auto it = values.find(dest);
  if (it == values.end() || it->second.empty()) return nullptr;
  return &it->second.back();
}

// Nothing is converted: a value that its reader turned into a number gives nullopt here, just as a
// string does in number().
std::optional<std::string> ParsedArgs::text(std::string_view dest) const {
  const ArgValue* value = last(dest);
  if (value == nullptr) return std::nullopt;
  if (const auto* s = std::get_if<std::string>(value)) return *s;
  return std::nullopt;
}

std::optional<long long> ParsedArgs::number(std::string_view dest) const {
  const ArgValue* value = last(dest);
  if (value == nullptr) return std::nullopt;
  if (const auto* n = std::get_if<long long>(value)) return *n;
  return std::nullopt;
}

std::vector<std::string> ParsedArgs::texts(std::string_view dest) const {
  std::vector<std::string> out;
  if (auto it = values.find(dest); it != values.end()) {
    for (const auto& value : it->second) {
      if (const auto* s = std::get_if<std::string>(&value)) out.push_back(*s);
    }
  }
  return out;
}

void ArgParser::add_option(OptionSpec spec) { options_.push_back(std::move(spec)); }

// Only a complete form matches; a shortened long option is not recognized. If two specs share a
// form, the one added first wins.
const OptionSpec* ArgParser::find(std::string_view form) const {
  for (const auto& spec : options_) {
    if (std::find(spec.forms.begin(), spec.forms.end(), form) != spec.forms.end()) return &spec;
  }
  return nullptr;
}

std::optional<ArgumentError> ArgParser::parse_args(const std::vector<std::string>& args,
                                                   ParsedArgs& into, const WarningSink& warn) const {
  return parse(args, into, nullptr, warn);
}

std::optional<ArgumentError> ArgParser::parse_known_args(const std::vector<std::string>& args,
                                                         ParsedArgs& into,
                                                         std::vector<std::string>& rest,
                                                         const WarningSink& warn) const {
  return parse(args, into, &rest, warn);
}

// A null `rest` makes unknown arguments an error; otherwise they are appended to it. `into` is not
// cleared first, and after an error it keeps whatever was applied before the failing argument.
std::optional<ArgumentError> ArgParser::parse(const std::vector<std::string>& args,
                                              ParsedArgs& into, std::vector<std::string>* rest,
                                              const WarningSink& warn) const {
  std::vector<std::string> unknown;
  std::set<std::string, std::less<>> seen;  // dests given in this parse
  std::set<std::string, std::less<>> warned;

  // Whether an argument would be read as an option rather than as a value.
  auto looks_like_option = [this](std::string_view arg) {
    // The order of these tests matters. A registered form counts as an option even if it looks
    // like a number; otherwise "-5" is a value, and so is text with a blank such as "-a b". A lone
    // "-" is a value too, while "--" is not.
    if (arg.size() < 2 || arg[0] != '-') return false;
    if (find(arg) != nullptr) return true;
    if (auto eq = arg.find('='); eq != std::string_view::npos && find(arg.substr(0, eq))) return true;
    if (is_negative_number(arg)) return false;
    if (arg.find(' ') != std::string_view::npos) return false;
    return true;
  };

  auto apply = [&](const OptionSpec& spec, std::optional<std::string> value) -> std::optional<ArgumentError> {
    // Only this option's own list is checked, against options already seen. To refuse a pair in
    // both orders, each of the two must name the other.
    for (const auto& other : spec.conflicts) {
      if (seen.contains(other)) {
        const OptionSpec* first = nullptr;
        for (const auto& candidate : options_) {
          if (candidate.dest == other) first = &candidate;
        }
        return ArgumentError{"argument " + joined_forms(spec) + ": not allowed with argument " +
                             (first ? joined_forms(*first) : other)};
      }
    }
    seen.insert(spec.dest);
    if (spec.deprecated && !warned.contains(spec.dest)) {
      warned.insert(spec.dest);
      if (warn) warn("option " + joined_forms(spec) + " is deprecated");
    }
    if (!spec.takes_value) {
      into.flags.insert(spec.dest);
      return std::nullopt;
    }
    // An option that takes a value must arrive here with one; the callers below report "expected
    // one argument" before they would call without it.
    ArgValue converted = *value;
    if (spec.reader) {
      try {
        converted = spec.reader(*value);
      } catch (const std::exception& error) {
        return ArgumentError{"argument " + joined_forms(spec) + ": " + error.what()};
      }
    }
    // Choices are compared after the reader has run, so a reader may normalize the text first. A
    // value converted to a number matches no choice.
    if (!spec.choices.empty()) {
      const auto* text = std::get_if<std::string>(&converted);
      if (text == nullptr ||
          std::find(spec.choices.begin(), spec.choices.end(), *text) == spec.choices.end()) {
        std::string allowed;
        for (const auto& choice : spec.choices) {
          if (!allowed.empty()) allowed += ", ";
          allowed += quoted(choice);
        }
        return ArgumentError{"argument " + joined_forms(spec) + ": invalid choice: " +
                             quoted(text ? *text : *value) + " (choose from " + allowed + ")"};
      }
    }
    auto& slot = into.values[spec.dest];
    // For a plain option the last value wins, also over one left in `into` by an earlier parse. A
    // repeatable option adds to what is there.
    if (!spec.repeatable) slot.clear();
    slot.push_back(std::move(converted));
    return std::nullopt;
  };

  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    const OptionSpec* spec = nullptr;
    std::optional<std::string> explicit_value;
    bool attached_short = false;
    // The whole argument is tried first, then the part before "=", then the first two characters.
    // With a known "-d", "-d=x" gives the value "x" through the second test and "-dx" gives it
    // through the third.
    if (arg.size() >= 2 && arg[0] == '-' && arg != "--") {
      if ((spec = find(arg)) == nullptr) {
        if (auto eq = arg.find('='); eq != std::string::npos && (spec = find(arg.substr(0, eq)))) {
          explicit_value = arg.substr(eq + 1);
        } else if (arg[1] != '-' && (spec = find(arg.substr(0, 2)))) {
          explicit_value = arg.substr(2);
          attached_short = true;
        }
      }
    }
    // Positional arguments end up here as well. The word after an unknown option is judged on its
    // own, since nothing tells whether it was meant as a value.
    if (spec == nullptr) {
      unknown.push_back(arg);
      continue;
    }
    if (!spec->takes_value) {
      if (explicit_value && attached_short) {
        // A cluster of short flags ("-hl"): every letter must be a short option here.
        std::string cluster = *explicit_value;
        if (auto error = apply(*spec, std::nullopt)) return error;
        for (std::size_t k = 0; k < cluster.size(); ++k) {
          const OptionSpec* next = find(std::string("-") + cluster[k]);
          if (next == nullptr) {
            return ArgumentError{"argument " + joined_forms(*spec) + ": ignored explicit argument " +
                                 quoted(cluster.substr(k))};
          }
          spec = next;
          if (!spec->takes_value) {
            if (auto error = apply(*spec, std::nullopt)) return error;
            continue;
          }
          std::optional<std::string> value;
          // The first letter that takes a value ends the cluster and uses the rest of it: in
          // "-vd5", with "-v" a flag, "-d" gets "5". If nothing is left, the next argument serves,
          // unless it looks like an option.
          if (k + 1 < cluster.size()) {
            value = cluster.substr(k + 1);
          } else if (i + 1 < args.size() && !looks_like_option(args[i + 1])) {
            value = args[++i];
          } else {
            return ArgumentError{"argument " + joined_forms(*spec) + ": expected one argument"};
          }
          if (auto error = apply(*spec, value)) return error;
          break;
        }
        continue;
      }
      // Reached by a form such as "--flag=x". An empty text after "=" is refused too, because the
      // value is then set, though empty.
      if (explicit_value) {
        return ArgumentError{"argument " + joined_forms(*spec) + ": ignored explicit argument " +
                             quoted(*explicit_value)};
      }
      if (auto error = apply(*spec, std::nullopt)) return error;
      continue;
    }
    // "--name=" has an explicit empty value, so it does not take the next argument.
    if (!explicit_value) {
      if (i + 1 < args.size() && !looks_like_option(args[i + 1])) {
        explicit_value = args[++i];
      } else {
        return ArgumentError{"argument " + joined_forms(*spec) + ": expected one argument"};
      }
    }
    if (auto error = apply(*spec, explicit_value)) return error;
  }

  if (rest != nullptr) {
    rest->insert(rest->end(), unknown.begin(), unknown.end());
  } else if (!unknown.empty()) {
    std::string list;
    for (const auto& arg : unknown) {
      if (!list.empty()) list += ' ';
      list += arg;
    }
    return ArgumentError{"unrecognized arguments: " + list};
  }
  return std::nullopt;
}

// Repeats the value name after every form, as in "-d DIR, --dir DIR" for the dest "dir"; with
// choices the name is a list such as "{a,b}".
std::string option_invocation(const OptionSpec& spec) {
  std::string value_name;
  if (spec.takes_value) {
    if (!spec.choices.empty()) {
      value_name = "{";
      for (std::size_t i = 0; i < spec.choices.size(); ++i) {
        if (i > 0) value_name += ',';
        value_name += spec.choices[i];
      }
      value_name += "}";
    } else {
      for (char c : spec.dest) value_name += static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    }
  }
  std::string out;
  for (const auto& form : spec.forms) {
    if (!out.empty()) out += ", ";
    out += form;
    if (spec.takes_value) out += " " + value_name;
  }
  return out;
}

namespace {

bool is_word_char(char c) {
  // The cast is required, as isalnum is undefined for negative char values. Bytes from 0x80 up
  // count as word characters, so non-ASCII letters behave like ASCII ones.
  const auto u = static_cast<unsigned char>(c);
  return std::isalnum(u) != 0 || c == '_' || u >= 0x80;
}
bool is_letter(char c) { return is_word_char(c) && std::isdigit(static_cast<unsigned char>(c)) == 0; }
bool is_word_punct(char c) {
  return is_word_char(c) || std::string_view("!\"'&.,?").find(c) != std::string_view::npos;
}

// Two or more hyphens followed by a word character start at `at`.
bool dash_run_at(std::string_view word, std::size_t at) {
  std::size_t end = at;
  while (end < word.size() && word[end] == '-') ++end;
  return end - at >= 2 && end < word.size() && is_word_char(word[end]);
}

// A hyphen at `at` that joins two parts of a compound word ("as-is",
// "de-duplicate"), where a line may break after it.
bool is_joining_hyphen(std::string_view word, std::size_t at) {
  if (word[at] != '-') return false;
  auto letter_at = [&](std::size_t i, std::size_t back) { return i >= back && is_letter(word[i - back]); };
  // Two letters must precede the hyphen, or a letter, a hyphen and a letter, as before the second
  // hyphen of "a-b-c". "x-ray" has just one letter in front and stays whole.
  const bool after_letters = (letter_at(at, 2) && letter_at(at, 1)) ||
                             (letter_at(at, 3) && at >= 2 && word[at - 2] == '-' && letter_at(at, 1));
  if (!after_letters || at + 2 >= word.size() || !is_letter(word[at + 1])) return false;
  return is_letter(word[at + 2]) || (word[at + 2] == '-' && at + 3 < word.size() && is_letter(word[at + 3]));
}

// Splits a word into the pieces a line may end after: after hyphens inside
// compound words and before and after dashes written as "--" between words.
void split_word(std::string_view word, std::vector<std::string>& chunks) {
  std::size_t start = 0;
  while (start < word.size()) {
    // "one--two" becomes "one", "--" and "two". Dashes at the start of a word are not split off,
    // so "--help" stays in one piece.
    if (start > 0 && is_word_punct(word[start - 1]) && dash_run_at(word, start)) {
      std::size_t end = start;
      while (word[end] == '-') ++end;
      chunks.emplace_back(word.substr(start, end - start));
      start = end;
      continue;
    }
    // Starting one past `start` gives every piece at least one byte, so the outer loop always
    // advances.
    std::size_t end = start + 1;
    for (; end < word.size(); ++end) {
      if (is_joining_hyphen(word, end)) {
        ++end;
        break;
      }
      if (is_word_punct(word[end - 1]) && dash_run_at(word, end)) break;
    }
    chunks.emplace_back(word.substr(start, end - start));
    start = end;
  }
}

}  // namespace

// Runs of white space, line breaks included, shrink to one blank. Blank text gives no lines, and a
// width below 1 is treated as 1.
std::vector<std::string> wrap_text(std::string_view text, int width) {
  // Words (split after their inner hyphens) and the single blanks between
  // them, consumed from the back like a stack.
  std::vector<std::string> chunks;
  std::size_t pos = 0;
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (pos < text.size()) {
    while (pos < text.size() && is_space(text[pos])) ++pos;
    std::size_t start = pos;
    while (pos < text.size() && !is_space(text[pos])) ++pos;
    if (pos > start) {
      if (!chunks.empty()) chunks.emplace_back(" ");
      split_word(text.substr(start, pos - start), chunks);
    }
  }
  std::reverse(chunks.begin(), chunks.end());

  std::size_t line_width = static_cast<std::size_t>(std::max(width, 1));
  std::vector<std::string> lines;
  while (!chunks.empty()) {
    std::vector<std::string> line;
    std::size_t length = 0;
    // The blank between two words is dropped when the line breaks there, so continuation lines do
    // not start with it.
    if (chunks.back() == " " && !lines.empty()) chunks.pop_back();
    while (!chunks.empty() && length + display_length(chunks.back()) <= line_width) {
      length += display_length(chunks.back());
      line.push_back(std::move(chunks.back()));
      chunks.pop_back();
    }
    if (!chunks.empty() && display_length(chunks.back()) > line_width) {
      // A word longer than a line fills what is left of this one.
      std::size_t space_left = line_width > length ? line_width - length : 1;
      std::string& word = chunks.back();
      // At width 5, "ab abcdefgh" gives "ab ab", "cdefg" and "h". At least one code point is taken
      // each time, so the loop comes to an end.
      std::size_t cut = byte_offset(word, space_left);
      // Rather after the last hyphen that fits, unless only hyphens precede it.
      if (const auto hyphen = word.rfind('-', cut == 0 ? 0 : cut - 1);
          hyphen != std::string::npos && hyphen > 0 && hyphen < cut &&
          word.find_first_not_of('-') < hyphen) {
        cut = hyphen + 1;
      }
      line.push_back(word.substr(0, cut));
      word.erase(0, cut);
    }
    if (!line.empty() && line.back() == " ") line.pop_back();
    if (!line.empty()) {
      std::string joined;
      for (const auto& piece : line) joined += piece;
      lines.push_back(std::move(joined));
    }
  }
  return lines;
}

// For 80 columns the width is 78 and the help column is at most 24. If the longest header is "-h,
// --help" (10 characters), help starts at column 14: two of indent, ten of header, two of gap. The
// lower bounds keep narrow terminals from giving zero or negative widths.
std::string ArgParser::format_help(std::string_view prog, int columns) const {
  int width = columns - 2;
  int max_help_position = std::min(24, std::max(width - 20, 4));
  int action_max_length = 0;
  for (const auto& spec : options_) {
    action_max_length =
        std::max(action_max_length, static_cast<int>(display_length(option_invocation(spec))) + 2);
  }
  int help_position = std::min(action_max_length + 2, max_help_position);
  int help_width = std::max(width - help_position, 11);
  int action_width = help_position - 2 - 2;

  std::string out = "usage: " + std::string(prog) + " [options]\n\noptions:\n";
  for (const auto& spec : options_) {
    std::string header = option_invocation(spec);
    std::size_t header_length = display_length(header);
    std::vector<std::string> help_lines = wrap_text(spec.help, help_width);
    // A header too long for its column gets its own line. The check also guarantees that the
    // subtraction below, done in an unsigned type, does not wrap around.
    bool same_line = static_cast<int>(header_length) <= action_width;
    out += "  " + header;
    if (same_line) {
      out += std::string(static_cast<std::size_t>(action_width) - header_length + 2, ' ');
    } else {
      out += '\n';
    }
    for (std::size_t i = 0; i < help_lines.size(); ++i) {
      if (i > 0 || !same_line) out += std::string(static_cast<std::size_t>(help_position), ' ');
      out += help_lines[i] + '\n';
    }
    // Without help text the padding after the header would remain as trailing blanks, and the line
    // would lack its end.
    if (help_lines.empty() && same_line) {
      while (!out.empty() && out.back() == ' ') out.pop_back();
      out += '\n';
    }
  }
  return out;
}

}  // namespace zelnor
