#include "app/record/keep_window.h"

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/record/download_record.h"
#include "client/log.h"
#include "support/temp_dir.h"

namespace zelnor {
namespace {

constexpr std::int64_t NOW = 1'800'000'000;
constexpr std::int64_t DAY = 86'400;
constexpr std::int64_t HOUR = 3'600;

// A walk deletes a photo whose age in whole days, rounded down, reaches the
// window; the bound must take in every photo a walk starting within the
// hour would delete, and need not take in more.
TEST(KeepWindowTest, TheBoundTakesInEveryPhotoAWalkWithinTheHourDeletes) {
  struct Case {
    const char* name;
    long long keep_days;
    std::int64_t created;
    bool taken;
  };
  const std::vector<Case> cases = {
      {"exactly the window's age now", 30, NOW - 30 * DAY, true},
      {"older than the window", 30, NOW - 400 * DAY, true},
      {"a day short of the window", 30, NOW - 29 * DAY, false},
      {"of the window's age within the hour", 30, NOW - 30 * DAY + HOUR, true},
      {"of the window's age just after the hour", 30, NOW - 30 * DAY + HOUR + 1, false},
      {"a window of 0 days: everything up to now", 0, NOW, true},
      {"a window of 0 days: a photo from the future", 0, NOW + 2 * HOUR, false},
      {"a negative window: photos of the next days too", -2, NOW + 2 * DAY, true},
      {"a window of more days than seconds can count", std::numeric_limits<long long>::max(), 0, false},
      {"a negative window of more days than seconds can count", std::numeric_limits<long long>::min(),
       std::numeric_limits<std::int64_t>::max(), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.created <= aged_out_by(NOW, c.keep_days), c.taken);
  }
}

TEST(KeepWindowTest, RowsPerLibraryFoundByCreationTimeUntilForgotten) {
  testing::TempDir dir;
  const auto path = dir.path() / "user.downloads.db";
  Logger& logger = Logger::get("zelnor.record-test");
  {
    DownloadRecord record(logger, path);
    KeepWindowRows rows(record, "PrimarySync");
    ASSERT_TRUE(rows.keep("NEW-A", NOW - DAY));
    ASSERT_TRUE(rows.keep("OLD-A", NOW - 20 * DAY));
    ASSERT_TRUE(rows.keep("EDGE-A", NOW - 10 * DAY));
    ASSERT_TRUE(KeepWindowRows(record, "SharedSync-1").keep("SHARED-A", NOW - 30 * DAY));
    // A photo whose date was edited is found by its new one.
    ASSERT_TRUE(rows.keep("NEW-A", NOW - 15 * DAY));
    ASSERT_TRUE(rows.keep("NEW-A", NOW - 15 * DAY));
  }
  DownloadRecord record(logger, path);
  KeepWindowRows rows(record, "PrimarySync");
  EXPECT_EQ(rows.created_by(NOW - 10 * DAY), (std::vector<std::string>{"OLD-A", "NEW-A", "EDGE-A"}));
  EXPECT_EQ(rows.created_by(NOW - 10 * DAY - 1), (std::vector<std::string>{"OLD-A", "NEW-A"}));
  // Deleted in iCloud by this program, or no longer listed: never asked about again.
  ASSERT_TRUE(rows.forget({"OLD-A", "EDGE-A", "NEVER-NOTED-A"}));
  EXPECT_EQ(rows.created_by(NOW), (std::vector<std::string>{"NEW-A"}));
  EXPECT_EQ(KeepWindowRows(record, "SharedSync-1").created_by(NOW), (std::vector<std::string>{"SHARED-A"}));
}

}  // namespace
}  // namespace zelnor
