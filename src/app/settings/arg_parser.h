#pragma once

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/settings/config.h"

namespace zelnor {

/// One value read from the command line, already converted by its reader.
using ArgValue = std::variant<std::string, long long, CreationLimit>;

/// Turns an option's text into its value; throws functional::ValueError (or
/// any std::exception) with the message to show when the text is refused.
using ValueReader = std::function<ArgValue(const std::string& text)>;

/// The parser's refusal, one line naming the option and the problem.
struct ArgumentError {
  std::string message;
};

/// Declaration of one option.
struct OptionSpec {
  std::vector<std::string> forms;    // "-d", "--directory": short forms first
  std::string dest;                  // field that receives the value
  bool takes_value = false;          // false: a flag
  std::vector<std::string> choices;  // allowed values after the reader ran, if any
  bool repeatable = false;           // values are collected in order
  bool deprecated = false;           // warns once per parse on standard error
  std::string help;
  ValueReader reader;                // absent: the text as given
  std::vector<std::string> conflicts;  // dests that may not be given together with this one
};

/// Options read so far, by field name. Absent fields take their defaults
/// later; a copy of one result is the starting point of another parse.
struct ParsedArgs {
  std::set<std::string, std::less<>> flags;
  std::map<std::string, std::vector<ArgValue>, std::less<>> values;

  [[nodiscard]] bool flag(std::string_view dest) const { return flags.contains(dest); }
  [[nodiscard]] bool has(std::string_view dest) const { return values.contains(dest); }
  /// The last value given for `dest`, if any.
  [[nodiscard]] const ArgValue* last(std::string_view dest) const;
  [[nodiscard]] std::optional<std::string> text(std::string_view dest) const;
  [[nodiscard]] std::optional<long long> number(std::string_view dest) const;
  [[nodiscard]] std::vector<std::string> texts(std::string_view dest) const;
};

/// A small command-line parser: long options written in full only, short
/// options, values as the next argument or attached ("--x=v", "-xv"), choices,
/// repeatable options and per-option readers. It never ends the process:
/// refusals come back as ArgumentError. No positional arguments, no automatic help.
class ArgParser {
 public:
  using WarningSink = std::function<void(const std::string& line)>;

  void add_option(OptionSpec spec);
  [[nodiscard]] const std::vector<OptionSpec>& options() const { return options_; }

  /// Reads every argument into `into`; an unknown argument is an error.
  [[nodiscard]] std::optional<ArgumentError> parse_args(const std::vector<std::string>& args,
                                                        ParsedArgs& into,
                                                        const WarningSink& warn) const;
  /// Reads the arguments this parser knows; the others are appended to
  /// `rest` in their order.
  [[nodiscard]] std::optional<ArgumentError> parse_known_args(const std::vector<std::string>& args,
                                                              ParsedArgs& into,
                                                              std::vector<std::string>& rest,
                                                              const WarningSink& warn) const;

  /// "usage: ...", an empty line, "options:" and one entry per option,
  /// wrapped for a terminal `columns` wide.
  [[nodiscard]] std::string format_help(std::string_view prog, int columns) const;

 private:
  std::optional<ArgumentError> parse(const std::vector<std::string>& args, ParsedArgs& into,
                                     std::vector<std::string>* rest, const WarningSink& warn) const;
  const OptionSpec* find(std::string_view form) const;

  std::vector<OptionSpec> options_;
};

/// "-d DIRECTORY, --directory DIRECTORY", "--size {original,medium}", "-h, --help".
std::string option_invocation(const OptionSpec& spec);

/// Greedy wrap at blanks to lines of at most `width` characters (counting
/// code points); words longer than a line are cut.
std::vector<std::string> wrap_text(std::string_view text, int width);

}  // namespace zelnor
