#include "app/plan/file_proof.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "client/log.h"
#include "client/sha256.h"
#include "support/temp_dir.h"

namespace zelnor {
namespace {

namespace fs = std::filesystem;

// A file's proof is its bytes: a row from before content hashes gets the
// hash of its first check, and from then on a byte changed in place (length
// and times put back) is told apart.
TEST(VerifiedHash, AnOldRowIsHashedOnceAndThenHoldsTheFileToIt) {
  testing::TempDir dir;
  const fs::path file = dir.path() / "2024" / "IMG_1.JPG";
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << std::string(5000, 'x');
  DownloadRecord record(Logger::get("zelnor.proof-test"), dir.path() / "user.downloads.db");
  RecordedFile row{"Z", "A", "M", "original", "C", "2024/IMG_1.JPG", *stamp_file(file.string()), 1, {}};
  ASSERT_TRUE(record.put(std::span(&row, 1)));

  const auto first = verified_hash(&record, dir.path().string(), row);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, sha256_of_file(file));
  const auto stored = record.files_of("Z", "A");
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].sha256, *first);
  EXPECT_EQ(verified_hash(&record, dir.path().string(), stored[0]), first);

  struct stat before {};
  ASSERT_EQ(::stat(file.c_str(), &before), 0);
  const int fd = ::open(file.c_str(), O_WRONLY);
  ASSERT_EQ(::pwrite(fd, "y", 1, 2500), 1);
  ::close(fd);
  const struct timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  ASSERT_EQ(*stamp_file(file.string()), stored[0].stamp) << "the stat data cannot tell";
  EXPECT_FALSE(verified_hash(&record, dir.path().string(), stored[0]));
  // Nor does a file that is gone prove anything.
  fs::remove(file);
  EXPECT_FALSE(verified_hash(&record, dir.path().string(), stored[0]));
}

}  // namespace
}  // namespace zelnor
