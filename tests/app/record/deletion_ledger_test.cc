#include "app/record/deletion_ledger.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "support/asset_records.h"
#include "support/temp_dir.h"
#include "support/test_files.h"

namespace zelnor {
namespace {

namespace fs = std::filesystem;

TEST(DeletionLedgerTest, LivesBesideTheSessionFile) {
  EXPECT_EQ(DeletionLedger::beside_session("/c/userexamplecom.session"), fs::path("/c/userexamplecom.deleted"));
}

TEST(DeletionLedgerTest, KeepsEveryNameAcrossInstances) {
  testing::TempDir dir;
  const DeletionLedger ledger(dir.path() / "a.deleted");
  EXPECT_TRUE(ledger.read().empty());
  ledger.record("A-1");
  DeletionLedger(dir.path() / "a.deleted").record("A-2");
  ledger.record("A-1");
  EXPECT_EQ(ledger.read(), (std::set<std::string>{"A-1", "A-2"}));
  EXPECT_EQ(testing::read_all(dir.path() / "a.deleted"), "A-1\nA-2\nA-1\n");
}

TEST(DeletionLedgerTest, AFolderThatCannotBeWrittenRefusesTheRecord) {
  if (::geteuid() == 0) GTEST_SKIP() << "root writes anywhere";
  testing::TempDir dir;
  fs::permissions(dir.path(), fs::perms::owner_read | fs::perms::owner_exec);
  EXPECT_THROW(DeletionLedger(dir.path() / "a.deleted").record("A-1"), fs::filesystem_error);
  fs::permissions(dir.path(), fs::perms::owner_all);
}

TEST(DeletionLedgerTest, NamesAnAssetByItsAssetRecord) {
  testing::AssetRecords records("IMG_0001.JPG", "public.jpeg", "M1");
  EXPECT_EQ(ledger_name(records.build()), "A-M1");
  records.asset().erase("recordName");
  EXPECT_EQ(ledger_name(records.build()), "");
}

}  // namespace
}  // namespace zelnor
