/*
 * Declares the command-line options as one table and turns parsed arguments into the program's
 * settings. The add functions copy the rows of one section into an ArgParser, with a reader that
 * checks or converts the value where the option needs it. After parsing, map_to_global_config and
 * map_to_config fetch the values by their dest name and write them over the defaults of a fresh
 * config object. That dest string is the link between the two halves, so it has to be spelled
 * alike in the table and in the mapping. Malformed numbers are refused by the readers, and the
 * mapping does not check them again.
 */
#include "app/cli/cli_options.h"

#include <algorithm>
#include <charconv>
#include <utility>

#include "app/cli/creation_limit.h"
#include "app/sync/folder_template.h"
#include "client/enum_table.h"
#include "functional/errors.h"
#include "functional/string_utils.h"

namespace zelnor {
namespace {

using S = OptionSection;
using R = OptionReader;

// Converts the whole text or throws ValueError with the text quoted. "+5" gives 5 and "-5" gives
// -5, while an empty text, a lone sign, "+-5" and "5x" are refused.
long long read_whole_number(const std::string& text) {
  // Decimal with an optional sign; nothing else (no blanks, no underscores).
  std::string_view number = text;
  // std::from_chars takes a leading minus but no plus, so the plus has to go before the
  // conversion.
  if (!number.empty() && number.front() == '+') number.remove_prefix(1);
  std::string_view digits = number;
  // Once a plus has been removed, number no longer starts where text does, so a minus is skipped
  // here just when it is the first character typed. For "+-5" the minus stays in digits and the
  // digit test below fails; without the pointer comparison the text would be read as -5.
  if (!digits.empty() && digits.front() == '-' && number.data() == text.data()) digits.remove_prefix(1);
  bool plain = !digits.empty() &&
               std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
  long long value = 0;
  auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
  // A number too large for long long, such as 9223372036854775808, passes the digit test but makes
  // from_chars report an error. It therefore ends in the same message as malformed text instead of
  // being cut down to a wrong value.
  if (!plain || error != std::errc{} || end != number.data() + number.size()) {
    throw functional::ValueError("invalid int value: '" + text + "'");
  }
  return value;
}

// Chooses the conversion for an option's value. Flags take no value and plain text is used as
// typed, so both get an empty reader. The number readers throw ValueError on bad input, which
// makes a bad value fail during parsing and not later in the mapping functions.
ValueReader reader_for(OptionReader reader) {
  switch (reader) {
    case R::FLAG:
    case R::TEXT:
      return {};
    // Lowering gives the value the spelling used by the choices in the table, so MEDIUM has become
    // medium by the time member_of looks it up.
    case R::LOWER_TEXT:
      return [](const std::string& text) -> ArgValue { return functional::lower(text); };
    case R::WHOLE_NUMBER:
      return [](const std::string& text) -> ArgValue { return read_whole_number(text); };
    // Zero is accepted, since an option such as --keep-icloud-recent-days gives it a meaning of
    // its own. A text like "-1" is a well-formed number and gets a message about its sign, while
    // "x" fails earlier, in read_whole_number.
    case R::COUNT:
      return [](const std::string& text) -> ArgValue {
        long long value = read_whole_number(text);
        if (value < 0) throw functional::ValueError("must not be negative: '" + text + "'");
        return value;
      };
    // Both ends of the range are allowed. The message takes its upper bound from
    // kMaxParallelDownloads, but the help text of --parallel-downloads spells the range out as
    // 1-32, so a change to the constant has to be repeated there.
    case R::PARALLEL_COUNT:
      return [](const std::string& text) -> ArgValue {
        long long value = read_whole_number(text);
        if (value < 1 || value > kMaxParallelDownloads) {
          throw functional::ValueError("must be from 1 to " +
                                       std::to_string(kMaxParallelDownloads) + ": '" + text + "'");
        }
        return value;
      };
    case R::FOLDER_TEMPLATE:
      return [](const std::string& text) -> ArgValue { return validate_folder_structure(text); };
    case R::CREATION_LIMIT:
      return [](const std::string& text) -> ArgValue {
        return parse_timestamp_or_timedelta_tz_error(text);
      };
  }
  // Reached just when reader holds none of the enumerators above. As the switch has no default
  // label, compilers can warn about an enumerator that was added without a case.
  return {};
}

// Adds the rows of one section to the parser in table order and hands the parser back, so that
// calls for several sections can be chained. Rows of other sections are skipped, which lets the
// global, common and user options be put into different parsers from the same table.
ArgParser with_section(ArgParser parser, OptionSection section) {
  for (const auto& row : option_table()) {
    if (row.section != section) continue;
    OptionSpec spec;
    spec.forms = row.forms;
    spec.dest = row.dest;
    // Derived from the reader, so a row cannot claim to be a flag and ask for a value at the same
    // time.
    spec.takes_value = row.reader != R::FLAG;
    spec.choices = row.choices;
    spec.repeatable = row.repeatable;
    spec.deprecated = row.deprecated;
    spec.help = row.help;
    spec.reader = reader_for(row.reader);
    // Help and version each answer the command line on their own.
    if (row.dest == "help") spec.conflicts = {"version"};
    // The conflict is entered on both options, so each of the two specs names the other and
    // neither depends on which was added first.
    if (row.dest == "version") spec.conflicts = {"help"};
    parser.add_option(std::move(spec));
  }
  return parser;
}

// The result of the lookup is dereferenced without a test, so the text must name a member of E. A
// new choice in the option table therefore needs a member with the same value, or a special case
// before the call like the one for "thumb" in map_to_config.
template <typename E>
E member_of(const std::string& value) {
  // The choices of the option table are the members' values.
  return *enum_from_value<E>(value);
}

// Leaves the field alone when the option was not given, so the default set by the config's
// constructor stays in force.
template <typename E>
void read_member(const ParsedArgs& args, std::string_view dest, E& field) {
  if (auto text = args.text(dest)) field = member_of<E>(*text);
}

// For fields that always hold a text: the default survives unless the option was given.
void read_text(const ParsedArgs& args, std::string_view dest, std::string& field) {
  if (auto text = args.text(dest)) field = *text;
}

// For fields that may be unset: without the option the field keeps its initial state, while an
// option given with an empty text sets it to an empty string. Code that reads the field can tell
// the two apart.
void read_text(const ParsedArgs& args, std::string_view dest, std::optional<std::string>& field) {
  if (auto text = args.text(dest)) field = *text;
}

// The CREATION_LIMIT reader has already turned the text into a CreationLimit, so the parsed value
// is taken out of the variant directly and not read as text. With no value, or one of another
// type, the field keeps what it had.
void read_limit(const ParsedArgs& args, std::string_view dest, std::optional<CreationLimit>& field) {
  if (const ArgValue* value = args.last(dest)) {
    if (const auto* limit = std::get_if<CreationLimit>(value)) field = *limit;
  }
}

}  // namespace

// The table is built on the first call and lives until the program ends, so references to its rows
// stay valid. A row lists section, forms, dest, reader, choices, repeatable, deprecated and help.
// The two booleans stand side by side and are easily swapped: "true, false" marks a repeatable
// option such as --size, "false, true" a deprecated one such as --threads-num. A new option also
// needs a line in map_to_config or map_to_global_config, or its value is parsed and then ignored.
// The bash completion is made from these rows as well, in this order.
const std::vector<OptionRow>& option_table() {
  static const std::vector<OptionRow> table{
      // GLOBAL
      {S::GLOBAL, {"--help", "-h"}, "help", R::FLAG, {}, false, false, "Show this information"},
      {S::GLOBAL, {"--version"}, "version", R::FLAG, {}, false, false,
       "Show the version, commit hash, and timestamp"},
      {S::GLOBAL, {"--use-os-locale"}, "use_os_locale", R::FLAG, {}, false, false,
       "Use the locale of the host OS to format dates"},
      {S::GLOBAL, {"--only-print-filenames"}, "only_print_filenames", R::FLAG, {}, false, false,
       "Only print the filenames of all files that will be downloaded (not including files that "
       "are already downloaded). (Does not download or delete any files.)"},
      {S::GLOBAL, {"--log-level"}, "log_level", R::LOWER_TEXT, {"debug", "info", "error"}, false,
       false, "Log level. Default: debug"},
      {S::GLOBAL, {"--no-progress-bar"}, "no_progress_bar", R::FLAG, {}, false, false,
       "Disable the one-line progress bar and print log messages on separate lines (progress bar "
       "is disabled by default if there is no TTY attached)"},
      {S::GLOBAL, {"--threads-num"}, "threads_num", R::WHOLE_NUMBER, {}, false, true,
       "Number of CPU threads - deprecated & always 1. To be removed in a future version"},
      {S::GLOBAL, {"--domain"}, "domain", R::TEXT, {"com", "cn"}, false, false,
       "Which iCloud root domain to use. Use 'cn' for mainland China. Default: com"},
      {S::GLOBAL, {"--watch-with-interval"}, "watch_with_interval", R::WHOLE_NUMBER, {}, false,
       false, "Run downloading in an infinite cycle, waiting the specified seconds between runs"},
      {S::GLOBAL, {"--password-provider"}, "password_providers", R::LOWER_TEXT,
       {"console", "keyring", "parameter", "webui"}, true, false,
       "Specify password providers to check in the given order. Default: [`parameter`, "
       "`keyring`, `console`]"},
      {S::GLOBAL, {"--mfa-provider"}, "mfa_provider", R::LOWER_TEXT, {"console", "webui"}, false,
       false, "Specify where to get the MFA code from"},
      // COMMON
      {S::COMMON, {"-d", "--directory"}, "directory", R::TEXT, {}, false, false,
       "Local directory to use for downloads"},
      {S::COMMON, {"--auth-only"}, "auth_only", R::FLAG, {}, false, false,
       "Create/update cookie and session tokens only."},
      {S::COMMON, {"--cookie-directory"}, "cookie_directory", R::TEXT, {}, false, false,
       "Directory to store cookies for authentication. Default: ~/.trelvane"},
      {S::COMMON, {"--size"}, "sizes", R::LOWER_TEXT,
       {"original", "medium", "thumb", "adjusted", "alternative"}, true, false,
       "Image size to download. `medium` and `thumb` will always be added as suffixes to "
       "filenames, `adjusted` and `alternative` only if conflicting, `original` never. If "
       "`adjusted` or `alternative` is specified and missing, then `original` is used. Default: "
       "original"},
      {S::COMMON, {"--live-photo-size"}, "live_photo_size", R::LOWER_TEXT,
       {"original", "medium", "thumb"}, false, false,
       "Live Photo video size to download. Default: original"},
      {S::COMMON, {"--recent"}, "recent", R::COUNT, {}, false, false,
       "Number of recent photos to download (default: download all photos)"},
      {S::COMMON, {"--until-found"}, "until_found", R::WHOLE_NUMBER, {}, false, false,
       "Download the most recently added photos until we find X number of previously "
       "downloaded consecutive photos (default: download all photos)"},
      {S::COMMON, {"-a", "--album"}, "albums", R::TEXT, {}, true, false,
       "Album(s) to download, or the whole collection if not specified"},
      {S::COMMON, {"-l", "--list-albums"}, "list_albums", R::FLAG, {}, false, false,
       "List the available albums"},
      {S::COMMON, {"--library"}, "library", R::TEXT, {}, false, false,
       "Library to download. Default: PrimarySync"},
      {S::COMMON, {"--list-libraries"}, "list_libraries", R::FLAG, {}, false, false,
       "List the available libraries"},
      {S::COMMON, {"--skip-videos"}, "skip_videos", R::FLAG, {}, false, false,
       "Don't download any videos (default: download all photos and videos)"},
      {S::COMMON, {"--skip-live-photos"}, "skip_live_photos", R::FLAG, {}, false, false,
       "Don't download any live photos (default: download live photos)"},
      {S::COMMON, {"--xmp-sidecar"}, "xmp_sidecar", R::FLAG, {}, false, false,
       "Export additional data as XMP sidecar files (default: don't export)"},
      {S::COMMON, {"--force-size"}, "force_size", R::FLAG, {}, false, false,
       "Only download the requested size (`adjusted` and `alternative` will not be forced). "
       "Default: download original if size is not available"},
      {S::COMMON, {"--auto-delete"}, "auto_delete", R::FLAG, {}, false, false,
       "Scan the \"Recently Deleted\" folder and delete any files found there. (If you restore "
       "the photo in iCloud, it will be downloaded again.)"},
      {S::COMMON, {"--folder-structure"}, "folder_structure", R::FOLDER_TEMPLATE, {}, false, false,
       "Folder structure. If set to `none`, all photos will be placed into the download "
       "directory. Default: {:%Y/%m/%d}"},
      {S::COMMON, {"--set-exif-datetime"}, "set_exif_datetime", R::FLAG, {}, false, false,
       "Write the DateTimeOriginal EXIF tag from file creation date, if it doesn't exist."},
      {S::COMMON, {"--smtp-username"}, "smtp_username", R::TEXT, {}, false, false,
       "SMTP username for sending email notifications when two-step authentication expires."},
      {S::COMMON, {"--smtp-password"}, "smtp_password", R::TEXT, {}, false, false,
       "SMTP password for sending email notifications when two-step authentication expires."},
      {S::COMMON, {"--smtp-host"}, "smtp_host", R::TEXT, {}, false, false,
       "SMTP server host for notifications"},
      {S::COMMON, {"--smtp-port"}, "smtp_port", R::WHOLE_NUMBER, {}, false, false,
       "SMTP server port. Default: 587"},
      {S::COMMON, {"--smtp-no-tls"}, "smtp_no_tls", R::FLAG, {}, false, false,
       "Disable TLS for SMTP (TLS is required for Gmail)"},
      {S::COMMON, {"--notification-email"}, "notification_email", R::TEXT, {}, false, false,
       "Email address where you would like to receive email notifications. Default: SMTP "
       "username"},
      {S::COMMON, {"--notification-email-from"}, "notification_email_from", R::TEXT, {}, false,
       false,
       "Email address from which you would like to receive email notifications. Default: SMTP "
       "username or notification-email"},
      {S::COMMON, {"--notification-script"}, "notification_script", R::TEXT, {}, false, false,
       "Path to external script to run when two-factor authentication expires."},
      {S::COMMON, {"--delete-after-download"}, "delete_after_download", R::FLAG, {}, false, true,
       "Delete the photo/video after downloading it. The deleted items will appear in \"Recently "
       "Deleted\". Therefore, should not be combined with --auto-delete option."},
      {S::COMMON, {"--keep-icloud-recent-days"}, "keep_icloud_recent_days", R::COUNT, {},
       false, false,
       "Keep photos newer than this many days in iCloud. Delete the rest. If set to 0, all photos "
       "will be deleted from iCloud."},
      {S::COMMON, {"--dry-run"}, "dry_run", R::FLAG, {}, false, false,
       "Do not modify the local system or iCloud"},
      {S::COMMON, {"--keep-unicode-in-filenames"}, "keep_unicode_in_filenames", R::FLAG, {}, false,
       false, "Keep Unicode characters in filenames, or remove all non-ASCII characters"},
      {S::COMMON, {"--live-photo-mov-filename-policy"}, "live_photo_mov_filename_policy",
       R::LOWER_TEXT, {"suffix", "original"}, false, false,
       "How to produce filenames for the video portion of live photos: `suffix` will add _HEVC "
       "suffix and `original` will keep the filename as is. Default: suffix"},
      {S::COMMON, {"--align-raw"}, "align_raw", R::LOWER_TEXT, {"as-is", "original", "alternative"},
       false, false,
       "For photo assets with RAW and JPEG, always treat RAW in the specified size: `original` "
       "(RAW+JPEG), `alternative` (JPEG+RAW), or unchanged (as-is). This matters when choosing "
       "sizes to download. Default: as-is"},
      {S::COMMON, {"--file-match-policy"}, "file_match_policy", R::LOWER_TEXT,
       {"name-size-dedup-with-suffix", "name-id7"}, false, false,
       "Policy to identify existing files and de-duplicate. `name-size-dedup-with-suffix` appends "
       "file size to de-duplicate. `name-id7` adds asset ID from iCloud to all filenames and does "
       "not de-duplicate. Default: name-size-dedup-with-suffix"},
      {S::COMMON, {"--skip-created-before"}, "skip_created_before", R::CREATION_LIMIT, {}, false,
       false,
       "Do not process assets created before the specified timestamp in ISO format (2025-01-02) "
       "or interval backwards from now (20d = 20 days ago)"},
      {S::COMMON, {"--skip-created-after"}, "skip_created_after", R::CREATION_LIMIT, {}, false,
       false,
       "Do not process assets created after the specified timestamp in ISO format (2025-01-02) "
       "or interval backwards from now (20d = 20 days ago)"},
      {S::COMMON, {"--skip-photos"}, "skip_photos", R::FLAG, {}, false, false,
       "Don't download any photos (default: download all photos and videos)"},
      {S::COMMON, {"--parallel-downloads"}, "parallel_downloads", R::PARALLEL_COUNT, {}, false,
       false, "Number of files downloaded at once (1-32)"},
      // USER
      {S::USER, {"-u", "--username"}, "username", R::LOWER_TEXT, {}, false, false,
       "Apple ID email address. Starts a new configuration group."},
      {S::USER, {"-p", "--password"}, "password", R::TEXT, {}, false, false,
       "iCloud password for the account if `--password-provider` specifies `parameter`"},
  };
  return table;
}

// These options are read back by map_to_global_config, so the parser filled here has to supply the
// arguments given to that function.
ArgParser add_global_options(ArgParser parser) { return with_section(std::move(parser), S::GLOBAL); }

// Adds the options of the COMMON section, which leaves out --username and --password. Those two
// come from add_user_option, and map_to_config reads both sections from a single group of
// arguments.
ArgParser add_options_for_user(ArgParser parser) {
  return with_section(std::move(parser), S::COMMON);
}

// Adds --password along with --username, as both rows belong to the USER section.
ArgParser add_user_option(ArgParser parser) { return with_section(std::move(parser), S::USER); }

// Any text other than the two tested, "as-is" included, means AS_IS. Unlike member_of this cannot
// fail on an unknown text, but a new choice for --align-raw would silently become AS_IS until it
// gets a line here.
RawTreatmentPolicy map_align_raw_to_enum(const std::string& text) {
  if (text == "original") return RawTreatmentPolicy::AS_ORIGINAL;
  if (text == "alternative") return RawTreatmentPolicy::AS_ALTERNATIVE;
  return RawTreatmentPolicy::AS_IS;
}

// Expects one of the choices of --log-level in lower case. The LOWER_TEXT reader sees to the case
// for command-line values; another caller has to do so itself, because member_of does not check.
LogLevel log_level(const std::string& text) { return member_of<LogLevel>(text); }

// Builds the settings of one group of arguments. Text, enum and limit options overwrite a default
// just when they were given, whereas flags are assigned in either case, so a flag's default in
// UserConfig has no effect here.
UserConfig map_to_config(const ParsedArgs& group) {
  UserConfig config;
  read_text(group, "directory", config.directory);
  config.auth_only = group.flag("auth_only");
  read_text(group, "cookie_directory", config.cookie_directory);
  // The default sizes are cleared once at least one size was given. With "--size thumb" the list
  // holds thumb alone; without the clearing, thumb would be added to the defaults.
  if (auto sizes = unique_sequence(group.texts("sizes")); !sizes.empty()) {
    config.sizes.clear();
    for (const auto& size : sizes) config.sizes.push_back(member_of<AssetVersionSize>(size));
  }
  if (auto size = group.text("live_photo_size")) {
    // The option says "thumb" where the member's value is "small".
    config.live_photo_size = *size == "thumb" ? LivePhotoVersionSize::THUMB
                                              : member_of<LivePhotoVersionSize>(*size);
  }
  // Assigned as an optional, so that "not given" stays distinct from 0. The same holds for
  // until_found and for keep_icloud_recent_days, where 0 asks for all photos to be deleted from
  // iCloud and must not be confused with a missing option.
  config.recent = group.number("recent");
  config.until_found = group.number("until_found");
  // Assigned without unique_sequence, unlike the sizes. An empty list stands for the whole
  // collection, as the help text says.
  config.albums = group.texts("albums");
  config.list_albums = group.flag("list_albums");
  read_text(group, "library", config.library);
  config.list_libraries = group.flag("list_libraries");
  config.skip_videos = group.flag("skip_videos");
  config.skip_live_photos = group.flag("skip_live_photos");
  config.xmp_sidecar = group.flag("xmp_sidecar");
  config.force_size = group.flag("force_size");
  config.auto_delete = group.flag("auto_delete");
  // The FOLDER_TEMPLATE reader has run validate_folder_structure on this value during parsing, so
  // the check is not repeated here.
  read_text(group, "folder_structure", config.folder_structure);
  config.set_exif_datetime = group.flag("set_exif_datetime");
  read_text(group, "smtp_username", config.smtp_username);
  read_text(group, "smtp_password", config.smtp_password);
  read_text(group, "smtp_host", config.smtp_host);
  // The port has a default to fall back on, so the number is unwrapped and written just when it
  // was given, in contrast to the optional counts above.
  if (auto port = group.number("smtp_port")) config.smtp_port = *port;
  config.smtp_no_tls = group.flag("smtp_no_tls");
  read_text(group, "notification_email", config.notification_email);
  read_text(group, "notification_email_from", config.notification_email_from);
  read_text(group, "notification_script", config.notification_script);
  config.delete_after_download = group.flag("delete_after_download");
  config.keep_icloud_recent_days = group.number("keep_icloud_recent_days");
  config.dry_run = group.flag("dry_run");
  config.keep_unicode_in_filenames = group.flag("keep_unicode_in_filenames");
  read_member(group, "live_photo_mov_filename_policy", config.live_photo_mov_filename_policy);
  // Goes through its own function and not read_member, so the texts of this option need not equal
  // the values of RawTreatmentPolicy.
  if (auto align = group.text("align_raw")) config.align_raw = map_align_raw_to_enum(*align);
  read_member(group, "file_match_policy", config.file_match_policy);
  read_limit(group, "skip_created_before", config.skip_created_before);
  read_limit(group, "skip_created_after", config.skip_created_after);
  config.skip_photos = group.flag("skip_photos");
  // The PARALLEL_COUNT reader has limited the number to 1 through kMaxParallelDownloads, so zero
  // does not arrive here from the command line.
  if (auto parallel = group.number("parallel_downloads")) config.parallel_downloads = *parallel;
  // The username was lowered by its reader, while the password is read as plain text and keeps its
  // case.
  read_text(group, "username", config.username);
  read_text(group, "password", config.password);
  return config;
}

// Counterpart of map_to_config for the options of the GLOBAL section, with the same rule: flags
// are assigned in either case, other options replace a default when given.
GlobalConfig map_to_global_config(const ParsedArgs& options) {
  GlobalConfig config;
  config.help = options.flag("help");
  config.version = options.flag("version");
  config.use_os_locale = options.flag("use_os_locale");
  config.only_print_filenames = options.flag("only_print_filenames");
  if (auto level = options.text("log_level")) config.log_level = log_level(*level);
  config.no_progress_bar = options.flag("no_progress_bar");
  if (auto threads = options.number("threads_num")) config.threads_num = *threads;
  read_text(options, "domain", config.domain);
  // Stays empty without the option, which keeps a single run distinct from an interval of 0
  // seconds.
  config.watch_with_interval = options.number("watch_with_interval");
  // Given providers replace the default list as a whole. They are appended in the order
  // unique_sequence returns them, and that order matters because providers are checked one after
  // another.
  if (auto providers = unique_sequence(options.texts("password_providers")); !providers.empty()) {
    config.password_providers.clear();
    for (const auto& provider : providers) {
      config.password_providers.push_back(member_of<PasswordProvider>(provider));
    }
  }
  read_member(options, "mfa_provider", config.mfa_provider);
  return config;
}

}  // namespace zelnor
