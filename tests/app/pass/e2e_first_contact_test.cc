// What a new user meets first: command lines that cannot work end with one
// line that says why, and the status that says how it went.

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>

#include "app/pass/e2e_support.h"

namespace zelnor::testing {
namespace {

// The first line of the output that is not DEBUG or INFO: a warning, an error,
// or a line of the command line's own, without the time in front.
std::string first_telling_line(const std::string& output) {
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    if (line.find(" DEBUG    ") != std::string::npos || line.find(" INFO     ") != std::string::npos) continue;
    if (line.starts_with(" ") || line == "{" || line == "}") continue;  // a captured exchange
    if (const auto level = line.find(" ERROR    "); level != std::string::npos) return line.substr(level + 1);
    if (const auto level = line.find(" WARNING  "); level != std::string::npos) {
      // The test machine may have no secret service; that warning is not the answer.
      if (line.find("keyring") != std::string::npos) continue;
      return line.substr(level + 1);
    }
    return line;
  }
  return "";
}

// Makes a folder refuse new entries for everybody, root included where it
// can (an immutable folder); false when the folder still takes a file.
bool make_unwritable(const fs::path& folder) {
  fs::create_directories(folder);
  fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                              fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
  if (::geteuid() == 0) {
    const std::string command = "chattr +i '" + folder.string() + "' 2>/dev/null";
    (void)std::system(command.c_str());
  }
  const fs::path probe = folder / "probe";
  if (std::ofstream(probe).good()) {
    std::error_code ignored;
    fs::remove(probe, ignored);
    return false;
  }
  return true;
}

void make_writable(const fs::path& folder) {
  if (::geteuid() == 0) {
    const std::string command = "chattr -i '" + folder.string() + "' 2>/dev/null";
    (void)std::system(command.c_str());
  }
  fs::permissions(folder, fs::perms::owner_all);
}

TEST_F(EndToEndTest, FirstContactLinesAndStatuses) {
  start(json::array({text_asset("ONE", "IMG_0001.JPG", BASE_MS, {{"original", text_version("one")}}),
                     text_asset("TWO", "IMG_0002.JPG", BASE_MS - DAY_MS, {{"original", text_version("two")}})}));
  const fs::path plain_file = work_.path() / "a-file";
  std::ofstream(plain_file) << "not a folder";
  const fs::path locked = downloads_.path() / "locked";
  const bool locks = make_unwritable(locked);
  const std::string cookies = cookies_.path().string();
  const std::vector<std::string> account{"--password-provider", "parameter", "--no-progress-bar", "-u",
                                         "user@example.com",    "-p",        "password",          "--cookie-directory",
                                         cookies};
  const auto with = [&account](std::vector<std::string> more) {
    std::vector<std::string> args = account;
    args.insert(args.end(), more.begin(), more.end());
    return args;
  };
  const std::string climbing = "{:%Y/../../../escape}";
  const struct {
    const char* label;
    std::vector<std::string> args;
    int status;
    std::string first_line;  // the start of the first line that says what went wrong
    std::function<bool(const std::string&)> also = nullptr;
    bool skipped = false;
  } cases[] = {
      {"no account", {"-d", download_dir().string()}, 2, "No account given: add -u APPLE_ID with -d DIRECTORY"},
      {"a file as the download folder",
       with({"-d", plain_file.string()}),
       3,
       "ERROR    Could not create folder " + plain_file.string() + ": Not a directory",
       [](const std::string& out) {
         return count_lines_with(out, "Could not create folder") == 1 && count_lines_with(out, "have been downloaded") == 0;
       }},
      {"a download folder that cannot be written",
       with({"-d", locked.string()}),
       3,
       "ERROR    Could not write in the download folder " + locked.string() + ": ",
       [](const std::string& out) { return count_lines_with(out, "Could not") == 1; },
       !locks},
      {"a climbing folder template",
       with({"-d", download_dir().string(), "--folder-structure", climbing}),
       2,
       "zelnor: error: argument --folder-structure: Format " + climbing +
           " specified in --folder-structure is incorrect: its folder "},
      {"a wrong password",
       {"--password-provider", "parameter", "-u", "user@example.com", "-p", "wrong", "--cookie-directory", cookies, "-d",
        download_dir().string()},
       1,
       "ERROR    Sign-in failed: Invalid email/password combination. (Apple: Your Apple ID or password was "
       "incorrect.)",
       [](const std::string& out) { return out.find("Exception") == std::string::npos; }},
      {"no terminal and no password",
       {"--password-provider", "parameter", "--password-provider", "console", "-u", "user@example.com",
        "--cookie-directory", cookies, "-d", download_dir().string()},
       1,
       "ERROR    None of providers gave password for user@example.com: tried parameter (no -p given), console (no "
       "terminal). Give it with -p PASSWORD",
       [](const std::string& out) { return out.find("iCloud Password for") == std::string::npos; }},
  };
  for (const auto& c : cases) {
    if (c.skipped) {
      std::cout << "[ SKIPPED  ] " << c.label << ": permissions do not bind this user\n";
      continue;
    }
    for (const auto& entry : fs::directory_iterator(cookies_.path())) fs::remove_all(entry.path());
    const ZelnorResult result = run_zelnor(c.args, {{"ZELNOR_SERVICE_ORIGIN", standin_->origin()}}, work_.path());
    EXPECT_EQ(result.status, c.status) << c.label << "\n" << result.out << result.err;
    EXPECT_TRUE(first_telling_line(result.out).starts_with(c.first_line))
        << c.label << "\nexpected: " << c.first_line << "\nfirst line: " << first_telling_line(result.out) << "\n"
        << result.out;
    // Not an unexpected error: nothing on standard error.
    EXPECT_EQ(result.err, "") << c.label;
    if (c.also) {
      EXPECT_TRUE(c.also(result.out)) << c.label << "\n" << result.out;
    }
  }
  make_writable(locked);
  // Nothing was written where the climbing template points, nor anywhere but -d.
  EXPECT_FALSE(fs::exists(downloads_.path().parent_path() / "escape"));
  EXPECT_FALSE(fs::exists(download_dir()));
  EXPECT_TRUE(fs::is_empty(locked));
  EXPECT_EQ(read_bytes(plain_file), "not a folder");
}

}  // namespace
}  // namespace zelnor::testing
