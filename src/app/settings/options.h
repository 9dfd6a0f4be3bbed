#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/settings/arg_parser.h"
#include "app/settings/config.h"

namespace zelnor {

/// Which part of the command line an option belongs to.
enum class OptionSection { GLOBAL, COMMON, USER };

/// How an option's text is read.
enum class OptionReader {
  FLAG,            // no value
  TEXT,            // verbatim
  LOWER_TEXT,      // lower-cased before the choice test
  WHOLE_NUMBER,    // decimal, optional sign
  COUNT,           // whole number, not negative
  PARALLEL_COUNT,  // whole number from 1 to kMaxParallelDownloads
  LISTING_COUNT,   // whole number from 1 to kMaxParallelListing
  FOLDER_TEMPLATE, // validate_folder_structure
  CREATION_LIMIT,  // parse_timestamp_or_timedelta_tz_error
};

/// Shown instead of a password that is set; the value itself never leaves the record.
inline constexpr std::string_view HIDDEN_VALUE = "********";

/// Where an option lands in a configuration record of type `Config`: `read`
/// stores the parsed value (or keeps the default when it is absent), `show`
/// gives the field as text for the web page, nothing when it is not set.
template <typename Config>
struct FieldBinding {
  std::function<void(const ParsedArgs&, std::string_view dest, Config&)> read;
  std::function<std::optional<std::string>(const Config&)> show;
};

/// One row of the option table: every option, its reader, its help text and
/// its field, which has the name of `dest`. GLOBAL rows fill GlobalConfig,
/// the others UserConfig.
struct OptionRow {
  OptionSection section;
  std::vector<std::string> forms;
  std::string dest;
  OptionReader reader;
  std::vector<std::string> choices;
  bool repeatable;
  bool deprecated;
  std::string help;
  std::variant<FieldBinding<GlobalConfig>, FieldBinding<UserConfig>> field;
};

/// Every option of the program, in the order of the help screen.
const std::vector<OptionRow>& option_table();

/// A copy of `parser` with the GLOBAL options added.
ArgParser add_global_options(ArgParser parser);
/// A copy of `parser` with the COMMON options added.
ArgParser add_options_for_user(ArgParser parser);
/// A copy of `parser` with the USER options added.
ArgParser add_user_option(ArgParser parser);

/// Items with later repeats removed, in first-seen order.
template <typename T>
std::vector<T> unique_sequence(const std::vector<T>& items) {
  std::vector<T> out;
  for (const auto& item : items) {
    bool seen = false;
    for (const auto& kept : out) seen = seen || kept == item;
    if (!seen) out.push_back(item);
  }
  return out;
}

/// The LogLevel member of a --log-level value ("debug", "info", "error").
LogLevel log_level(const std::string& text);

/// The fields of `config` named after their options, in the order of the
/// table (which is the records' declaration order), each with its text.
std::vector<std::pair<std::string, std::optional<std::string>>> shown_fields(
    const GlobalConfig& config);
std::vector<std::pair<std::string, std::optional<std::string>>> shown_fields(
    const UserConfig& config);

/// The RawTreatmentPolicy member of an --align-raw value ("as-is", "original", "alternative").
RawTreatmentPolicy map_align_raw_to_enum(const std::string& text);

/// One parsed account group as a UserConfig; absent options take their defaults.
UserConfig map_to_config(const ParsedArgs& group);

/// The GlobalConfig from the GLOBAL options read; absent ones take their defaults.
GlobalConfig map_to_global_config(const ParsedArgs& options);

}  // namespace zelnor
