/*
 * Pins the layout and wording of the command-line help, and the line breaking its texts rely on.
 * `format_help` is called with three screen widths: 80 columns is compared character for character
 * with a stored screen, 200 shows that a text which needs three lines at 80 is joined into one,
 * and 60 checks an upper bound on line length. `wrap_text` is then called directly with short
 * texts and small widths, so that a fault in line breaking shows up in a case of a few words and
 * not only as a difference somewhere in the long screen.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/settings/arg_parser.h"
#include "app/cli/cli.h"

namespace zelnor {
namespace {

// The whole screen at 80 columns: help texts wrap at 78 - 24 = 54 characters,
// at blanks and after hyphens inside compound words; forms longer than 20
// characters put the text on the next line.
const char* const kHelpAt80 = R"HELP(
usage: zelnor [GLOBAL] [COMMON] [<USER> [COMMON] <USER> [COMMON] ...]

GLOBAL options. Applied for all user settings.
  --help, -h            Show this information
  --version             Show the version, commit hash, and timestamp
  --use-os-locale       Use the locale of the host OS to format dates
  --only-print-filenames
                        Only print the filenames of all files that will be
                        downloaded (not including files that are already
                        downloaded). (Does not download or delete any files.)
  --log-level {debug,info,error}
                        Log level. Default: debug
  --no-progress-bar     Disable the one-line progress bar and print log
                        messages on separate lines (progress bar is disabled
                        by default if there is no TTY attached)
  --threads-num THREADS_NUM
                        Number of CPU threads - deprecated & always 1. To be
                        removed in a future version
  --domain {com,cn}     Which iCloud root domain to use. Use 'cn' for mainland
                        China. Default: com
  --watch-with-interval WATCH_WITH_INTERVAL
                        Run downloading in an infinite cycle, waiting the
                        specified seconds between runs
  --password-provider {console,keyring,parameter,webui}
                        Specify password providers to check in the given
                        order. Default: [`parameter`, `keyring`, `console`]
  --mfa-provider {console,webui}
                        Specify where to get the MFA code from
  --webui               Serve the web page (progress, /metrics, /healthz) even
                        when no password or code comes from it; it starts
                        anyway with a webui provider. Address:
                        ZELNOR_WEBUI_ADDRESS

COMMON options. If specified before the first username, then used as defaults for settings for all users.
  -d DIRECTORY, --directory DIRECTORY
                        Local directory to use for downloads
  --auth-only           Create/update cookie and session tokens only.
  --cookie-directory COOKIE_DIRECTORY
                        Directory to store cookies for authentication.
                        Default: ~/.trelvane
  --size {original,medium,thumb,adjusted,alternative}
                        Image size to download. `medium` and `thumb` will
                        always be added as suffixes to filenames, `adjusted`
                        and `alternative` only if conflicting, `original`
                        never. If `adjusted` or `alternative` is specified and
                        missing, then `original` is used. Default: original
  --live-photo-size {original,medium,thumb}
                        Live Photo video size to download. Default: original
  --recent RECENT       Number of recent photos to download (default: download
                        all photos)
  --until-found UNTIL_FOUND
                        Download the most recently added photos until we find
                        X number of previously downloaded consecutive photos
                        (default: download all photos)
  -a ALBUMS, --album ALBUMS
                        Album(s) to download, or the whole collection if not
                        specified
  -l, --list-albums     List the available albums
  --library LIBRARY     Library to download. Default: PrimarySync
  --list-libraries      List the available libraries
  --skip-videos         Don't download any videos (default: download all
                        photos and videos)
  --skip-live-photos    Don't download any live photos (default: download live
                        photos)
  --xmp-sidecar         Export additional data as XMP sidecar files (default:
                        don't export)
  --force-size          Only download the requested size (`adjusted` and
                        `alternative` will not be forced). Default: download
                        original if size is not available
  --auto-delete         Scan the "Recently Deleted" folder and delete any
                        files found there. (If you restore the photo in
                        iCloud, it will be downloaded again.)
  --folder-structure FOLDER_STRUCTURE
                        Folder structure. If set to `none`, all photos will be
                        placed into the download directory. Default:
                        {:%Y/%m/%d}
  --set-exif-datetime   Write the DateTimeOriginal EXIF tag from file creation
                        date, if it doesn't exist.
  --smtp-username SMTP_USERNAME
                        SMTP username for sending email notifications when
                        two-step authentication expires.
  --smtp-password SMTP_PASSWORD
                        SMTP password for sending email notifications when
                        two-step authentication expires.
  --smtp-host SMTP_HOST
                        SMTP server host for notifications
  --smtp-port SMTP_PORT
                        SMTP server port. Default: 587
  --smtp-no-tls         Disable TLS for SMTP (TLS is required for Gmail)
  --notification-email NOTIFICATION_EMAIL
                        Email address where you would like to receive email
                        notifications. Default: SMTP username
  --notification-email-from NOTIFICATION_EMAIL_FROM
                        Email address from which you would like to receive
                        email notifications. Default: SMTP username or
                        notification-email
  --notification-script NOTIFICATION_SCRIPT
                        Path to external script to run when two-factor
                        authentication expires.
  --delete-after-download
                        Delete the photo/video after downloading it. The
                        deleted items will appear in "Recently Deleted".
                        Therefore, should not be combined with --auto-delete
                        option. Only photos whose originals (and live-photo
                        video and RAW alternative) are proven on disk are
                        deleted, whatever --size asks for.
  --keep-icloud-recent-days KEEP_ICLOUD_RECENT_DAYS
                        Keep photos newer than this many days in iCloud.
                        Delete the rest. If set to 0, all photos will be
                        deleted from iCloud.
  --dry-run             Do not modify the local system or iCloud
  --keep-unicode-in-filenames
                        Keep Unicode characters in filenames, or remove all
                        non-ASCII characters
  --live-photo-mov-filename-policy {suffix,original}
                        How to produce filenames for the video portion of live
                        photos: `suffix` will add _HEVC suffix and `original`
                        will keep the filename as is. Default: suffix
  --align-raw {as-is,original,alternative}
                        For photo assets with RAW and JPEG, always treat RAW
                        in the specified size: `original` (RAW+JPEG),
                        `alternative` (JPEG+RAW), or unchanged (as-is). This
                        matters when choosing sizes to download. Default: as-
                        is
  --file-match-policy {name-size-dedup-with-suffix,name-id7}
                        Policy to identify existing files and de-duplicate.
                        `name-size-dedup-with-suffix` appends file size to de-
                        duplicate. `name-id7` adds asset ID from iCloud to all
                        filenames and does not de-duplicate. Default: name-
                        size-dedup-with-suffix
  --skip-created-before SKIP_CREATED_BEFORE
                        Do not process assets created before the specified
                        timestamp in ISO format (2025-01-02) or interval
                        backwards from now (20d = 20 days ago)
  --skip-created-after SKIP_CREATED_AFTER
                        Do not process assets created after the specified
                        timestamp in ISO format (2025-01-02) or interval
                        backwards from now (20d = 20 days ago)
  --skip-photos         Don't download any photos (default: download all
                        photos and videos)
  --parallel-downloads PARALLEL_DOWNLOADS
                        Number of files downloaded at once (1-32)
  --parallel-listing PARALLEL_LISTING
                        Listing pages a walk keeps in flight (1-16); assets
                        are still taken in listing order. Walks that delete in
                        iCloud as they go ask one page at a time. Default: 4
  --record-existing     Adopt files downloaded before the download record
                        existed: each becomes the proof of the one photo of
                        the library that plans it with its length. Needs a
                        walk of the whole library
  --album-folders       After each pass, mirror the library's albums as
                        folders of links to the downloaded files
  --album-folders-directory ALBUM_FOLDERS_DIRECTORY
                        Where the album folders go; a relative path is taken
                        inside the download directory. Default: Albums
  --album-links {hard,symbolic,copy}
                        What an album entry is: a `hard` link (same file
                        system), a relative `symbolic` link, or a `copy`
                        (sharing blocks where the file system can). Default:
                        hard
  --album-folders-smart {Time-lapse,Videos,Slo-mo,Bursts,Favorites,Panoramas,Screenshots,Live,Hidden}
                        A smart album to mirror as a folder too (repeatable).
                        Default: none
  --allow-missing       Act even when the download folder looks unmounted or
                        emptied (missing, on another file system than before,
                        or with most recorded files gone). Default: stop
                        without downloading or deleting
  --full-walk           Walk the whole library in this pass instead of reading
                        what changed since the last one
  --full-walk-every FULL_WALK_EVERY
                        Walk the whole library when the last walk is at least
                        this many days old, even while its changes can be
                        read; 0: never. Default: 7
  --status              Report from the download record alone, without signing
                        in: files and bytes held, how the last pass went,
                        files that failed, photos kept in iCloud unproven
  --verify              Instead of syncing, read every recorded file back and
                        compare its length and content hash with the record,
                        without signing in; a changed file is moved aside
                        (.damaged) and downloaded again by the next pass.
                        Status 3 when a file is changed, missing or unreadable
  --verify-rate VERIFY_RATE
                        With --verify: read at most this many MB a second
                        (default: as fast as the disk gives)
  --repair              With --verify: sign in after the verify and download
                        again what it moved aside or found missing

USER options. Can be specified for setting user configuration only.
  -u USERNAME, --username USERNAME
                        Apple ID email address. Starts a new configuration
                        group.
  -p PASSWORD, --password PASSWORD
                        iCloud password for the account if `--password-
                        provider` specifies `parameter`
)HELP";

// Any change to an option, its order, its help text or its default has to be made in `kHelpAt80`
// too, since the comparison is exact, blanks included. The stored lines must be broken just as the
// wrapper breaks them: the `--align-raw` text has a line ending in `Default: as-` at 53
// characters, because adding `is` would make 55 and the limit is 54.
TEST(HelpScreenTest, MatchesTheGoldenTextAt80Columns) {
  // The raw string opens with a line break right after its parenthesis and closes with one before
  // the other, so that the screen can start at the left margin in the source. `format_help`
  // returns neither of these, which is why one is added at each end here. A trailing line break
  // added to its result would fail this test.
  EXPECT_EQ("\n" + format_help(80) + "\n", std::string(kHelpAt80));
}

// Checks that the width argument reaches the wrapping, from both sides: a wide screen must use the
// room it has, and a narrow one must not run over. Neither half compares a whole screen, so
// rewording an option other than the one quoted here normally leaves this test alone.
TEST(HelpScreenTest, FollowsTheTerminalWidth) {
  // At 200 columns the texts may take 200 - 2 - 24 = 174 characters. The text looked for below has
  // 153, so it fits on one line, while at 80 columns it fills three lines of 50, 48 and 53
  // characters.
  std::string wide = format_help(200);
  // The option still stands alone on its line, although there is plenty of room beside it: the
  // form has 22 characters, and the limit of 20 comes from the fixed text column at 24, not from
  // the screen width. The line break at the end of the searched text proves that nothing was
  // wrapped or added after it.
  EXPECT_NE(wide.find("  --only-print-filenames\n                        Only print the filenames of all "
                      "files that will be downloaded (not including files that are already "
                      "downloaded). (Does not download or delete any files.)\n"),
            std::string::npos);
  // No line of a 60-column screen's option lines is longer than 58 characters.
  std::string narrow = format_help(60);
  // `start` is the offset of the line being looked at; the loop cuts the screen at its line breaks
  // without changing it.
  std::size_t start = 0;
  int line_number = 0;
  while (start < narrow.size()) {
    std::size_t end = narrow.find('\n', start);
    // The last line has no line break after it, so the search finds nothing there and the end of
    // the text closes the line. Without this, `end + 1` would wrap round to 0 and the loop would
    // start again from the top.
    if (end == std::string::npos) end = narrow.size();
    std::string line = narrow.substr(start, end - start);
    // Group headings and the usage line are not held to the limit. The 80-column screen shows that
    // headings are not wrapped: the COMMON one is a single line of over 100 characters. The test
    // looks for `options.` anywhere in the line, so a help text line containing that word with its
    // full stop would be let through as well.
    bool heading = line.find("options.") != std::string::npos || line.starts_with("usage:");
    // Recognizes an option form that has its line to itself, which is not wrapped however long it
    // is; the list of names after `--album-folders-smart` alone goes far beyond 58 characters. The
    // search starts at 2 to pass over the indent. A form sharing its line with text is followed by
    // at least two blanks of padding, so it is found there and the line is measured. Wrapped text
    // lines begin with 24 blanks and so never match `  -`.
    bool long_form = line.starts_with("  -") && line.find("  ", 2) == std::string::npos;
    if (!heading && !long_form) {
      // The bound is the screen width less 2, which leaves 58 - 24 = 34 characters for the text.
      // `EXPECT_LE` lets the loop go on after a failure, so one run reports each line that is too
      // long.
      EXPECT_LE(line.size(), 58u) << "line " << line_number << ": " << line;
    }
    // Steps over the line break. After the last line this lands beyond the end of the text, which
    // ends the loop.
    start = end + 1;
    ++line_number;
  }
}

// Lines break at blanks and after the hyphens of compound words, as the
// usual text wrapper does; single letters and digits around a hyphen hold.
TEST(HelpScreenTest, WrapsAfterHyphensInsideWords) {
  using Lines = std::vector<std::string>;
  // The width here is that of the text itself, with no column or margin taken off. Several rows
  // fill a line exactly, to catch a limit that is off by one: `Default: as-` has 12 characters of
  // 12, and `suffix appends` 14 of 14. In the row with `e-mail`, a break after `e-` would have
  // fitted, as `3-d e-` is 6 characters of 7, so the expected lines show that the single letter
  // holds.
  const struct {
    const char* text;
    int width;
    // The expected lines carry no blank at the place of a break, but keep the hyphen at the end of
    // the upper line. A piece too long for a line of its own is cut by length: `processing` has 10
    // characters for a width of 9, so 5 of them fill the line after `pre-`. Leading hyphens offer
    // no break, so `---abcdefghij` is cut into 6, 6 and 1.
    Lines lines;
  } cases[] = {
      {"Default: as-is", 12, {"Default: as-", "is"}},
      {"name-size-dedup-with-suffix appends", 14, {"name-size-", "dedup-with-", "suffix appends"}},
      {"see --auto-delete option", 10, {"see", "--auto-", "delete", "option"}},
      {"a word--another word", 12, {"a word--", "another word"}},
      {"x-ray 3-d e-mail", 7, {"x-ray", "3-d", "e-mail"}},
      {"pre-processing", 9, {"pre-proce", "ssing"}},
      {"---abcdefghij", 6, {"---abc", "defghi", "j"}},
  };
  // The text is printed on failure because the rows have no names; keep the texts distinct.
  for (const auto& c : cases) EXPECT_EQ(wrap_text(c.text, c.width), c.lines) << c.text;
}

}  // namespace
}  // namespace zelnor
