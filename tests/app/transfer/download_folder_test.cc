/*
 * Checks what download_folder_problem says about a download root, using real folders in a
 * temporary directory. A root that exists or could still be created gives no message; a blocked
 * one gives one line with the path and the system's error text. The first test blocks paths with a
 * regular file, the second with missing write permission.
 */
#include "app/transfer/download_folder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace zelnor {
namespace {

namespace fs = std::filesystem;

// What fails every file fails once, with the system's reason; what a first
// download could make is no problem, and nothing is made here.
TEST(DownloadFolderTest, SaysWhyNoFileCouldGoThere) {
  testing::TempDir work;
  const fs::path file = work.path() / "a-file";
  std::ofstream(file) << "not a folder";
  fs::create_directories(work.path() / "there");
  const struct {
    fs::path root;
    std::optional<std::string> problem;
  } cases[] = {
      {work.path() / "there", std::nullopt},
      {work.path() / "missing", std::nullopt},
      {work.path() / "missing/deeper", std::nullopt},
      {file, "Could not create folder " + file.string() + ": Not a directory"},
      {file / "photos", "Could not create folder " + (file / "photos").string() + ": Not a directory"},
      {file / "photos/deeper", "Could not create folder " + (file / "photos/deeper").string() + ": Not a directory"},
  };
  for (const auto& c : cases) EXPECT_EQ(download_folder_problem(c.root.string()), c.problem) << c.root;
  // Two cases above probe below "missing", so a check that created folders while asking would
  // leave it behind.
  EXPECT_FALSE(fs::exists(work.path() / "missing"));
}

TEST(DownloadFolderTest, AFolderThatCannotBeWritten) {
  testing::TempDir work;
  const fs::path locked = work.path() / "locked";
  fs::create_directories(locked);
  ::chmod(locked.c_str(), 0555);
  // Root passes permission checks whatever the mode bits say, and then no refusal can be provoked.
  // The mode is put back first because the skip leaves the test at once.
  if (::access(locked.c_str(), W_OK) == 0) {
    ::chmod(locked.c_str(), 0755);
    GTEST_SKIP() << "permissions do not bind this user (root)";
  }
  // The wording depends on what exists: a root that is there cannot be written in, a root still to
  // be made inside it cannot be created.
  EXPECT_EQ(download_folder_problem(locked.string()),
            "Could not write in the download folder " + locked.string() + ": Permission denied");
  EXPECT_EQ(download_folder_problem((locked / "photos").string()),
            "Could not create folder " + (locked / "photos").string() + ": Permission denied");
  ::chmod(locked.c_str(), 0755);
}

}  // namespace
}  // namespace zelnor
