/*
 * One table of command-line options drives parsing, reading and display. For each section the
 * table's rows become parser options, each with a reader that converts and checks the raw text.
 * Once the parser has run, the same rows are walked again to fill a GlobalConfig or UserConfig,
 * and once more to list a config's fields as text. Each row carries a binding to one config field,
 * and the type of that binding decides which of the two configs it serves. A row's dest links the
 * steps: the parser stores a value under it, the binding reads it back by it, and the listing uses
 * it as the field's name.
 */
#include "app/settings/options.h"

#include <algorithm>
#include <charconv>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "app/settings/creation_limit.h"
#include "app/settings/folder_template.h"
#include "client/enum_table.h"
#include "functional/errors.h"
#include "functional/string_utils.h"

namespace zelnor {
namespace {

using S = OptionSection;
using R = OptionReader;

// Two checks work together: a scan that admits digits alone after the sign, and std::from_chars,
// which does the conversion and reports overflow. Empty text, a lone sign, "1_000" and a number
// too large for long long all end in the same ValueError, which quotes the text as it was given.
long long read_whole_number(const std::string& text) {
  // Decimal with an optional sign; nothing else (no blanks, no underscores).
  std::string_view number = text;
  // std::from_chars takes a leading minus but refuses a plus, so the plus is dropped before the
  // conversion: "+5" is read as "5".
  if (!number.empty() && number.front() == '+') number.remove_prefix(1);
  std::string_view digits = number;
  // The minus is skipped only when no plus was dropped, which shows in number still starting where
  // text starts. For "+-5" number begins one character later, so digits stays "-5", the minus
  // fails the digit test and the text is refused.
  if (!digits.empty() && digits.front() == '-' && number.data() == text.data()) digits.remove_prefix(1);
  // The emptiness test is needed because all_of is true for an empty range, so "" and "-" would
  // otherwise count as plain digits.
  bool plain = !digits.empty() &&
               std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
  long long value = 0;
  // The conversion runs on number, not on digits, so that a minus reaches the value. On overflow
  // error is set and value stays 0, so value may be used only after the check below.
  auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (!plain || error != std::errc{} || end != number.data() + number.size()) {
    throw functional::ValueError("invalid int value: '" + text + "'");
  }
  return value;
}

// Gives the conversion that belongs to a row's reader kind. FLAG and TEXT get an empty reader, as
// there is nothing to convert; the others return the value to store or throw
// functional::ValueError. The kind has to fit the field's type, since the read_field overloads
// later ask the parsed arguments for a number, a text or a creation limit.
ValueReader reader_for(OptionReader reader) {
  switch (reader) {
    case R::FLAG:
    case R::TEXT:
      return {};
    // Lowering lets the choices and the enum values be written in lower case once, while the user
    // may type "INFO" or "Info". It also applies to --username, which is stored in lower case.
    case R::LOWER_TEXT:
      return [](const std::string& text) -> ArgValue { return functional::lower(text); };
    case R::WHOLE_NUMBER:
      return [](const std::string& text) -> ArgValue { return read_whole_number(text); };
    case R::COUNT:
      return [](const std::string& text) -> ArgValue {
        long long value = read_whole_number(text);
        // Zero passes on purpose: --keep-icloud-recent-days and --full-walk-every both give 0 a
        // meaning of its own.
        if (value < 0) throw functional::ValueError("must not be negative: '" + text + "'");
        return value;
      };
    case R::PARALLEL_COUNT:
      return [](const std::string& text) -> ArgValue {
        long long value = read_whole_number(text);
        // Both ends are allowed, and 0 is refused rather than taken as "no limit". The help text
        // of --parallel-downloads spells the range out by hand, so it has to follow any change of
        // the constant.
        if (value < 1 || value > kMaxParallelDownloads) {
          throw functional::ValueError("must be from 1 to " +
                                       std::to_string(kMaxParallelDownloads) + ": '" + text + "'");
        }
        return value;
      };
    case R::LISTING_COUNT:
      return [](const std::string& text) -> ArgValue {
        long long value = read_whole_number(text);
        // The same inclusive check as for downloads, against the listing limit; the help text of
        // --parallel-listing repeats this range by hand too.
        if (value < 1 || value > kMaxParallelListing) {
          throw functional::ValueError("must be from 1 to " + std::to_string(kMaxParallelListing) + ": '" + text +
                                       "'");
        }
        return value;
      };
    case R::FOLDER_TEMPLATE:
      // What is stored is the returned text, not the typed one: "None" becomes "none", while a
      // usable template comes back unchanged. A bad template therefore stops the command line
      // instead of the first download.
      return [](const std::string& text) -> ArgValue { return validate_folder_structure(text); };
    case R::CREATION_LIMIT:
      return [](const std::string& text) -> ArgValue {
        // The result has to be held as a CreationLimit, because read_field looks for exactly that
        // alternative and leaves the field alone for any other.
        return parse_timestamp_or_timedelta_tz_error(text);
      };
  }
  // Reached only for a value that matches none of the cases. The switch has no default, so
  // compilers that check enum switches can point out a newly added reader that lacks a case.
  return {};
}

// Adds the rows of one section to the parser in table order and hands the parser back. It is taken
// and returned by value, so calls can be chained by moving the result of one into the next.
ArgParser with_section(ArgParser parser, OptionSection section) {
  for (const auto& row : option_table()) {
    if (row.section != section) continue;
    OptionSpec spec;
    spec.forms = row.forms;
    spec.dest = row.dest;
    // FLAG is the one kind without a value; a row with another reader expects text after its
    // option.
    spec.takes_value = row.reader != R::FLAG;
    spec.choices = row.choices;
    spec.repeatable = row.repeatable;
    spec.deprecated = row.deprecated;
    spec.help = row.help;
    spec.reader = reader_for(row.reader);
    // Help and version each answer the command line on their own.
    if (row.dest == "help") spec.conflicts = {"version"};
    if (row.dest == "version") spec.conflicts = {"help"};
    parser.add_option(std::move(spec));
  }
  return parser;
}

// Turns a text into the enum member that has it as its value. The result of the lookup is
// dereferenced without a check, so the text must be a member's value. A new choice in a row
// therefore needs its EnumTable entry first, or a read function of its own as --live-photo-size
// has.
template <typename E>
E member_of(const std::string& value) {
  // The choices of the option table are the members' values.
  return *enum_from_value<E>(value);
}

// Reading a parsed option into a field, by the field's type.
void read_field(const ParsedArgs& args, std::string_view dest, bool& field) {
  // Assigned in either case, so a default of true in the config would not outlast an absent flag.
  // Options that turn something off are for that reason named as such, with the field starting
  // from false.
  field = args.flag(dest);
}
void read_field(const ParsedArgs& args, std::string_view dest, long long& field) {
  // An absent option leaves the field as the config's constructor set it, which is how a numeric
  // default survives.
  if (auto number = args.number(dest)) field = *number;
}
void read_field(const ParsedArgs& args, std::string_view dest, std::optional<long long>& field) {
  // Unlike the plain number above, an absent option overwrites the field with nothing, so a
  // default placed in an optional number would be lost here.
  field = args.number(dest);
}
void read_field(const ParsedArgs& args, std::string_view dest, std::string& field) {
  // The default text stays when the option is absent.
  if (auto text = args.text(dest)) field = *text;
}
void read_field(const ParsedArgs& args, std::string_view dest, std::optional<std::string>& field) {
  // Keeps a default too, in contrast to the optional number: the field is touched only when a text
  // was given.
  if (auto text = args.text(dest)) field = *text;
}
// The list is taken over as a whole, repeats included, and a default list would be replaced even
// when the option is absent. The overload for enum lists behaves differently on both points.
void read_field(const ParsedArgs& args, std::string_view dest, std::vector<std::string>& field) {
  field = args.texts(dest);
}
void read_field(const ParsedArgs& args, std::string_view dest,
                std::optional<CreationLimit>& field) {
  // Two things can be missing: last() may return null, and the value may hold another alternative
  // than a CreationLimit. In both cases the field keeps what it had.
  if (const ArgValue* value = args.last(dest)) {
    if (const auto* limit = std::get_if<CreationLimit>(value)) field = *limit;
  }
}
// One overload serves all enum fields; the constraint keeps it from matching other field types.
// The text must be a value that member_of can find, which the row's choices have to ensure.
template <typename E>
requires std::is_enum_v<E> void read_field(const ParsedArgs& args, std::string_view dest, E& field) {
  if (auto text = args.text(dest)) field = member_of<E>(*text);
}
template <typename E>
requires std::is_enum_v<E> void read_field(const ParsedArgs& args, std::string_view dest,
                                           std::vector<E>& field) {
  // Repeats count once; nothing given keeps the default.
  if (auto texts = unique_sequence(args.texts(dest)); !texts.empty()) {
    // The default members are dropped before the given ones go in, so the option replaces the
    // default instead of adding to it. Given "medium", "thumb", "medium", the field ends with two
    // members, not three.
    field.clear();
    for (const auto& text : texts) field.push_back(member_of<E>(text));
  }
}

// A field as text: members by their text form, sequences joined by ", ",
// flags as "true"/"false", creation limits as a date and time or "N days".
std::string field_text(bool value) { return value ? "true" : "false"; }
// The overloads for plain types have to stand above the templates that call field_text. For a bool
// or a std::string no later lookup would find them, as the argument's type does not lead to this
// unnamed namespace.
std::string field_text(long long value) { return std::to_string(value); }
std::string field_text(const std::string& value) { return value; }
template <typename E>
requires std::is_enum_v<E> std::string field_text(E member) {
  return std::string(enum_name(member));
}
// A limit is either a point in time or a number of days. A count of days is shown as such and is
// not turned into a date.
std::string field_text(const CreationLimit& limit) {
  if (const auto* point = std::get_if<DateTime>(&limit)) return datetime_text(*point);
  long long days = std::get<std::chrono::days>(limit).count();
  // The singular is used for 1 and -1 alone: 1 gives "1 day", 20 gives "20 days" and 0 gives "0
  // days".
  return fmt::format("{} day{}", days, days == 1 || days == -1 ? "" : "s");
}
// Joins the elements through their own field_text overload, so it works for texts and enum members
// alike. An empty list gives an empty text, which shown_text passes on as a value and not as an
// unset field.
template <typename T>
std::string field_text(const std::vector<T>& values) {
  std::string text;
  for (const auto& value : values) {
    if (!text.empty()) text += ", ";
    text += field_text(value);
  }
  return text;
}
// The general case: a field that is not optional has a text at all times, even if an empty one.
template <typename T>
std::optional<std::string> shown_text(const T& value) {
  return field_text(value);
}
// Preferred over the general case for optional fields, being the more specialized template. An
// unset field gives nothing, so the listing can tell it apart from an empty text.
template <typename T>
std::optional<std::string> shown_text(const std::optional<T>& value) {
  if (!value) return std::nullopt;
  return field_text(*value);
}

// The binding of a field of GlobalConfig or UserConfig (the latter's COMMON
// fields live in its base), read by its type unless `read` says otherwise.
template <typename Config, typename T, typename Owner>
FieldBinding<Config> field_binding(T Owner::*member) {
  // Owner is deduced apart from Config because a pointer to an inherited member has the base class
  // in its type. The assertion keeps a member of an unrelated struct from being bound.
  static_assert(std::is_base_of_v<Owner, Config>);
  // Both functions capture the pointer to member, not an object, so one binding in the static
  // table serves any number of configs. Which read_field and shown_text overloads are called is
  // settled at compile time by the field's type.
  return {[member](const ParsedArgs& args, std::string_view dest, Config& config) {
            read_field(args, dest, config.*member);
          },
          [member](const Config& config) { return shown_text(config.*member); }};
}
// For options whose texts differ from the enum's values. T is deduced from the member and from the
// read function, so the two must agree exactly. As with the other texts, an absent option leaves
// the default in place.
template <typename Config, typename T, typename Owner>
FieldBinding<Config> field_binding(T Owner::*member, T (*read)(const std::string&)) {
  static_assert(std::is_base_of_v<Owner, Config>);
  return {[member, read](const ParsedArgs& args, std::string_view dest, Config& config) {
            if (auto text = args.text(dest)) config.*member = read(*text);
          },
          [member](const Config& config) { return shown_text(config.*member); }};
}
// A password: read as text, shown only as HIDDEN_VALUE.
template <typename Owner>
FieldBinding<UserConfig> secret(std::optional<std::string> Owner::*member) {
  // Reading stays that of an ordinary optional text; only the show half is replaced, so the
  // listing made from this binding does not contain the password.
  auto binding = field_binding<UserConfig>(member);
  binding.show = [member](const UserConfig& config) -> std::optional<std::string> {
    // An unset password is shown as unset. One that is set shows the same fixed text whatever its
    // content or length, even when it is empty.
    if (!(config.*member)) return std::nullopt;
    return std::string(HIDDEN_VALUE);
  };
  return binding;
}
// Fixes the config type so that table rows need to name just the member. That type is also what
// the later walks select rows by.
template <typename T, typename Owner>
FieldBinding<GlobalConfig> global(T Owner::*member) {
  return field_binding<GlobalConfig>(member);
}
// Needed for fields inherited from UserConfig's base: the pointer names the base class, but the
// binding must be one for UserConfig, or the walks over the table would not pick the row up.
template <typename T, typename Owner>
FieldBinding<UserConfig> user(T Owner::*member) {
  return field_binding<UserConfig>(member);
}

// Without the special case member_of would look for a value "thumb", find none and dereference an
// empty result. The other two choices, "original" and "medium", go through the normal lookup.
LivePhotoVersionSize read_live_photo_size(const std::string& text) {
  // The option says "thumb" where the member's value is "small".
  return text == "thumb" ? LivePhotoVersionSize::THUMB : member_of<LivePhotoVersionSize>(text);
}

// Lists the fields of one config as pairs of dest and text, in table order; the text is missing
// for an unset field.
template <typename Config>
std::vector<std::pair<std::string, std::optional<std::string>>> shown_fields_of(
    const Config& config) {
  std::vector<std::pair<std::string, std::optional<std::string>>> fields;
  for (const auto& row : option_table()) {
    // A row holds a binding for one of the two configs. std::get_if returns null for a row of the
    // other one, which skips it without looking at its section.
    if (const auto* binding = std::get_if<FieldBinding<Config>>(&row.field))
      fields.emplace_back(row.dest, binding->show(config));
  }
  return fields;
}

// Builds a config from the parsed arguments by running the read half of each matching binding. The
// section plays no part, so for UserConfig both the COMMON and the USER rows are read.
template <typename Config>
Config read_config(const ParsedArgs& args) {
  // Starts from the struct's own defaults, which remain wherever a read leaves its field alone.
  // The defaults named in the help texts are separate literals and have to be kept in step with
  // these by hand.
  Config config;
  for (const auto& row : option_table()) {
    if (const auto* binding = std::get_if<FieldBinding<Config>>(&row.field))
      binding->read(args, row.dest, config);
  }
  return config;
}

}  // namespace

// One row is enough to have an option parsed, read into its config and listed. The columns are
// section, forms, dest, reader, choices, repeatable, deprecated, help and field binding. The two
// bools are easily swapped: --password-provider has true, false as it may be repeated, and
// --threads-num has false, true as it is deprecated. Each dest must be unique, since values are
// looked up by it, and a list field needs repeatable set to receive more than one value.
const std::vector<OptionRow>& option_table() {
  // Built on the first call and kept until the program ends, so the returned reference stays valid
  // and other static initializers may call this as well. C++ guarantees that concurrent first
  // calls build it once.
  static const std::vector<OptionRow> table{
      // GLOBAL
      {S::GLOBAL, {"--help", "-h"}, "help", R::FLAG, {}, false, false, "Show this information",
       global(&GlobalConfig::help)},
      {S::GLOBAL, {"--version"}, "version", R::FLAG, {}, false, false,
       "Show the version, commit hash, and timestamp",
       global(&GlobalConfig::version)},
      {S::GLOBAL, {"--use-os-locale"}, "use_os_locale", R::FLAG, {}, false, false,
       "Use the locale of the host OS to format dates",
       global(&GlobalConfig::use_os_locale)},
      {S::GLOBAL, {"--only-print-filenames"}, "only_print_filenames", R::FLAG, {}, false, false,
       "Only print the filenames of all files that will be downloaded (not including files that "
       "are already downloaded). (Does not download or delete any files.)",
       global(&GlobalConfig::only_print_filenames)},
      {S::GLOBAL, {"--log-level"}, "log_level", R::LOWER_TEXT, {"debug", "info", "error"}, false,
       false, "Log level. Default: debug",
       global(&GlobalConfig::log_level)},
      {S::GLOBAL, {"--no-progress-bar"}, "no_progress_bar", R::FLAG, {}, false, false,
       "Disable the one-line progress bar and print log messages on separate lines (progress bar "
       "is disabled by default if there is no TTY attached)",
       global(&GlobalConfig::no_progress_bar)},
      {S::GLOBAL, {"--threads-num"}, "threads_num", R::WHOLE_NUMBER, {}, false, true,
       "Number of CPU threads - deprecated & always 1. To be removed in a future version",
       global(&GlobalConfig::threads_num)},
      {S::GLOBAL, {"--domain"}, "domain", R::TEXT, {"com", "cn"}, false, false,
       "Which iCloud root domain to use. Use 'cn' for mainland China. Default: com",
       global(&GlobalConfig::domain)},
      {S::GLOBAL, {"--watch-with-interval"}, "watch_with_interval", R::WHOLE_NUMBER, {}, false,
       false, "Run downloading in an infinite cycle, waiting the specified seconds between runs",
       global(&GlobalConfig::watch_with_interval)},
      {S::GLOBAL, {"--password-provider"}, "password_providers", R::LOWER_TEXT,
       {"console", "keyring", "parameter", "webui"}, true, false,
       "Specify password providers to check in the given order. Default: [`parameter`, "
       "`keyring`, `console`]",
       global(&GlobalConfig::password_providers)},
      {S::GLOBAL, {"--mfa-provider"}, "mfa_provider", R::LOWER_TEXT, {"console", "webui"}, false,
       false, "Specify where to get the MFA code from",
       global(&GlobalConfig::mfa_provider)},
      {S::GLOBAL, {"--webui"}, "webui", R::FLAG, {}, false, false,
       "Serve the web page (progress, /metrics, /healthz) even when no password or code comes from "
       "it; it starts anyway with a webui provider. Address: ZELNOR_WEBUI_ADDRESS",
       global(&GlobalConfig::webui)},
      // COMMON
      {S::COMMON, {"-d", "--directory"}, "directory", R::TEXT, {}, false, false,
       "Local directory to use for downloads",
       user(&UserConfig::directory)},
      {S::COMMON, {"--auth-only"}, "auth_only", R::FLAG, {}, false, false,
       "Create/update cookie and session tokens only.",
       user(&UserConfig::auth_only)},
      {S::COMMON, {"--cookie-directory"}, "cookie_directory", R::TEXT, {}, false, false,
       "Directory to store cookies for authentication. Default: ~/.trelvane",
       user(&UserConfig::cookie_directory)},
      {S::COMMON, {"--size"}, "sizes", R::LOWER_TEXT,
       {"original", "medium", "thumb", "adjusted", "alternative"}, true, false,
       "Image size to download. `medium` and `thumb` will always be added as suffixes to "
       "filenames, `adjusted` and `alternative` only if conflicting, `original` never. If "
       "`adjusted` or `alternative` is specified and missing, then `original` is used. Default: "
       "original",
       user(&UserConfig::sizes)},
      {S::COMMON, {"--live-photo-size"}, "live_photo_size", R::LOWER_TEXT,
       {"original", "medium", "thumb"}, false, false,
       "Live Photo video size to download. Default: original",
       field_binding<UserConfig>(&UserConfig::live_photo_size, read_live_photo_size)},
      {S::COMMON, {"--recent"}, "recent", R::COUNT, {}, false, false,
       "Number of recent photos to download (default: download all photos)",
       user(&UserConfig::recent)},
      {S::COMMON, {"--until-found"}, "until_found", R::WHOLE_NUMBER, {}, false, false,
       "Download the most recently added photos until we find X number of previously "
       "downloaded consecutive photos (default: download all photos)",
       user(&UserConfig::until_found)},
      {S::COMMON, {"-a", "--album"}, "albums", R::TEXT, {}, true, false,
       "Album(s) to download, or the whole collection if not specified",
       user(&UserConfig::albums)},
      {S::COMMON, {"-l", "--list-albums"}, "list_albums", R::FLAG, {}, false, false,
       "List the available albums",
       user(&UserConfig::list_albums)},
      {S::COMMON, {"--library"}, "library", R::TEXT, {}, false, false,
       "Library to download. Default: PrimarySync",
       user(&UserConfig::library)},
      {S::COMMON, {"--list-libraries"}, "list_libraries", R::FLAG, {}, false, false,
       "List the available libraries",
       user(&UserConfig::list_libraries)},
      {S::COMMON, {"--skip-videos"}, "skip_videos", R::FLAG, {}, false, false,
       "Don't download any videos (default: download all photos and videos)",
       user(&UserConfig::skip_videos)},
      {S::COMMON, {"--skip-live-photos"}, "skip_live_photos", R::FLAG, {}, false, false,
       "Don't download any live photos (default: download live photos)",
       user(&UserConfig::skip_live_photos)},
      {S::COMMON, {"--xmp-sidecar"}, "xmp_sidecar", R::FLAG, {}, false, false,
       "Export additional data as XMP sidecar files (default: don't export)",
       user(&UserConfig::xmp_sidecar)},
      {S::COMMON, {"--force-size"}, "force_size", R::FLAG, {}, false, false,
       "Only download the requested size (`adjusted` and `alternative` will not be forced). "
       "Default: download original if size is not available",
       user(&UserConfig::force_size)},
      {S::COMMON, {"--auto-delete"}, "auto_delete", R::FLAG, {}, false, false,
       "Scan the \"Recently Deleted\" folder and delete any files found there. (If you restore "
       "the photo in iCloud, it will be downloaded again.)",
       user(&UserConfig::auto_delete)},
      {S::COMMON, {"--folder-structure"}, "folder_structure", R::FOLDER_TEMPLATE, {}, false, false,
       "Folder structure. If set to `none`, all photos will be placed into the download "
       "directory. Default: {:%Y/%m/%d}",
       user(&UserConfig::folder_structure)},
      {S::COMMON, {"--set-exif-datetime"}, "set_exif_datetime", R::FLAG, {}, false, false,
       "Write the DateTimeOriginal EXIF tag from file creation date, if it doesn't exist.",
       user(&UserConfig::set_exif_datetime)},
      {S::COMMON, {"--smtp-username"}, "smtp_username", R::TEXT, {}, false, false,
       "SMTP username for sending email notifications when two-step authentication expires.",
       user(&UserConfig::smtp_username)},
      {S::COMMON, {"--smtp-password"}, "smtp_password", R::TEXT, {}, false, false,
       "SMTP password for sending email notifications when two-step authentication expires.",
       secret(&UserConfig::smtp_password)},
      {S::COMMON, {"--smtp-host"}, "smtp_host", R::TEXT, {}, false, false,
       "SMTP server host for notifications",
       user(&UserConfig::smtp_host)},
      {S::COMMON, {"--smtp-port"}, "smtp_port", R::WHOLE_NUMBER, {}, false, false,
       "SMTP server port. Default: 587",
       user(&UserConfig::smtp_port)},
      {S::COMMON, {"--smtp-no-tls"}, "smtp_no_tls", R::FLAG, {}, false, false,
       "Disable TLS for SMTP (TLS is required for Gmail)",
       user(&UserConfig::smtp_no_tls)},
      {S::COMMON, {"--notification-email"}, "notification_email", R::TEXT, {}, false, false,
       "Email address where you would like to receive email notifications. Default: SMTP "
       "username",
       user(&UserConfig::notification_email)},
      {S::COMMON, {"--notification-email-from"}, "notification_email_from", R::TEXT, {}, false,
       false,
       "Email address from which you would like to receive email notifications. Default: SMTP "
       "username or notification-email",
       user(&UserConfig::notification_email_from)},
      {S::COMMON, {"--notification-script"}, "notification_script", R::TEXT, {}, false, false,
       "Path to external script to run when two-factor authentication expires.",
       user(&UserConfig::notification_script)},
      {S::COMMON, {"--delete-after-download"}, "delete_after_download", R::FLAG, {}, false, true,
       "Delete the photo/video after downloading it. The deleted items will appear in \"Recently "
       "Deleted\". Therefore, should not be combined with --auto-delete option. Only photos whose originals "
       "(and live-photo video and RAW alternative) are proven on disk are deleted, whatever --size asks for.",
       user(&UserConfig::delete_after_download)},
      {S::COMMON, {"--keep-icloud-recent-days"}, "keep_icloud_recent_days", R::COUNT, {},
       false, false,
       "Keep photos newer than this many days in iCloud. Delete the rest. If set to 0, all photos "
       "will be deleted from iCloud.",
       user(&UserConfig::keep_icloud_recent_days)},
      {S::COMMON, {"--dry-run"}, "dry_run", R::FLAG, {}, false, false,
       "Do not modify the local system or iCloud",
       user(&UserConfig::dry_run)},
      {S::COMMON, {"--keep-unicode-in-filenames"}, "keep_unicode_in_filenames", R::FLAG, {}, false,
       false, "Keep Unicode characters in filenames, or remove all non-ASCII characters",
       user(&UserConfig::keep_unicode_in_filenames)},
      {S::COMMON, {"--live-photo-mov-filename-policy"}, "live_photo_mov_filename_policy",
       R::LOWER_TEXT, {"suffix", "original"}, false, false,
       "How to produce filenames for the video portion of live photos: `suffix` will add _HEVC "
       "suffix and `original` will keep the filename as is. Default: suffix",
       user(&UserConfig::live_photo_mov_filename_policy)},
      {S::COMMON, {"--align-raw"}, "align_raw", R::LOWER_TEXT, {"as-is", "original", "alternative"},
       false, false,
       "For photo assets with RAW and JPEG, always treat RAW in the specified size: `original` "
       "(RAW+JPEG), `alternative` (JPEG+RAW), or unchanged (as-is). This matters when choosing "
       "sizes to download. Default: as-is",
       field_binding<UserConfig>(&UserConfig::align_raw, map_align_raw_to_enum)},
      {S::COMMON, {"--file-match-policy"}, "file_match_policy", R::LOWER_TEXT,
       {"name-size-dedup-with-suffix", "name-id7"}, false, false,
       "Policy to identify existing files and de-duplicate. `name-size-dedup-with-suffix` appends "
       "file size to de-duplicate. `name-id7` adds asset ID from iCloud to all filenames and does "
       "not de-duplicate. Default: name-size-dedup-with-suffix",
       user(&UserConfig::file_match_policy)},
      {S::COMMON, {"--skip-created-before"}, "skip_created_before", R::CREATION_LIMIT, {}, false,
       false,
       "Do not process assets created before the specified timestamp in ISO format (2025-01-02) "
       "or interval backwards from now (20d = 20 days ago)",
       user(&UserConfig::skip_created_before)},
      {S::COMMON, {"--skip-created-after"}, "skip_created_after", R::CREATION_LIMIT, {}, false,
       false,
       "Do not process assets created after the specified timestamp in ISO format (2025-01-02) "
       "or interval backwards from now (20d = 20 days ago)",
       user(&UserConfig::skip_created_after)},
      {S::COMMON, {"--skip-photos"}, "skip_photos", R::FLAG, {}, false, false,
       "Don't download any photos (default: download all photos and videos)",
       user(&UserConfig::skip_photos)},
      {S::COMMON, {"--parallel-downloads"}, "parallel_downloads", R::PARALLEL_COUNT, {}, false,
       false, "Number of files downloaded at once (1-32)",
       user(&UserConfig::parallel_downloads)},
      {S::COMMON, {"--parallel-listing"}, "parallel_listing", R::LISTING_COUNT, {}, false, false,
       "Listing pages a walk keeps in flight (1-16); assets are still taken in listing order. Walks that delete "
       "in iCloud as they go ask one page at a time. Default: 4",
       user(&UserConfig::parallel_listing)},
      {S::COMMON, {"--record-existing"}, "record_existing", R::FLAG, {}, false, false,
       "Adopt files downloaded before the download record existed: each becomes the proof of the "
       "one photo of the library that plans it with its length. Needs a walk of the whole library",
       user(&UserConfig::record_existing)},
      {S::COMMON, {"--album-folders"}, "album_folders", R::FLAG, {}, false, false,
       "After each pass, mirror the library's albums as folders of links to the downloaded files",
       user(&UserConfig::album_folders)},
      {S::COMMON, {"--album-folders-directory"}, "album_folders_directory", R::TEXT, {}, false, false,
       "Where the album folders go; a relative path is taken inside the download directory. Default: "
       "Albums",
       user(&UserConfig::album_folders_directory)},
      {S::COMMON, {"--album-links"}, "album_links", R::LOWER_TEXT, {"hard", "symbolic", "copy"}, false, false,
       "What an album entry is: a `hard` link (same file system), a relative `symbolic` link, or a `copy` "
       "(sharing blocks where the file system can). Default: hard",
       user(&UserConfig::album_links)},
      {S::COMMON, {"--album-folders-smart"}, "album_folders_smart", R::TEXT,
       {"Time-lapse", "Videos", "Slo-mo", "Bursts", "Favorites", "Panoramas", "Screenshots", "Live",
        "Hidden"},
       true, false, "A smart album to mirror as a folder too (repeatable). Default: none",
       user(&UserConfig::album_folders_smart)},
      {S::COMMON, {"--allow-missing"}, "allow_missing", R::FLAG, {}, false, false,
       "Act even when the download folder looks unmounted or emptied (missing, on another file system than "
       "before, or with most recorded files gone). Default: stop without downloading or deleting",
       user(&UserConfig::allow_missing)},
      {S::COMMON, {"--full-walk"}, "full_walk", R::FLAG, {}, false, false,
       "Walk the whole library in this pass instead of reading what changed since the last one",
       user(&UserConfig::full_walk)},
      {S::COMMON, {"--full-walk-every"}, "full_walk_every", R::COUNT, {}, false, false,
       "Walk the whole library when the last walk is at least this many days old, even while its changes "
       "can be read; 0: never. Default: 7",
       user(&UserConfig::full_walk_every)},
      {S::COMMON, {"--status"}, "status_report", R::FLAG, {}, false, false,
       "Report from the download record alone, without signing in: files and bytes held, how the last pass "
       "went, files that failed, photos kept in iCloud unproven",
       user(&UserConfig::status_report)},
      {S::COMMON, {"--verify"}, "verify", R::FLAG, {}, false, false,
       "Instead of syncing, read every recorded file back and compare its length and content hash with the "
       "record, without signing in; a changed file is moved aside (.damaged) and downloaded again by the next "
       "pass. Status 3 when a file is changed, missing or unreadable",
       user(&UserConfig::verify)},
      {S::COMMON, {"--verify-rate"}, "verify_rate", R::COUNT, {}, false, false,
       "With --verify: read at most this many MB a second (default: as fast as the disk gives)",
       user(&UserConfig::verify_rate)},
      {S::COMMON, {"--repair"}, "repair", R::FLAG, {}, false, false,
       "With --verify: sign in after the verify and download again what it moved aside or found missing",
       user(&UserConfig::repair)},
      // USER
      {S::USER, {"-u", "--username"}, "username", R::LOWER_TEXT, {}, false, false,
       "Apple ID email address. Starts a new configuration group.",
       user(&UserConfig::username)},
      {S::USER, {"-p", "--password"}, "password", R::TEXT, {}, false, false,
       "iCloud password for the account if `--password-provider` specifies `parameter`",
       secret(&UserConfig::password)},
  };
  return table;
}

// The parser is consumed and returned, so the caller has to go on with the result and not with the
// object it moved in.
ArgParser add_global_options(ArgParser parser) { return with_section(std::move(parser), S::GLOBAL); }

// Leaves out --username and --password, which have a section of their own. A parser that should
// accept everything a UserConfig can hold needs add_user_option as well.
ArgParser add_options_for_user(ArgParser parser) {
  return with_section(std::move(parser), S::COMMON);
}

// Adds the options that identify an account. They are kept apart from the common ones so that a
// parser can offer the common options without them.
ArgParser add_user_option(ArgParser parser) { return with_section(std::move(parser), S::USER); }

// Serves as the read function of the --align-raw row. Unlike member_of it accepts any text:
// "as-is" and whatever is not one of the two names above give AS_IS, so a new policy must get its
// own line here or it silently counts as unchanged.
RawTreatmentPolicy map_align_raw_to_enum(const std::string& text) {
  if (text == "original") return RawTreatmentPolicy::AS_ORIGINAL;
  if (text == "alternative") return RawTreatmentPolicy::AS_ALTERNATIVE;
  return RawTreatmentPolicy::AS_IS;
}

// The text must already be a level's value such as "info". No lowering happens here; on the
// command line the reader of --log-level takes care of that.
LogLevel log_level(const std::string& text) { return member_of<LogLevel>(text); }

// Fills the common fields and the account's own from a single set of parsed arguments. Options
// missing from it are not looked up elsewhere, so values meant to be shared between accounts must
// already be in the group.
UserConfig map_to_config(const ParsedArgs& group) { return read_config<UserConfig>(group); }

// Reads just the rows bound to GlobalConfig; user options that happen to be in the same arguments
// are passed over.
GlobalConfig map_to_global_config(const ParsedArgs& options) {
  return read_config<GlobalConfig>(options);
}

// The fields come in the order of the table, so moving a row there also moves its line in the
// listing.
std::vector<std::pair<std::string, std::optional<std::string>>> shown_fields(
    const GlobalConfig& config) {
  return shown_fields_of(config);
}

// Common fields come first and the username and password last, as in the table. The two password
// fields appear as the hidden text when set, because their bindings are made by secret(); a new
// secret option has to use it too, or its value would be listed in full.
std::vector<std::pair<std::string, std::optional<std::string>>> shown_fields(
    const UserConfig& config) {
  return shown_fields_of(config);
}

}  // namespace zelnor
