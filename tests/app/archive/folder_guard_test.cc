/*
 * Checks when a pass must stop because its download folder looks unmounted or emptied. The fixture
 * writes 150 small files and a record with one row for each; a case then notes the folder, alters
 * the noted device or removes files, and asks unmounted_folder_reason. No answer means the pass
 * may go on, otherwise the answer is the line that stops it. Cases share one record, so each must
 * first restore the files and clear the noted folders.
 */
#include "app/archive/folder_guard.h"

#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/record/download_record.h"
#include "client/log.h"
#include "support/temp_dir.h"

namespace zelnor {
namespace {

namespace fs = std::filesystem;

// A record of `files` photos written into a download folder that holds them.
class FolderGuardTest : public ::testing::Test {
 protected:
  // Also called by the test below to put the files back, so it must bear repeating: folders may
  // exist already and files are written over. The numbers in braces are fixed, not read from the
  // files, and the "all there" case passes with them.
  void SetUp() override {
    fs::create_directories(root());
    std::vector<RecordedFile> rows;
    for (int i = 0; i < FILES; ++i) {
      const std::string relative = "2024/05/IMG_" + std::to_string(i) + ".JPG";
      fs::create_directories(root() / "2024/05");
      std::ofstream(root() / relative) << "photo";
      rows.push_back({"PrimarySync", "A" + std::to_string(i), "M", "original", "sum", relative, {5, 1, 2, 3}, 4, {}});
    }
    record_.put(rows);
  }
  [[nodiscard]] fs::path root() const { return dir_.path() / "photos"; }
  void remove_files(int count) {
    for (int i = 0; i < count; ++i) fs::remove(root() / ("2024/05/IMG_" + std::to_string(i) + ".JPG"));
  }

  void execute_sql(const char* sql) {
    ASSERT_EQ(sqlite3_exec(record_.database(), sql, nullptr, nullptr, nullptr), SQLITE_OK) << sql;
  }

  // More than the 100 files the check reports looking at, so "100 of 100" shows that it takes a
  // sample.
  static constexpr int FILES = 150;
  testing::TempDir dir_;
  // Declared after dir_, whose path it needs. The database lies beside the photos folder, so
  // removing that folder leaves the record whole.
  DownloadRecord record_{Logger::get("zelnor.guard-test"), dir_.path() / "user.downloads.db"};
};

TEST_F(FolderGuardTest, StopsOnlyWhereTheFolderLooksUnmountedOrEmptied) {
  struct Case {
    const char* name;
    bool noted;        // the record knows the folder from an earlier pass
    int removed;       // recorded files removed from the folder
    bool remove_root;  // the folder itself is gone
    bool other_device;
    const char* reason;  // a part of the line that stops the pass; nullptr: the pass goes on
  };
  // With 20 of 150 files gone, at most 20 of the 100 checked can be missing. With 120 gone, only
  // 30 remain, so at least 70 are missing; the exact number depends on the sample, and that case
  // leaves it out.
  const std::vector<Case> cases = {
      {"all there", true, 0, false, false, nullptr},
      {"a few files deleted by hand", true, 20, false, false, nullptr},
      {"emptied folder", true, FILES, false, false, "100 of 100 recorded files checked are missing"},
      {"most files gone", true, 120, false, false, "recorded files checked are missing"},
      {"missing folder", true, FILES, true, false, "100 of 100 recorded files checked are missing"},
      {"missing folder of a record from before folders were noted", false, FILES, true, false,
       "100 of 100 recorded files checked are missing"},
      {"another file system", true, 0, false, true, "on another file system than the one its files were written on"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();  // every file back
    // Otherwise a case with `noted` false would find the folder noted by the case before it.
    execute_sql("DELETE FROM download_folders");
    // Noted while the folder still stands, as an earlier pass would have done.
    if (c.noted) note_download_folder(record_, root().string());
    if (c.other_device) execute_sql("UPDATE download_folders SET device = device + 1");
    remove_files(c.removed);
    if (c.remove_root) fs::remove_all(root());
    const std::optional<std::string> reason = unmounted_folder_reason(record_, root().string());
    if (c.reason == nullptr) {
      EXPECT_FALSE(reason) << *reason;
    } else {
      ASSERT_TRUE(reason);
      EXPECT_NE(reason->find(c.reason), std::string::npos) << *reason;
      // Position 0: the line must begin with these words, not just hold them.
      EXPECT_EQ(reason->find("The download folder " + root().string() + " looks unmounted or emptied: "), 0u)
          << *reason;
      EXPECT_NE(reason->find("; nothing was downloaded or deleted"), std::string::npos) << *reason;
    }
  }
}

// The second folder is empty and the record has 150 rows, none of them written there. Judged by
// those rows, every first pass into a new folder would be stopped.
TEST_F(FolderGuardTest, ANewDownloadFolderIsNotJudgedByTheRowsOfAnother) {
  note_download_folder(record_, root().string());
  const fs::path other = dir_.path() / "elsewhere";
  fs::create_directories(other);
  EXPECT_FALSE(unmounted_folder_reason(record_, other.string()));
}

}  // namespace
}  // namespace zelnor
