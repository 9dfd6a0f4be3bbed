/*
 * Exercises helpers that replace, append to, flush and read files, against real files on disk. The
 * cases, apart from the one on plain paths, work in a temporary folder of their own: they prepare
 * files there, call a helper, then check the bytes, the permission bits and the names left in the
 * folder. The names matter as much as the bytes, because a replacement goes through a temporary
 * file beside the target, which has to be gone afterwards whether the write succeeded or failed.
 */
#include "client/durable_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "support/test_files.h"

namespace zelnor {
namespace {

namespace fs = std::filesystem;
using testing::read_all;
using testing::TempDir;
using testing::write_all;

// The mask drops the file type that stat puts in the same field, so a regular file's mode can be
// compared with a plain 0600.
mode_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Directory order is unspecified, so the names are sorted before a test compares them with a fixed
// list.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(DurableFile, WritesNewAndReplacesOldWithNothingLeftBeside) {
  TempDir dir;
  const fs::path file = dir.path() / "a.xmp";
  // The length is passed because the constructor would otherwise stop at the NUL: three letters,
  // NUL, three letters and a newline make 8 bytes.
  const std::string binary("one\0two\n", 8);
  replace_file_atomically(file, binary);
  EXPECT_EQ(read_file_bytes(file), binary);
  replace_file_atomically(file, "shorter");
  EXPECT_EQ(read_file_bytes(file), "shorter");
  replace_file_atomically(file, "");
  EXPECT_EQ(read_file_bytes(file), "");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"a.xmp"});
}

TEST(DurableFile, DiscardsTheLeftoverOfAnInterruptedWrite) {
  TempDir dir;
  const fs::path file = dir.path() / "cookies";
  // A fixed temporary name, without a random tag, is also cleared by the next write to the same
  // file.
  write_all(dir.path() / "cookies.tmp", "half of an old wri");
  replace_file_atomically(file, "whole");
  EXPECT_EQ(read_all(file), "whole");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"cookies"});
}

// Two writers of one file, in one process or two, each put a whole file in
// place: neither renames the other's half-written bytes, neither fails.
TEST(DurableFile, TwoWritersOfOneFileNeverShareATemporaryName) {
  TempDir dir;
  const fs::path file = dir.path() / "user.session";
  // The texts differ in letter and length, so a file mixed from both writers, or cut short, equals
  // neither of them.
  const std::string texts[2] = {std::string(20000, 'a'), std::string(30000, 'b')};
  std::atomic<int> failures{0};
  std::vector<std::thread> writers;
  for (const std::string& text : texts) {
    writers.emplace_back([&, text] {
      for (int i = 0; i < 200; ++i) {
        try {
          replace_file_atomically(file, text, fs::perms::owner_read | fs::perms::owner_write);
        } catch (const fs::filesystem_error&) {
          // An exception leaving a thread's function would end the whole process, so failures are
          // counted here and judged after the join.
          ++failures;
        }
      }
    });
  }
  for (auto& writer : writers) writer.join();
  EXPECT_EQ(failures.load(), 0);
  const std::string kept = read_all(file);
  EXPECT_TRUE(kept == texts[0] || kept == texts[1]) << kept.size() << " bytes";
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"user.session"});
}

// What a killed writer left goes; what a live writer is writing, or anything
// else that merely looks alike, stays.
TEST(DurableFile, DiscardsLeftoversOnlyOfWritersThatAreGone) {
  TempDir dir;
  const fs::path file = dir.path() / "u.session";
  const auto aged = [](const fs::path& path) {
    // UTIME_OMIT leaves the access time alone; the modification time moves back 60 seconds, past
    // the grace given to a file just made.
    const timespec times[2] = {{0, UTIME_OMIT}, {::time(nullptr) - 60, 0}};
    EXPECT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
  };
  static const struct {
    const char* name;
    bool aged;
    bool locked;
    bool stays;
  } cases[] = {
      {"u.session.Ab3dE6gH.tmp", true, false, false},   // its writer died a minute ago
      {"u.session.Zz9yX8wV.tmp", true, true, true},     // its writer still holds it
      {"u.session.Qq1wE2rT.tmp", false, false, true},   // just made: its writer may not hold it yet
      {"u.session.notes.tmp", true, false, true},       // no tag of ours
      {"u.sessionAb3dE6gH.tmp", true, false, true},     // another name
      {"other.Ab3dE6gH.tmp", true, false, true},        // another file's
  };
  std::vector<int> held;
  for (const auto& c : cases) {
    write_all(dir.path() / c.name, "half");
    if (c.aged) aged(dir.path() / c.name);
    if (c.locked) {
      // A flock belongs to this open file, so the descriptor must stay open until the leftovers
      // were discarded; closing it earlier would drop the lock and make the file look abandoned.
      const int fd = ::open((dir.path() / c.name).c_str(), O_RDONLY | O_CLOEXEC);
      ASSERT_EQ(::flock(fd, LOCK_EX), 0);
      held.push_back(fd);
    }
  }
  discard_replacement_leftovers(file);
  for (const auto& c : cases) EXPECT_EQ(fs::exists(dir.path() / c.name), c.stays) << c.name;
  for (int fd : held) ::close(fd);
}

TEST(DurableFile, GivesExactPermissionsWhenAskedAndUmaskDefaultsOtherwise) {
  TempDir dir;
  // The umask belongs to the whole process, hence the old one is kept and put back at the end.
  // With 022, a default of 0666 becomes the 0644 expected below.
  const mode_t old_umask = ::umask(022);
  static const struct {
    fs::perms asked;
    mode_t expected;
  } cases[] = {
      {fs::perms::owner_read | fs::perms::owner_write, 0600},
      // Wider than the umask allows: an explicit request wins (a stamped photo keeps its mode).
      {fs::perms::owner_all | fs::perms::group_write | fs::perms::others_write, 0722},
      {fs::perms::unknown, 0644},
  };
  for (const auto& [asked, expected] : cases) {
    const fs::path file = dir.path() / "f";
    // Replacing must not carry over the old file's mode either.
    write_all(file, "old");
    // The old file gets 0777, a mode no case expects, so a mode carried over from it would show.
    fs::permissions(file, fs::perms::all);
    replace_file_atomically(file, "new", asked);
    EXPECT_EQ(mode_of(file), expected) << static_cast<int>(asked);
  }
  ::umask(old_umask);
}

TEST(DurableFile, FailureLeavesTheOldFileAndNoTemporary) {
  TempDir dir;
  // Renaming a file over a non-empty folder fails after the bytes are written.
  const fs::path blocked = dir.path() / "blocked";
  fs::create_directory(blocked);
  // The file inside makes the folder non-empty, which is what makes the rename fail.
  write_all(blocked / "inside", "kept");
  EXPECT_THROW(replace_file_atomically(blocked, "new"), fs::filesystem_error);
  EXPECT_EQ(read_all(blocked / "inside"), "kept");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"blocked"});

  // A missing parent folder is an error and is not created on the way.
  EXPECT_THROW(replace_file_atomically(dir.path() / "missing" / "f", "x"), fs::filesystem_error);
  EXPECT_FALSE(fs::exists(dir.path() / "missing"));
}

TEST(DurableFile, FlushHelpersNameWhatTheyCouldNotOpen) {
  TempDir dir;
  write_all(dir.path() / "f", "x");
  EXPECT_NO_THROW(fsync_file(dir.path() / "f"));
  EXPECT_NO_THROW(fsync_folder(dir.path()));
  try {
    // The path and the code are both checked, since a caller's message depends on them.
    fsync_folder(dir.path() / "f");  // a file is not a folder
    FAIL() << "expected a filesystem error";
  } catch (const fs::filesystem_error& error) {
    EXPECT_EQ(error.path1(), dir.path() / "f");
    EXPECT_EQ(error.code(), std::errc::not_a_directory);
  }
  EXPECT_THROW(fsync_file(dir.path() / "absent"), fs::filesystem_error);
  EXPECT_THROW(read_file_bytes(dir.path() / "absent"), fs::filesystem_error);
}

TEST(DurableFile, AppendsCreatingTheFileWithItsModeAndNamesWhatItCouldNotOpen) {
  TempDir dir;
  const fs::path path = dir.path() / "ledger";
  append_durably(path, "one\n", fs::perms::owner_read | fs::perms::owner_write);
  append_durably(path, "two\n", fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(read_all(path), "one\ntwo\n");
  EXPECT_EQ(mode_of(path), 0600u);
  try {
    // The mode given here applies to a file being created; it does not help when the folder itself
    // is absent.
    append_durably(dir.path() / "absent" / "ledger", "x", fs::perms::owner_read | fs::perms::owner_write);
    FAIL() << "expected a filesystem error";
  } catch (const fs::filesystem_error& error) {
    EXPECT_EQ(error.path1(), dir.path() / "absent" / "ledger");
    EXPECT_EQ(error.code(), std::errc::no_such_file_or_directory);
  }
}

TEST(DurableFile, FolderOfFileIsDotForABareName) {
  static const struct {
    const char* path;
    const char* folder;
  } cases[] = {{"name", "."}, {"a/name", "a"}, {"/x/y/name", "/x/y"}, {"/name", "/"}};
  // A bare name must give "." and not an empty path, which could not be opened as a folder to
  // flush it.
  for (const auto& [path, folder] : cases) EXPECT_EQ(folder_of_file(path), fs::path(folder)) << path;
}

}  // namespace
}  // namespace zelnor
