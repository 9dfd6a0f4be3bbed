/*
 * Checks when saving a session touches the disk and when it leaves the files alone. Each test
 * points a SessionFiles at a fresh temporary folder and judges the result by inode, file text, log
 * message or error. The session file and the cookie file are tracked apart, so one can be
 * rewritten while the other stays. What was read at the start counts as what is on disk, so the
 * first save after a read compares with it.
 */
#include "client/session_files.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <ctime>

#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/test_files.h"

namespace zelnor {
namespace {

using Json = nlohmann::ordered_json;
using testing::LogCapture;
using testing::TempDir;

// A rewrite goes through a new file renamed into place, so the inode tells
// whether a save touched the file.
ino_t inode(const std::filesystem::path& path) {
  struct stat info {};
  // A missing file gives 0, which no real file has as its inode here, so a file's first creation
  // also counts as a change.
  if (::stat(path.c_str(), &info) != 0) return 0;
  return info.st_ino;
}

// The path is left at its default, which the clearing step below relies on being "/". A cookie
// marked discard ends with the session by the cookie rules, yet the saves here must write it.
Cookie cookie(std::string name, std::string value) {
  Cookie c;
  c.name = std::move(name);
  c.value = std::move(value);
  c.domain = "example.com";
  c.discard = true;
  return c;
}

TEST(SessionFiles, WritesEachFileOnlyWhenItsTextChanged) {
  TempDir dir;
  SessionFiles files(dir.path() / "u.session", dir.path() / "u");
  Json data = Json::object();
  CookieJar jar;
  LogCapture log;
  // The save messages counted below are logged at DEBUG.
  Logger::get("trelvane.session").set_level(LogSeverity::DEBUG);

  struct Step {
    const char* what;
    std::function<void()> change;
    bool session_written;
    bool cookies_written;
  };
  // The steps share data and jar and run in order, each starting from what the one before left on
  // disk. Storing "a" over "a" must write nothing; going from "a" to "b" must rewrite the session
  // file alone.
  const Step steps[] = {
      {"first save writes both", [&] { data["scnt"] = "a"; }, true, true},
      {"nothing changed", [] {}, false, false},
      {"same value stored again", [&] { data["scnt"] = "a"; }, false, false},
      {"session data changed", [&] { data["scnt"] = "b"; }, true, false},
      {"a cookie set", [&] { jar.set_cookie(cookie("k", "1")); }, false, true},
      {"the same cookie set again", [&] { jar.set_cookie(cookie("k", "1")); }, false, false},
      {"both changed", [&] {
         data["session_id"] = "s";
         jar.set_cookie(cookie("k", "2"));
       }, true, true},
      {"a cookie cleared", [&] { jar.clear("example.com", "/", "k"); }, false, true},
      {"nothing changed after the clearing", [] {}, false, false},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    // Compared across a single save: the old file still exists while its replacement is made, so
    // the two inodes must differ. Over several saves a freed number could come back.
    const ino_t session_before = inode(files.session_path());
    const ino_t cookies_before = inode(files.cookie_path());
    // Without this, the save messages of earlier steps would be counted in this one.
    log.clear();
    step.change();
    files.save(data, jar);
    EXPECT_EQ(inode(files.session_path()) != session_before, step.session_written);
    EXPECT_EQ(inode(files.cookie_path()) != cookies_before, step.cookies_written);
    const auto debug = log.messages(LogSeverity::DEBUG);
    EXPECT_EQ(std::count(debug.begin(), debug.end(), "Saved session data to file"), step.session_written ? 1 : 0);
    EXPECT_EQ(std::count(debug.begin(), debug.end(), "Cookies saved to " + files.cookie_path().string()),
              step.cookies_written ? 1 : 0);
  }
  Logger::get("trelvane.session").set_level(std::nullopt);
  // ordered_json keeps keys in the order they were first stored, so setting scnt again did not
  // move it behind session_id.
  EXPECT_EQ(testing::read_all(files.session_path()), R"({"scnt": "b", "session_id": "s"})");
}

TEST(SessionFiles, FilesReadAtTheStartAreNotRewrittenUnchanged) {
  TempDir dir;
  const auto session_path = dir.path() / "u.session";
  const auto cookie_path = dir.path() / "u";
  // Both texts are spelled exactly as a save spells them, down to the space after the colon;
  // another spelling of the same data would be rewritten.
  testing::write_all(session_path, R"({"client_id": "auth-1"})");
  testing::write_all(cookie_path, "#LWP-Cookies-2.0\nSet-Cookie3: k=1; path=\"/\"; domain=\"example.com\"; discard; version=0\n");
  const ino_t session_inode = inode(session_path);
  const ino_t cookie_inode = inode(cookie_path);

  SessionFiles files(session_path, cookie_path);
  const auto data = files.read_session_data();
  ASSERT_TRUE(data);
  CookieJar jar;
  ASSERT_TRUE(files.read_cookies(jar));
  files.save(*data, jar);
  EXPECT_EQ(inode(session_path), session_inode);
  EXPECT_EQ(inode(cookie_path), cookie_inode);
}

TEST(SessionFiles, FilesInAnotherFormReadAtTheStartAreRewrittenOnce) {
  TempDir dir;
  const auto session_path = dir.path() / "u.session";
  // The same data a save would write, but spread over lines: the parsed values agree while the
  // texts differ.
  testing::write_all(session_path, "{\n  \"client_id\": \"auth-1\"\n}\n");
  SessionFiles files(session_path, dir.path() / "u");
  const auto data = files.read_session_data();
  ASSERT_TRUE(data);
  CookieJar jar;
  // There is no cookie file yet, so the read reports false; the save below still creates one from
  // the empty jar.
  EXPECT_FALSE(files.read_cookies(jar));
  files.save(*data, jar);
  EXPECT_EQ(testing::read_all(session_path), R"({"client_id": "auth-1"})");
  EXPECT_TRUE(std::filesystem::exists(files.cookie_path()));
}

TEST(SessionFiles, MissingOrMalformedSessionFileReadsAsNothing) {
  TempDir dir;
  SessionFiles files(dir.path() / "u.session", dir.path() / "u");
  EXPECT_FALSE(files.read_session_data());
  // The last two are valid JSON but not objects, and session data must be an object.
  for (const char* text : {"", "not json", "[1, 2]", "\"text\""}) {
    SCOPED_TRACE(text);
    testing::write_all(files.session_path(), text);
    EXPECT_FALSE(files.read_session_data());
  }
}

// A file that cannot be written is named with the reason, stays as it was,
// and the next save writes it: the text kept is what is on disk, not what
// was meant to be.
TEST(SessionFiles, AFileThatCouldNotBeSavedIsNamedKeptAndTriedAgain) {
  TempDir dir;
  SessionFiles files(dir.path() / "u.session", dir.path() / "u");
  CookieJar jar;
  Json data = {{"scnt", "a"}};
  files.save(data, jar);
  // Nothing can be renamed over a folder that holds something.
  std::filesystem::rename(files.cookie_path(), dir.path() / "kept");
  std::filesystem::create_directories(files.cookie_path() / "inside");
  jar.set_cookie(cookie("k", "1"));
  // With both files due for writing, the failure of the cookie file also shows whether the session
  // file is still saved.
  data["scnt"] = "b";
  try {
    files.save(data, jar);
    FAIL() << "saved over a folder";
  } catch (const SessionFilesError& error) {
    EXPECT_EQ(std::string(error.what()), "Cannot save the cookie file " + files.cookie_path().string() +
                                             ": Is a directory");
    EXPECT_FALSE(error.disk_full());
  }
  EXPECT_EQ(testing::read_all(files.session_path()), R"({"scnt": "b"})");
  std::filesystem::remove_all(files.cookie_path());
  // Neither data nor jar changed since the failed save, so the cookie file is written here only if
  // its failed text was not remembered as saved.
  files.save(data, jar);
  EXPECT_NE(testing::read_all(files.cookie_path()).find("Set-Cookie3: k=1"), std::string::npos);
}

// A run killed while it replaced a file left its temporary file behind; the
// next run's first save takes it away.
TEST(SessionFiles, TheFirstSaveOfARunRemovesWhatAKilledRunLeft) {
  TempDir dir;
  const auto leftover = dir.path() / "u.session.Ab3dE6gH.tmp";
  testing::write_all(leftover, "{\"half");
  // Leaves the access time alone and sets the modification time a minute back, so the file looks
  // like an earlier run's and not like one being written now.
  const timespec times[2] = {{0, UTIME_OMIT}, {::time(nullptr) - 60, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, leftover.c_str(), times, 0), 0);
  SessionFiles files(dir.path() / "u.session", dir.path() / "u");
  files.save(Json{{"scnt", "a"}}, CookieJar());
  EXPECT_FALSE(std::filesystem::exists(leftover));
}

}  // namespace
}  // namespace zelnor
