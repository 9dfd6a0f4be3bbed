#pragma once

#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "app/settings/arg_parser.h"
#include "app/settings/config.h"
#include "app/settings/version_info.h"

namespace zelnor {

/// Runs the accounts once the command line is valid; returns the exit status.
using RunWithConfigs = std::function<int(const GlobalConfig&, const std::vector<UserConfig>&)>;

/// Parses the process arguments, prints help, version or a validation
/// message when asked or needed, otherwise runs; returns the exit status.
int cli(int argc, char** argv);

/// cli() with its outputs and the run handed in, for tests: `out` takes
/// everything cli() prints on standard output, `err` the warnings.
int run_cli(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err,
            const RunWithConfigs& run);

using ParsedCommandLine = std::pair<GlobalConfig, std::vector<UserConfig>>;

/// The global settings and one record per account group, in command-line
/// order, or the parser's refusal. Deprecation warnings go to `warn`.
std::variant<ParsedCommandLine, ArgumentError> parse(const std::vector<std::string>& arguments,
                                                     const ArgParser::WarningSink& warn = {});

/// The groups of `items`: everything before the first separator, then one
/// group per separator running up to the next one. Never empty.
template <typename T>
std::vector<std::vector<T>> split_with_alternatives(const std::vector<T>& separators,
                                                    const std::vector<T>& items) {
  std::vector<std::vector<T>> groups(1);
  for (const auto& item : items) {
    bool separator = false;
    for (const auto& s : separators) separator = separator || s == item;
    if (separator) groups.emplace_back();
    groups.back().push_back(item);
  }
  return groups;
}

/// The lines of `text` without their line ends.
std::vector<std::string> splitlines(std::string_view text);

/// The help screen for a terminal `columns` wide.
std::string format_help(int columns);
/// The help screen for the width of the terminal on standard output.
std::string format_help();

/// "version:..., commit sha:..., commit timestamp:..." with the commit time
/// in the host's zone and the current locale's date format.
std::string version_info_formatted(const VersionInfo& info = kVersionInfo);

/// The refusal of a command line without any account group.
inline constexpr std::string_view NO_ACCOUNT_MESSAGE =
    "No account given: add -u APPLE_ID with -d DIRECTORY (or --auth-only, --list-albums or "
    "--list-libraries); see zelnor --help";

/// The message of the first combination rule that an account breaks, if any;
/// last, NO_ACCOUNT_MESSAGE when there is no account at all.
std::optional<std::string> check_rules(const GlobalConfig& global, const std::vector<UserConfig>& users);

}  // namespace zelnor
