/*
 * Drives the command line from an argument list to finished configurations without starting the
 * program. run() gives run_cli two string streams and a callback that stores the configurations
 * instead of acting on them. A refused line shows as status 2, a message on out and a callback
 * that was not called; an accepted one shows as status 0 with filled configurations. Options
 * before the first -u are defaults, and each -u opens an account group that starts from them. The
 * later tests cover the version line, the list helpers and random argument lists.
 */
#include "app/cli/cli.h"

#include <cstdlib>
#include <ctime>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/settings/options.h"

namespace zelnor {
namespace {

// ran tells an accepted line from a refused one: without the callback, global and users hold just
// their initial values, which could pass for real settings.
struct CliRun {
  int status = -1;
  std::string out;
  std::string err;
  bool ran = false;
  GlobalConfig global;
  std::vector<UserConfig> users;
};

CliRun run(const std::vector<std::string>& args) {
  CliRun result;
  std::ostringstream out;
  std::ostringstream err;
  // Copies both configurations, because the references are only good during the call. It returns
  // 0, so a status of 2 in a test comes from run_cli itself.
  result.status = run_cli(args, out, err, [&result](const GlobalConfig& g, const std::vector<UserConfig>& u) {
    result.ran = true;
    result.global = g;
    result.users = u;
    return 0;
  });
  result.out = out.str();
  result.err = err.str();
  return result;
}

// Runs with a fixed local zone (CET/CEST, no zone database needed).
class CliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Copied into a string before setenv, which may invalidate the pointer getenv returned.
    if (const char* tz = std::getenv("TZ")) saved_tz_ = tz;
    // In this notation the sign is reversed: CET-1 is one hour ahead of UTC. Summer time runs from
    // the last Sunday in March to the last Sunday in October at 3:00.
    setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    // The C library keeps the zone it has read, so it must be told to read TZ again after a
    // change, here and in TearDown.
    tzset();
  }
  void TearDown() override {
    if (saved_tz_) {
      setenv("TZ", saved_tz_->c_str(), 1);
    } else {
      // A TZ that was not set is removed again, since any value left in its place would choose a
      // zone for later tests.
      unsetenv("TZ");
    }
    tzset();
  }
  // Empty when TZ was not set before the test.
  std::optional<std::string> saved_tz_;
};

TEST_F(CliTest, NoArgumentsPrintTheHelpScreen) {
  auto result = run({});
  EXPECT_EQ(result.status, 0);
  EXPECT_FALSE(result.ran);
  EXPECT_TRUE(result.out.starts_with(
      "usage: zelnor [GLOBAL] [COMMON] [<USER> [COMMON] <USER> [COMMON] ...]\n\nGLOBAL options."));
  EXPECT_EQ(result.out, format_help() + "\n");
}

TEST_F(CliTest, OneAccountWithCommonDefaults) {
  // -d stands before the first -u, so it belongs to the defaults and reaches the account by
  // inheritance. The account name is put in lower case, while the values checked further down come
  // from built-in defaults.
  auto result = run({"-d", "/photos", "-u", "Alice"});
  ASSERT_EQ(result.status, 0) << result.out;
  ASSERT_EQ(result.users.size(), 1u);
  const UserConfig& user = result.users[0];
  EXPECT_EQ(user.username, "alice");
  EXPECT_EQ(user.directory, "/photos");
  EXPECT_EQ(user.sizes, std::vector<AssetVersionSize>{AssetVersionSize::ORIGINAL});
  EXPECT_EQ(user.cookie_directory, "~/.trelvane");
  EXPECT_EQ(user.library, "PrimarySync");
  EXPECT_EQ(user.folder_structure, "{:%Y/%m/%d}");
  EXPECT_EQ(user.smtp_port, 587);
  EXPECT_FALSE(user.password);
  EXPECT_EQ(result.global.password_providers,
            (std::vector<PasswordProvider>{PasswordProvider::PARAMETER, PasswordProvider::KEYRING,
                                           PasswordProvider::CONSOLE}));
  EXPECT_EQ(result.global.log_level, LogLevel::DEBUG);
  EXPECT_EQ(result.global.mfa_provider, MFAProvider::CONSOLE);
  EXPECT_EQ(result.global.domain, "com");
}

TEST_F(CliTest, AccountGroupsInheritAndExtendTheDefaults) {
  // Options that may repeat add to the inherited list, the others replace the inherited value.
  // Account a gets medium plus thumb, albums One and Two, and recent 7 in place of 5. Account b
  // starts again from the defaults, not from a, so it keeps album One and recent 5, and its MEDIUM
  // repeats the inherited medium without a second entry.
  auto result = run({"--size", "medium", "-a", "One", "--skip-videos", "--recent", "5",
                     "-u", "a", "-d", "x", "--size", "thumb", "-a", "Two", "--recent", "7",
                     "-u", "b", "-d", "y", "--size", "MEDIUM", "-p", "Se Cret"});
  ASSERT_EQ(result.status, 0) << result.out;
  ASSERT_EQ(result.users.size(), 2u);
  EXPECT_EQ(result.users[0].sizes,
            (std::vector<AssetVersionSize>{AssetVersionSize::MEDIUM, AssetVersionSize::THUMB}));
  EXPECT_EQ(result.users[0].albums, (std::vector<std::string>{"One", "Two"}));
  EXPECT_EQ(result.users[0].recent, 7);
  // The password given to b must not reach a.
  EXPECT_FALSE(result.users[0].password);
  EXPECT_EQ(result.users[1].sizes, std::vector<AssetVersionSize>{AssetVersionSize::MEDIUM});
  EXPECT_EQ(result.users[1].albums, std::vector<std::string>{"One"});
  EXPECT_EQ(result.users[1].recent, 5);
  EXPECT_TRUE(result.users[1].skip_videos);
  EXPECT_EQ(result.users[1].password, "Se Cret");
  EXPECT_EQ(result.users[1].directory, "y");
}

TEST_F(CliTest, ParallelDownloadsDefaultsForEveryAccountAndIsSetPerAccount) {
  // The default of 4 reaches a, while b and c set the two ends of the allowed range, 32 and 1.
  auto result = run({"--parallel-downloads", "4", "-u", "a", "-d", "x", "-u", "b", "-d", "y",
                     "--parallel-downloads", "32", "-u", "c", "-d", "z", "--parallel-downloads",
                     "1"});
  ASSERT_EQ(result.status, 0) << result.out;
  ASSERT_EQ(result.users.size(), 3u);
  EXPECT_EQ(result.users[0].parallel_downloads, 4);
  EXPECT_EQ(result.users[1].parallel_downloads, 32);
  EXPECT_EQ(result.users[2].parallel_downloads, 1);
  // Without the option anywhere, the built-in default is 1.
  auto plain = run({"-u", "a", "-d", "x"});
  ASSERT_EQ(plain.users.size(), 1u);
  EXPECT_EQ(plain.users[0].parallel_downloads, 1);
}

TEST_F(CliTest, RepeatedValuesAndMappedMembers) {
  // Repeated values are dropped and the first place is kept: webui, CONSOLE, webui gives WEBUI,
  // CONSOLE. Upper and lower case do not matter for choices that map to an enum, unlike --domain,
  // which refuses CN. A number may carry a plus sign.
  auto result = run({"--password-provider", "webui", "--password-provider", "CONSOLE",
                     "--password-provider", "webui", "--mfa-provider", "WEBUI", "-u", "a", "-d",
                     "x", "--size", "original", "--size", "ORIGINAL", "--live-photo-size", "thumb",
                     "--align-raw", "original", "--file-match-policy", "name-id7",
                     "--live-photo-mov-filename-policy", "Original", "--library", "SharedSync-X",
                     "--log-level", "Info", "--domain", "cn", "--threads-num", "+4"});
  ASSERT_EQ(result.status, 0) << result.out;
  EXPECT_EQ(result.global.password_providers,
            (std::vector<PasswordProvider>{PasswordProvider::WEBUI, PasswordProvider::CONSOLE}));
  EXPECT_EQ(result.global.mfa_provider, MFAProvider::WEBUI);
  EXPECT_EQ(result.global.log_level, LogLevel::INFO);
  EXPECT_EQ(result.global.domain, "cn");
  EXPECT_EQ(result.global.threads_num, 4);
  const UserConfig& user = result.users.at(0);
  EXPECT_EQ(user.sizes, std::vector<AssetVersionSize>{AssetVersionSize::ORIGINAL});
  EXPECT_EQ(user.live_photo_size, LivePhotoVersionSize::THUMB);
  EXPECT_EQ(user.align_raw, RawTreatmentPolicy::AS_ORIGINAL);
  EXPECT_EQ(user.file_match_policy, FileMatchPolicy::NAME_ID7);
  EXPECT_EQ(user.live_photo_mov_filename_policy, LivePhotoMovFilenamePolicy::ORIGINAL);
  EXPECT_EQ(user.library, "SharedSync-X");
}

TEST_F(CliTest, GlobalOptionsApplyWhereverTheyStand) {
  // Global options are taken out of whichever account group they stand in and fill the one
  // GlobalConfig. They do not end the group, so both accounts keep their own settings.
  auto result = run({"-u", "a", "-d", "x", "--log-level", "info", "-u", "b", "-d", "y",
                     "--log-level=error", "--only-print-filenames"});
  ASSERT_EQ(result.status, 0) << result.out;
  EXPECT_EQ(result.global.log_level, LogLevel::ERROR);  // the last one wins
  EXPECT_TRUE(result.global.only_print_filenames);
  EXPECT_EQ(result.users.size(), 2u);
}

TEST_F(CliTest, ValueFormsAttachedAndSeparate) {
  // A separate value may start with a dash if it is a number, as -3 does; other such values have
  // to be attached, as in -p=-secret. An attached value starts after the first equals sign, so
  // --album=B=C gives "B=C". For a short option it may follow directly, as in -dX. The value -0 is
  // zero and passes the check against negative numbers, while --until-found has no such check.
  auto result = run({"-u", "a", "-dX", "--recent=-0", "--until-found", "-3", "-aAlbum",
                     "--album=B=C", "-p=-secret", "--smtp-port", "25", "--username=B"});
  ASSERT_EQ(result.status, 0) << result.out;
  const UserConfig& user = result.users.at(0);
  EXPECT_EQ(user.directory, "X");
  EXPECT_EQ(user.recent, 0);
  EXPECT_EQ(user.until_found, -3);
  EXPECT_EQ(user.albums, (std::vector<std::string>{"Album", "B=C"}));
  EXPECT_EQ(user.password, "-secret");
  EXPECT_EQ(user.smtp_port, 25);
  EXPECT_EQ(user.username, "b");  // inside a group it is an option, not a new group
  EXPECT_EQ(result.users.size(), 1u);
}

// A line without any account used to do nothing and end with 0, as if all went well.
TEST_F(CliTest, OptionsWithoutAnAccountAreRefused) {
  // These lines parse without error and break no combination rule, so the missing account is the
  // one thing left to refuse.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-d", "/photos", "--recent", "3"}, {"-d", "photos"}, {"--log-level", "info"},
        {"--mfa-provider", "webui"}, {"--watch-with-interval", "60", "-d", "x"}}) {
    auto result = run(args);
    EXPECT_EQ(result.status, 2) << args.front();
    EXPECT_FALSE(result.ran);
    EXPECT_EQ(result.out, std::string(NO_ACCOUNT_MESSAGE) + "\n");
  }
}

// Errors found while parsing go to standard output with the prefix "zelnor: error: ", and parsing
// stops at one message. They come before help is shown: --help with an unknown option in an
// account group is still refused.
TEST_F(CliTest, ParseErrorsPrintOneLineAndGiveStatusTwo) {
  // Only a separate -u or --username word opens a group, so --username=a at the start is
  // unrecognized. -p is no default option, so before the first account both it and its value are
  // left over. A number too large for 64 bits is reported as no int at all, while one that parses
  // but lies outside the limits, such as 33 parallel downloads, gets a message about the range.
  // The interval of 99999999 days is more than 270,000 years, hence the year 1 message.
  struct Case { std::vector<std::string> args; const char* message; } cases[] = {
      {{"--username=a"}, "unrecognized arguments: --username=a"},
      {{"stray", "-u", "a", "-d", "x"}, "unrecognized arguments: stray"},
      {{"-p", "x", "-u", "a", "-d", "x"}, "unrecognized arguments: -p x"},
      {{"--help", "--version"}, "argument --version: not allowed with argument --help/-h"},
      {{"--help", "-u", "a", "--bogus"}, "unrecognized arguments: --bogus"},
      {{"--domain", "CN"}, "argument --domain: invalid choice: 'CN' (choose from 'com', 'cn')"},
      {{"--log-level", "loud"},
       "argument --log-level: invalid choice: 'loud' (choose from 'debug', 'info', 'error')"},
      {{"--log-level"}, "argument --log-level: expected one argument"},
      {{"-u", "a", "-d"}, "argument -d/--directory: expected one argument"},
      {{"-u", "a", "--recent", "--dry-run"}, "argument --recent: expected one argument"},
      {{"-u", "a", "--recent", "ten"}, "argument --recent: invalid int value: 'ten'"},
      {{"-u", "a", "--recent", "1_0"}, "argument --recent: invalid int value: '1_0'"},
      {{"-u", "a", "--recent", " 1"}, "argument --recent: invalid int value: ' 1'"},
      {{"-u", "a", "--recent", "-1"}, "argument --recent: must not be negative: '-1'"},
      {{"-u", "a", "--keep-icloud-recent-days", "-1"},
       "argument --keep-icloud-recent-days: must not be negative: '-1'"},
      {{"-u", "a", "--parallel-downloads", "0"},
       "argument --parallel-downloads: must be from 1 to 32: '0'"},
      {{"-u", "a", "--parallel-downloads", "33"},
       "argument --parallel-downloads: must be from 1 to 32: '33'"},
      {{"--parallel-downloads", "-2", "-u", "a"},
       "argument --parallel-downloads: must be from 1 to 32: '-2'"},
      {{"-u", "a", "--parallel-downloads", "2.5"},
       "argument --parallel-downloads: invalid int value: '2.5'"},
      {{"-u", "a", "--parallel-downloads", "four"},
       "argument --parallel-downloads: invalid int value: 'four'"},
      {{"--watch-with-interval", "99999999999999999999"},
       "argument --watch-with-interval: invalid int value: '99999999999999999999'"},
      {{"--auth-only=yes"}, "argument --auth-only: ignored explicit argument 'yes'"},
      {{"-lq"}, "argument -l/--list-albums: ignored explicit argument 'q'"},
      {{"--folder-structure", "{:%Y}/{:%m}"},
       "argument --folder-structure: Format {:%Y}/{:%m} specified in --folder-structure is "
       "incorrect"},
      {{"--skip-created-before", "yesterday"},
       "argument --skip-created-before: Not an ISO timestamp or time interval in days"},
      {{"--skip-created-after", "99999999d"},
       "argument --skip-created-after: An interval of 99999999 days reaches back before the year 1"},
      {{"--size", "huge"},
       "argument --size: invalid choice: 'huge' (choose from 'original', 'medium', 'thumb', "
       "'adjusted', 'alternative')"},
  };
  for (const auto& c : cases) {
    auto result = run(c.args);
    EXPECT_EQ(result.status, 2) << c.message;
    // Comparing the whole output also proves that no usage text or second error comes with the
    // message.
    EXPECT_EQ(result.out, std::string("zelnor: error: ") + c.message + "\n");
    EXPECT_FALSE(result.ran);
  }
}

// These rules look at finished configurations, after inheritance: --auto-delete among the defaults
// clashes with --delete-after-download in the account. Their messages carry no "zelnor: error: "
// prefix.
TEST_F(CliTest, CombinationRulesInOrder) {
  // Rows that break several rules fix the order. In the fourth, account a breaks the deletion rule
  // and b has nothing to do; the message is about b, because the rule on required actions comes
  // first. An empty directory counts as none, and a keep value of 0 counts as given. The last row
  // has no account, yet gets the watch message, so that rule comes before the check for accounts.
  struct Case { std::vector<std::string> args; const char* message; } cases[] = {
      {{"-u", "a", "-d", "x", "--skip-videos", "--skip-photos", "--auto-delete",
        "--delete-after-download"},
       "Only one of --skip-videos and --skip-photos can be used at a time for each configuration"},
      {{"-u", "a"},
       "--auth-only, --directory, --list-libraries, or --list-albums are required for each "
       "configuration"},
      {{"-u", "a", "-d", ""},
       "--auth-only, --directory, --list-libraries, or --list-albums are required for each "
       "configuration"},
      // Each rule is checked over all accounts before the next one.
      {{"-u", "a", "-d", "x", "--auto-delete", "--delete-after-download", "-u", "b"},
       "--auth-only, --directory, --list-libraries, or --list-albums are required for each "
       "configuration"},
      {{"--auto-delete", "-u", "a", "-d", "x", "--delete-after-download"},
       "--auto-delete and --delete-after-download are mutually exclusive per configuration"},
      {{"-u", "a", "-d", "x", "--keep-icloud-recent-days", "0", "--delete-after-download"},
       "--keep-icloud-recent-days and --delete-after-download should not be used together in one "
       "configuration"},
      {{"--only-print-filenames", "-u", "a", "-d", "x", "--album-folders"},
       "--album-folders cannot be used with --only-print-filenames"},
      {{"-u", "a", "--auth-only", "--album-folders"},
       "--album-folders needs --directory: the album folders link to the files downloaded there"},
      {{"-u", "a", "-d", "x/photos", "--album-folders", "--album-folders-directory", ".."},
       "--album-folders-directory must be a folder of its own, not the download directory or one holding it"},
      {{"-u", "a", "-d", "x", "--album-folders", "--album-folders-directory", "/"},
       "--album-folders-directory must be a folder of its own, not the download directory or one holding it"},
      {{"--watch-with-interval", "60", "-u", "a", "-d", "x", "-u", "b", "--list-libraries"},
       "--watch-with-interval is not compatible with --list-albums, --list-libraries, "
       "--only-print-filenames, and --auth-only"},
      {{"--watch-with-interval", "-5", "--only-print-filenames"},
       "--watch-with-interval is not compatible with --list-albums, --list-libraries, "
       "--only-print-filenames, and --auth-only"},
  };
  for (const auto& c : cases) {
    auto result = run(c.args);
    EXPECT_EQ(result.status, 2) << c.message;
    EXPECT_EQ(result.out, std::string(c.message) + "\n");
    EXPECT_FALSE(result.ran);
  }
}

TEST_F(CliTest, CombinationsThatPass) {
  // Near neighbours of the refused lines. A watch interval of 0 counts as no watching, so
  // --auth-only is allowed with it, while -5 was refused above. Keeping 0 days is fine without
  // --delete-after-download. The album folder may lie beside the download directory, just not be
  // it or hold it.
  const std::vector<std::vector<std::string>> cases{
      {"--watch-with-interval", "0", "-u", "a", "--auth-only"},
      {"-u", "a", "-d", "x", "--keep-icloud-recent-days", "0"},
      {"--watch-with-interval", "60", "-u", "a", "-d", "x"},
      {"-u", "a", "-l"},
      {"-u", "a", "--list-libraries", "--keep-icloud-recent-days", "0"},
      {"--only-print-filenames", "-u", "a", "-d", "x"},
      {"-u", "a", "-d", "x", "--album-folders", "--album-folders-directory", "../x-albums"},
  };
  for (const auto& args : cases) {
    auto result = run(args);
    EXPECT_EQ(result.status, 0) << result.out;
    EXPECT_TRUE(result.ran);
  }
}

TEST_F(CliTest, DeprecatedOptionsWarnOncePerSection) {
  // Three warnings come out: one for --threads-num although it is given twice, one for
  // --delete-after-download among the defaults, and one for the two uses in account a. Account b
  // inherits the option without writing it and causes no warning.
  auto result = run({"--threads-num", "2", "--threads-num", "3", "--delete-after-download",
                     "-u", "a", "-d", "x", "--delete-after-download", "--delete-after-download",
                     "-u", "b", "-d", "y"});
  ASSERT_EQ(result.status, 0) << result.out;
  // Warnings go to the error stream, so they do not mix with normal output.
  EXPECT_EQ(result.err,
            "zelnor: warning: option --threads-num is deprecated\n"
            "zelnor: warning: option --delete-after-download is deprecated\n"
            "zelnor: warning: option --delete-after-download is deprecated\n");
  // The last value wins, as with other options that hold one value.
  EXPECT_EQ(result.global.threads_num, 3);
  EXPECT_TRUE(result.users[1].delete_after_download);  // still takes effect, inherited
}

TEST_F(CliTest, CreationLimits) {
  // The letter after a number of days may be upper case. Such an interval stays a number of days
  // in the configuration, whereas a timestamp becomes a DateTime.
  auto result = run({"-u", "a", "-d", "x", "--skip-created-before", "20D", "--skip-created-after",
                     "2025-01-02", "-u", "b", "-d", "y", "--skip-created-after",
                     "2025-01-02T10:00:00+02:00"});
  ASSERT_EQ(result.status, 0) << result.out;
  // std::get throws if the limit holds the other kind of value, so this checks the kind as well as
  // the number.
  EXPECT_EQ(std::get<std::chrono::days>(*result.users[0].skip_created_before),
            std::chrono::days{20});
  const auto& midnight = std::get<DateTime>(*result.users[0].skip_created_after);
  // A date alone means midnight in the local zone, which the fixture makes +01:00 in January. The
  // second account's time brings its own offset, +02:00, and keeps it.
  EXPECT_EQ(datetime_text(midnight), "2025-01-02 00:00:00+01:00");
  const auto& ten = std::get<DateTime>(*result.users[1].skip_created_after);
  EXPECT_EQ(datetime_text(ten), "2025-01-02 10:00:00+02:00");
}

TEST(VersionLineTest, FormatsTheCommitTimeInTheLocalZone) {
  // This test does not use the fixture, so it sets the zone itself to get a fixed text.
  setenv("TZ", "UTC0", 1);
  tzset();
  // Day 1 is written without padding, as "Jan 1".
  EXPECT_EQ(version_info_formatted(VersionInfo{"1.2.3", "abc1234", 0}),
            "version:1.2.3, commit sha:abc1234, commit timestamp:Thu Jan 1 00:00:00 1970 UTC");
  // 1736000000 seconds are 20092 whole days and 51200 seconds. The days lead to January 4, 2025,
  // and the rest is 14 hours, 13 minutes and 20 seconds.
  EXPECT_EQ(version_info_formatted(VersionInfo{"1.2.3", "abc1234", 1736000000}),
            "version:1.2.3, commit sha:abc1234, commit timestamp:Sat Jan 4 14:13:20 2025 UTC");
  unsetenv("TZ");
  tzset();
  auto result = run({"--version"});
  EXPECT_EQ(result.status, 0);
  // The comparison stops before the time itself, which depends on the build and on the local zone.
  EXPECT_TRUE(result.out.starts_with(std::string("version:") + kVersionInfo.version +
                                     ", commit sha:" + kVersionInfo.commit_sha + ", commit timestamp:"));
}

TEST(SplitTest, SplitWithAlternatives) {
  using Groups = std::vector<std::vector<int>>;
  // A value from the first list opens a new group and stays in it as the first element. What
  // stands before the first such value forms the opening group: 1 alone here, then 2 3, 2 5 and 4
  // 6.
  EXPECT_EQ(split_with_alternatives<int>({2, 4}, {1, 2, 3, 2, 5, 4, 6}),
            (Groups{{1}, {2, 3}, {2, 5}, {4, 6}}));
  EXPECT_EQ(split_with_alternatives<int>({2}, {1, 3}), (Groups{{1, 3}}));
  // The opening group exists even when it is empty, so the result has at least one group: no input
  // gives one empty group, and a lone 2 gives an empty group followed by {2}.
  EXPECT_EQ(split_with_alternatives<int>({2}, {}), (Groups{{}}));
  EXPECT_EQ(split_with_alternatives<int>({2}, {2}), (Groups{{}, {2}}));
  // The first occurrence decides the place, so the later 3 and 1 are dropped and 2 comes last.
  EXPECT_EQ(unique_sequence<int>({3, 1, 3, 2, 1}), (std::vector<int>{3, 1, 2}));
  // A carriage return with a line feed is one break, and the break at the end adds no empty line.
  EXPECT_EQ(splitlines("a\nb\r\nc\n"), (std::vector<std::string>{"a", "b", "c"}));
}

// Odd argument lists never crash the parser: every refusal is one line and status 2.
TEST(CliFuzzTest, OddInputsGiveOneLineOrRun) {
  // Mixes real options and values with pieces that are nearly right: bare dashes and equals signs,
  // unbalanced braces, bytes that are not valid UTF-8, a letter outside ASCII, and the lowest
  // 64-bit integer next to a number one above the highest.
  const std::vector<std::string> vocabulary{
      "-u", "--username", "-p", "-d", "-a", "-l", "-h", "--help", "--version", "--size", "thumb",
      "--recent", "-1", "5", "", "-", "--", "---", "-=", "--=", "--size=", "=", "{", "}", "{}",
      "--folder-structure", "{0:%B}", "{:{}}", "{{}}", "--skip-created-before", "2025-W01-1",
      "20d", "9999-12-31T23:59:59.9999999-23:59", "--log-level", "DEBUG", "\xff\xfe", "İ",
      "--watch-with-interval", "-9223372036854775808", "9223372036854775808", "-lhd", "-dl",
      "--auth-only", "--list-libraries", "--domain", "--password-provider", "webui", "-ux"};
  // The seed is fixed and the generator's output is set by the standard, so a failing round comes
  // back on the next run. Adding or removing a word above changes the argument lists drawn.
  std::mt19937 random(12345);
  for (int round = 0; round < 600; ++round) {
    std::vector<std::string> args;
    // From 0 to 6 words, so the empty line that prints the help is drawn too.
    std::size_t length = random() % 7;
    for (std::size_t i = 0; i < length; ++i) args.push_back(vocabulary[random() % vocabulary.size()]);
    auto result = run(args);
    std::string shown;
    // Brackets keep empty words visible in a failure message: -u and an empty word show as [-u][].
    for (const auto& a : args) shown += "[" + a + "]";
    if (result.status == 2) {
      // The message ends with a line break, so a count of one means none inside it, even where the
      // message repeats a strange argument.
      EXPECT_EQ(std::count(result.out.begin(), result.out.end(), '\n'), 1) << shown;
    } else {
      // Help, version and accepted lines all end with 0, as the callback returns 0; another status
      // would mean an outcome the parser should not have.
      EXPECT_EQ(result.status, 0) << shown;
    }
  }
}

}  // namespace
}  // namespace zelnor
