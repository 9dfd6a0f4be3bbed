#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/listing_walk.h"

namespace zelnor {
namespace {

// TMPDIR for the length of a test.
class TempDirFor {
 public:
  explicit TempDirFor(const std::string& folder) {
    if (const char* old = std::getenv("TMPDIR")) old_ = old;
    ::setenv("TMPDIR", folder.c_str(), 1);
  }
  ~TempDirFor() {
    if (old_) {
      ::setenv("TMPDIR", old_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }
  TempDirFor(const TempDirFor&) = delete;
  TempDirFor& operator=(const TempDirFor&) = delete;

 private:
  std::optional<std::string> old_;
};

// Ids of a listing that handed some assets out again, near and far from
// their first time (a page asked again, an asset moved in the listing).
std::vector<std::string> listed_ids(std::size_t distinct, unsigned seed) {
  std::mt19937 random(seed);
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < distinct; ++i) {
    ids.push_back("AS" + std::to_string(random()) + "-" + std::to_string(i));
    if (random() % 5 == 0) ids.push_back(ids[random() % ids.size()]);
  }
  return ids;
}

std::int64_t exact(const std::vector<std::string>& ids) {
  return static_cast<std::int64_t>(std::set<std::string>(ids.begin(), ids.end()).size());
}

TEST(DistinctIdsTest, CountsEachIdOnceWhereverItsRepeatsFellInMemoryOrOnDisk) {
  struct Case {
    const char* name;
    std::size_t buffered;
    std::size_t fan_in;
    std::size_t distinct;
  };
  const std::vector<Case> cases{
      {"all in memory", 4096, 8, 1000},
      {"one id a run, merged two at a time", 1, 2, 300},
      {"short runs, several levels", 7, 3, 2000},
      {"the default runs", 4096, 8, 20000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::string> ids = listed_ids(c.distinct, 7);
    DistinctIds seen(c.buffered, c.fan_in);
    for (const std::string& id : ids) seen.add(id);
    EXPECT_EQ(seen.count(), exact(ids));
    EXPECT_EQ(seen.count(), exact(ids));  // asked twice, the same
  }
}

TEST(DistinctIdsTest, IdsThatDifferInLengthOrByteAreTwoAndACountMidWayChangesNothing) {
  // No hash to collide: ids are told apart by their bytes.
  const std::vector<std::string> odd{"", "a", std::string("a\0", 2), "ab", "a", "", std::string(300, 'x'),
                                     std::string(300, 'x') + "y"};
  DistinctIds seen(2, 2);
  std::vector<std::string> so_far;
  for (const std::string& id : odd) {
    seen.add(id);
    so_far.push_back(id);
    EXPECT_EQ(seen.count(), exact(so_far)) << so_far.size();
  }
  // Ids counted before a count come again after it.
  for (const std::string& id : odd) seen.add(id);
  EXPECT_EQ(seen.count(), 6);
}

TEST(DistinctIdsTest, WithoutATemporaryFolderTheIdsStayInMemoryAndTheCountExact) {
  const std::vector<std::string> ids = listed_ids(3000, 11);
  const std::string missing = (std::filesystem::temp_directory_path() / "zelnor-no-such-folder-here").string();
  {
    const TempDirFor none(missing);
    DistinctIds seen(16, 4);
    for (const std::string& id : ids) seen.add(id);
    EXPECT_EQ(seen.count(), exact(ids));
  }
  // The folder goes away with runs already on disk: they come back into memory.
  DistinctIds seen(16, 4);
  const std::size_t half = ids.size() / 2;
  for (std::size_t i = 0; i < half; ++i) seen.add(ids[i]);
  const TempDirFor none(missing);
  for (std::size_t i = half; i < ids.size(); ++i) seen.add(ids[i]);
  for (std::size_t i = 0; i < half; i += 3) seen.add(ids[i]);
  EXPECT_EQ(seen.count(), exact(ids));
}

}  // namespace
}  // namespace zelnor
