#include "app/cli/cli.h"

#include <unistd.h>

#include <clocale>
#include <exception>
#include <iostream>
#include <optional>

#include "app/albums/album_folders.h"
#include "app/run/account_run.h"
#include "app/run/run_driver.h"
#include "app/settings/options.h"
#include "app/terminal/terminal.h"
#include "client/datetime.h"
#include "client/exceptions.h"
#include "functional/string.h"

namespace zelnor {
namespace {

constexpr std::string_view kProgram = "zelnor";

}  // namespace

std::vector<std::string> splitlines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n' || text[i] == '\r') {
      lines.emplace_back(text.substr(start, i - start));
      // CR LF counts as one line end; without this skip "a\r\nb" would give an empty line between
      // "a" and "b".
      if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      start = i + 1;
    }
  }
  // Only a nonempty remainder is a line, so "a\n" gives one line and not a second, empty one.
  if (start < text.size()) lines.emplace_back(text.substr(start));
  return lines;
}

std::variant<ParsedCommandLine, ArgumentError> parse(const std::vector<std::string>& arguments,
                                                     const ArgParser::WarningSink& warn) {
  std::vector<std::string> args = arguments.empty() ? std::vector<std::string>{"--help"} : arguments;

  ParsedArgs global_options;
  std::vector<std::string> rest;
  // The global parser goes first and leaves what it does not know in rest, so the split by account
  // sees no global options.
  if (auto error = add_global_options(ArgParser{}).parse_known_args(args, global_options, rest, warn)) {
    return *error;
  }

  // For example, "--skip-videos -u x --auth-only -u y" gives three groups: "--skip-videos", "-u x
  // --auth-only" and "-u y". The first group always exists, though it may be empty, so
  // groups.front() is valid.
  auto groups = split_with_alternatives<std::string>({"-u", "--username"}, rest);
  ParsedArgs defaults;
  if (auto error = add_options_for_user(ArgParser{}).parse_args(groups.front(), defaults, warn)) {
    return *error;
  }
  ArgParser account_parser = add_user_option(add_options_for_user(ArgParser{}));
  std::vector<UserConfig> users;
  // Group 0 held the defaults, so accounts start at 1. Each of these groups begins with its own
  // user name option, which is why account_parser knows that option and the parser for the
  // defaults does not. Without a user name the list stays empty.
  for (std::size_t i = 1; i < groups.size(); ++i) {
    ParsedArgs group = defaults;  // the account inherits the COMMON values
    if (auto error = account_parser.parse_args(groups[i], group, warn)) return *error;
    users.push_back(map_to_config(group));
  }
  return ParsedCommandLine{map_to_global_config(global_options), std::move(users)};
}

std::string format_help(int columns) {
  // Keeps only what follows the "options:" line of a parser's help, because the screen below
  // supplies its own usage line and section headings.
  auto option_lines = [columns](const ArgParser& parser) {
    auto lines = splitlines(parser.format_help(kProgram, columns));
    std::vector<std::string> kept;
    bool past_header = false;
    for (auto& line : lines) {
      // This test comes before the heading test so that the heading itself is dropped. Once a line
      // has been moved from, the comparison below can only set a flag that is already true.
      if (past_header) kept.push_back(std::move(line));
      if (line == "options:") past_header = true;
    }
    return kept;
  };
  std::vector<std::string> screen{
      "usage: zelnor [GLOBAL] [COMMON] [<USER> [COMMON] <USER> [COMMON] ...]", "",
      "GLOBAL options. Applied for all user settings."};
  for (auto& line : option_lines(add_global_options(ArgParser{}))) screen.push_back(line);
  screen.emplace_back("");
  screen.emplace_back(
      "COMMON options. If specified before the first username, then used as defaults for "
      "settings for all users.");
  for (auto& line : option_lines(add_options_for_user(ArgParser{}))) screen.push_back(line);
  screen.emplace_back("");
  screen.emplace_back("USER options. Can be specified for setting user configuration only.");
  for (auto& line : option_lines(add_user_option(ArgParser{}))) screen.push_back(line);
  return functional::join("\n")(screen);
}

std::string format_help() { return format_help(terminal_columns(STDOUT_FILENO)); }

std::string version_info_formatted(const VersionInfo& info) {
  std::string timestamp;
  auto utc = datetime_from_unix_seconds(static_cast<double>(info.commit_timestamp));
  // If either time conversion gives nothing, timestamp stays empty and the line still prints with
  // its version and commit.
  if (auto local = utc ? to_local(*utc) : std::nullopt) {
    timestamp = format_datetime(*local, "%c %Z");
  }
  std::string line = std::string("version:") + info.version + ", commit sha:" + info.commit_sha +
                     ", commit timestamp:" + timestamp;
  // %c pads one-digit days with a blank; pairs of blanks become one.
  return functional::replace("  ", " ")(line);
}

std::optional<std::string> check_rules(const GlobalConfig& global,
                                       const std::vector<UserConfig>& users) {
  auto any = [&users](auto broken) {
    for (const auto& user : users) {
      if (broken(user)) return true;
    }
    return false;
  };
  if (any([](const UserConfig& u) { return u.skip_videos && u.skip_photos; })) {
    return "Only one of --skip-videos and --skip-photos can be used at a time for each "
           "configuration";
  }
  if (any([](const UserConfig& u) {
        return !u.list_albums && !u.list_libraries && !(u.directory && !u.directory->empty()) &&
               !u.auth_only;
      })) {
    return "--auth-only, --directory, --list-libraries, or --list-albums are required for each "
           "configuration";
  }
  if (any([](const UserConfig& u) { return u.auto_delete && u.delete_after_download; })) {
    return "--auto-delete and --delete-after-download are mutually exclusive per configuration";
  }
  if (any([](const UserConfig& u) {
        return u.keep_icloud_recent_days.has_value() && u.delete_after_download;
      })) {
    return "--keep-icloud-recent-days and --delete-after-download should not be used together in "
           "one configuration";
  }
  if (global.only_print_filenames && any([](const UserConfig& u) { return u.album_folders; })) {
    return "--album-folders cannot be used with --only-print-filenames";
  }
  if (any([](const UserConfig& u) { return u.album_folders && !(u.directory && !u.directory->empty()); })) {
    return "--album-folders needs --directory: the album folders link to the files downloaded there";
  }
  if (any([](const UserConfig& u) {
        return u.album_folders && albums_directory_holds_library(*u.directory, u.album_folders_directory);
      })) {
    return "--album-folders-directory must be a folder of its own, not the download directory or one holding it";
  }
  bool watching = global.watch_with_interval.value_or(0) != 0;
  if (watching && (global.only_print_filenames || any([](const UserConfig& u) {
                     return u.list_albums || u.auth_only || u.list_libraries;
                   }))) {
    return "--watch-with-interval is not compatible with --list-albums, --list-libraries, "
           "--only-print-filenames, and --auth-only";
  }
  // Options without an account would do nothing and end as if all went well.
  if (users.empty()) return std::string(NO_ACCOUNT_MESSAGE);
  return std::nullopt;
}

int run_cli(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err,
            const RunWithConfigs& run) {
  auto parsed = parse(arguments, [&err](const std::string& warning) {
    err << kProgram << ": warning: " << warning << '\n' << std::flush;
  });
  if (const auto* error = std::get_if<ArgumentError>(&parsed)) {
    out << kProgram << ": error: " << error->message << '\n' << std::flush;
    return 2;
  }
  auto& [global, users] = std::get<ParsedCommandLine>(parsed);

  // Dates are rendered in the POSIX locale unless the host's is asked for.
  if (global.use_os_locale) {
    // When the host's locale cannot be set, setlocale returns null and the "C" locale is chosen
    // instead. This has to happen before the version line is built, since its date format follows
    // the locale.
    if (std::setlocale(LC_ALL, "") == nullptr) std::setlocale(LC_ALL, "C");
  } else {
    std::setlocale(LC_ALL, "C");
  }

  // Help comes before version, and both come before check_rules, so they answer even when the
  // other options break a rule. A parse error has already returned by now.
  if (global.help) {
    out << format_help() << '\n' << std::flush;
    return 0;
  }
  if (global.version) {
    out << version_info_formatted() << '\n' << std::flush;
    return 0;
  }
  if (auto message = check_rules(global, users)) {
    out << *message << '\n' << std::flush;
    return 2;
  }
  return run(global, users);
}

int cli(int argc, char** argv) {
  // Leaves out the program name in argv[0]. With an argc of 0 the range is empty instead of
  // starting beyond its end.
  std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
  try {
    return run_cli(arguments, std::cout, std::cerr, [](const GlobalConfig& global,
                                                       const std::vector<UserConfig>& users) {
      return run_with_configs(global, users, core_single_run);
    });
  } catch (const CookieDirectoryError& error) {
    // The user's to fix, so not "unexpected": the line names the folder and why.
    std::cout.flush();
    std::cerr << kProgram << ": " << error.what() << '\n';
    return 1;
  } catch (const std::exception& error) {
    // Flushing first puts the output printed so far ahead of the error line when both streams go
    // to the same terminal.
    std::cout.flush();
    std::cerr << kProgram << ": unexpected error: " << error.what() << '\n';
    return 1;
  } catch (...) {
    // Takes thrown values that do not derive from std::exception and so have no text to show.
    std::cout.flush();
    std::cerr << kProgram << ": unexpected error\n";
    return 1;
  }
}

}  // namespace zelnor
