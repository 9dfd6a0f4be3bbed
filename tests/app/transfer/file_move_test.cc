/*
 * Exercises three ways of getting a file to a new path: a rename that never replaces, a copy
 * checked against a digest, and a planned move that also updates the download record. Each test
 * builds its own tree in a temporary folder, runs the call and then looks at both paths, since a
 * refused operation has to leave the old file readable and the new name untouched. The copy leaves
 * its source in place; in the planned move the source, its sidecar and the record's row are
 * expected to change together.
 */
#include "app/transfer/file_move.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "app/record/download_record.h"
#include "client/log.h"
#include "client/sha256.h"
#include "support/temp_dir.h"

namespace zelnor {
namespace {

namespace fs = std::filesystem;

// Parent folders come first because an ofstream does not create them and would fail without a
// word. The stream is a temporary, so the bytes are written and the file closed when the statement
// ends, before a test stats it.
void write(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// A missing file reads as an empty string, so comparing with non-empty bytes also shows that the
// file exists.
std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Looks at direct entries only, and the iterator throws if the folder does not exist, so callers
// create it first.
bool leftovers_in(const fs::path& folder) {
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.path().extension() == ".tmp") return true;
  }
  return false;
}

TEST(FileMoveTest, NeverReplacesWhatIsAtTheNewPath) {
  static const struct {
    const char* what;
    bool target_file;
    bool target_link;  // a link to nowhere, which a plain look by stat would miss
  } cases[] = {{"a free name", false, false}, {"a file there", true, false}, {"a dangling link there", false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TempDir dir;
    const fs::path from = dir.path() / "old" / "IMG_0001.JPG";
    const fs::path to = dir.path() / "IMG_0001.JPG";
    write(from, "photo");
    if (c.target_file) write(to, "the user's");
    if (c.target_link) fs::create_symlink("nowhere", to);
    const std::error_code error = rename_without_replacing(from, to);
    if (!c.target_file && !c.target_link) {
      EXPECT_FALSE(error) << error.message();
      EXPECT_EQ(read(to), "photo");
      EXPECT_FALSE(fs::exists(from));
      continue;
    }
    EXPECT_EQ(error, std::errc::file_exists);
    EXPECT_EQ(read(from), "photo");
    if (c.target_file) {
      EXPECT_EQ(read(to), "the user's");
    } else {
      // is_symlink looks at the link itself; exists would follow it and say false even for an
      // untouched link.
      EXPECT_TRUE(fs::is_symlink(to));
    }
  }
}

TEST(FileMoveTest, ACopyKeepsModeAndTimesAndTakesOnlyTheRecordedBytes) {
  testing::TempDir dir;
  const fs::path from = dir.path() / "a" / "IMG_0001.JPG";
  const fs::path to = dir.path() / "b" / "IMG_0001.JPG";
  write(from, "photo bytes");
  fs::create_directories(to.parent_path());
  ASSERT_EQ(::chmod(from.c_str(), 0640), 0);
  // The first entry is the access time, the second the modification time. They differ so that a
  // swap would show, and the 123 nanoseconds reveal a copy that keeps whole seconds only.
  const struct timespec times[2] = {{1'600'000'000, 0}, {1'500'000'000, 123}};
  ASSERT_EQ(::utimensat(AT_FDCWD, from.c_str(), times, 0), 0);

  // Bytes that are not the recorded ones (changed under the copy) are not taken.
  EXPECT_EQ(copy_without_replacing(from, to, sha256_of("other bytes")), std::errc::invalid_argument);
  EXPECT_FALSE(fs::exists(to));
  EXPECT_FALSE(leftovers_in(to.parent_path()));

  ASSERT_FALSE(copy_without_replacing(from, to, sha256_of("photo bytes")));
  EXPECT_EQ(read(to), "photo bytes");
  EXPECT_EQ(read(from), "photo bytes");  // the caller removes it once the rows follow
  struct stat copied {};
  ASSERT_EQ(::stat(to.c_str(), &copied), 0);
  // The mask drops the file type bits that st_mode also carries.
  EXPECT_EQ(copied.st_mode & 07777, 0640u);
  EXPECT_EQ(copied.st_mtim.tv_sec, 1'500'000'000);
  EXPECT_EQ(copied.st_mtim.tv_nsec, 123);
  EXPECT_FALSE(leftovers_in(to.parent_path()));

  // A second copy finds the name taken and leaves it as it is.
  write(from, "photo bytes");
  // The digest is the one that just succeeded, so the taken name is the only reason left to
  // refuse.
  EXPECT_EQ(copy_without_replacing(from, to, sha256_of("photo bytes")), std::errc::file_exists);
  EXPECT_FALSE(leftovers_in(to.parent_path()));
}

// A date folder on another file system (a share mounted inside the library):
// the file is copied, flushed, and the old one removed once its rows moved.
TEST(FileMoveTest, AMoveAcrossFileSystemsCopiesAndRemovesTheOldFile) {
  testing::TempDir dir;
  const fs::path other_root = "/dev/shm";
  struct stat here {};
  struct stat there {};
  // Equal device numbers mean one file system, where a plain rename would do and the copy would go
  // untested.
  if (::stat(dir.path().c_str(), &here) != 0 || ::stat(other_root.c_str(), &there) != 0 || here.st_dev == there.st_dev) {
    GTEST_SKIP() << "no second file system to move across";
  }
  // mkdtemp writes the chosen name over the X's, so it needs a writable string, and the path is
  // taken from it only after the call.
  std::string pattern = (other_root / "zelnor-move-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const fs::path other = pattern;
  const fs::path root = dir.path() / "photos";
  fs::create_directories(root);
  // Through this link the folder looks like part of the library while its files live on the other
  // device.
  fs::create_symlink(other, root / "2024");
  write(root / "2024" / "IMG_0001.JPG", "photo");
  write(root / "2024" / "IMG_0001.JPG.xmp", "sidecar");

  Logger& logger = Logger::get("zelnor.move-test");
  DownloadRecord record(logger, dir.path() / "user.downloads.db");
  // The row's path is relative to the library root, whereas the plan's path below is absolute.
  // Stamp and digest come from the real file, so record and disk agree before the move.
  RecordedFile row{"PrimarySync", "A", "A-M", "original", "sum", "2024/IMG_0001.JPG",
                   *stamp_file((root / "2024" / "IMG_0001.JPG").string()), 1, sha256_of("photo")};
  ASSERT_TRUE(record.put(std::span(&row, 1)));
  DownloaderSettings settings;
  settings.directory = root.string();
  settings.record = &record;
  settings.zone = "PrimarySync";
  AssetPlan plan;
  PlannedVersion file;
  file.size = AssetVersionSize::ORIGINAL;
  file.state = VersionState::TO_MOVE;
  file.path = (root / "IMG_0001.JPG").string();
  file.move_from = row;
  plan.versions.push_back(file);

  move_planned_files(logger, settings, plan);
  EXPECT_EQ(plan.versions[0].result, VersionResult::MOVED);
  EXPECT_EQ(plan.versions[0].state, VersionState::PRESENT);
  EXPECT_EQ(read(root / "IMG_0001.JPG"), "photo");
  EXPECT_EQ(read(root / "IMG_0001.JPG.xmp"), "sidecar");
  EXPECT_FALSE(fs::exists(other / "IMG_0001.JPG"));
  EXPECT_FALSE(fs::exists(other / "IMG_0001.JPG.xmp"));
  const auto rows = record.files_of("PrimarySync", "A");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].path, "IMG_0001.JPG");
  EXPECT_EQ(rows[0].stamp, *stamp_file((root / "IMG_0001.JPG").string()));
  // The row carries the new file's stamp, yet its mtime equals the old one, which shows that the
  // time came along with the copy.
  EXPECT_EQ(rows[0].stamp.mtime_ns, row.stamp.mtime_ns);
  EXPECT_EQ(rows[0].sha256, sha256_of("photo"));
  // Journalled until what follows the move is done.
  ASSERT_EQ(record.moves_begun().size(), 1u);
  EXPECT_EQ(record.moves_begun()[0].target, "IMG_0001.JPG");
  // This folder lies outside the temporary one, so it is removed by hand.
  fs::remove_all(other);
}

}  // namespace
}  // namespace zelnor
