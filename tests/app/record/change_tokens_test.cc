/*
 * Writes change tokens through one open record, closes it, and reads them back through a second on
 * the same path, so the values checked have outlived the object that wrote them.
 */
#include "app/record/change_tokens.h"

#include <gtest/gtest.h>

#include "app/record/download_record.h"
#include "client/log.h"
#include "support/temp_dir.h"

namespace zelnor {
namespace {

TEST(ChangeTokensTest, KeptPerLibraryAcrossOpensAndReplacedWhole) {
  testing::TempDir dir;
  const auto path = dir.path() / "user.downloads.db";
  Logger& logger = Logger::get("zelnor.record-test");
  const ChangeTokens primary{"PrimarySync", "zone-1", "db-1", 100, 50, "settings"};
  {
    // Must be destroyed before the same path is opened below: a second open of a held record
    // throws RecordLocked.
    DownloadRecord record(logger, path);
    EXPECT_FALSE(read_change_tokens(record, "PrimarySync"));
    ASSERT_TRUE(keep_change_tokens(record, primary));
    ASSERT_TRUE(keep_change_tokens(record, {"SharedSync-1", "zone-s", "db-s", 7, 7, "other"}));
  }
  DownloadRecord record(logger, path);
  const auto read = read_change_tokens(record, "PrimarySync");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->zone_token, "zone-1");
  EXPECT_EQ(read->database_token, "db-1");
  EXPECT_EQ(read->taken, 100);
  EXPECT_EQ(read->walked, 50);
  EXPECT_EQ(read->settings, "settings");
  ASSERT_TRUE(keep_change_tokens(record, {"PrimarySync", "zone-2", "db-2", 200, 50, "settings"}));
  EXPECT_EQ(read_change_tokens(record, "PrimarySync")->zone_token, "zone-2");
  // Replacing PrimarySync's tokens must leave the other library's alone, so zone-s is still there.
  EXPECT_EQ(read_change_tokens(record, "SharedSync-1")->zone_token, "zone-s");
}

}  // namespace
}  // namespace zelnor
