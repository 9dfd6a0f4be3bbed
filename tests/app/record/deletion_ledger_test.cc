#include "app/record/deletion_ledger.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "app/record/download_record.h"
#include "client/log.h"
#include "support/asset_records.h"
#include "support/temp_dir.h"
#include "support/test_files.h"

namespace zelnor {
namespace {

namespace fs = std::filesystem;

TEST(DeletionLedgerTest, TheOldFileLivedBesideTheSessionFile) {
  EXPECT_EQ(DeletionLedger::legacy_path("/c/userexamplecom.session"), fs::path("/c/userexamplecom.deleted"));
}

TEST(DeletionLedgerTest, KeepsEveryNameAcrossOpensOfTheRecord) {
  testing::TempDir dir;
  Logger& logger = Logger::get("zelnor.ledger-test");
  {
    DownloadRecord record(logger, dir.path() / "a.downloads.db");
    DeletionLedger ledger(record);
    EXPECT_TRUE(ledger.read().empty());
    ledger.record("A-1");
    ledger.record("A-2");
    ledger.record("A-1");
  }
  DownloadRecord record(logger, dir.path() / "a.downloads.db");
  EXPECT_EQ(DeletionLedger(record).read(), (std::set<std::string>{"A-1", "A-2"}));
}

// The old file was appended to without a check that it ended in a line end:
// a record torn by a full disk glued the next name to it. It is read once,
// every name kept (the torn one too: it names no asset, so it only keeps a
// file more), and retired; from then on the names live in the record.
TEST(DeletionLedgerTest, AnOldFileWithATornLastLineIsTakenOverOnce) {
  testing::TempDir dir;
  Logger& logger = Logger::get("zelnor.ledger-test");
  const fs::path session = dir.path() / "a.session";
  const fs::path old = DeletionLedger::legacy_path(session);
  testing::write_all(old, "A-1\n\nA-2\nA-3-TO");
  DownloadRecord record(logger, dir.path() / "a.downloads.db");
  take_over_old_ledger(logger, record, session);
  EXPECT_EQ(DeletionLedger(record).read(), (std::set<std::string>{"A-1", "A-2", "A-3-TO"}));
  EXPECT_FALSE(fs::exists(old));
  EXPECT_EQ(testing::read_all(old.string() + ".imported"), "A-1\n\nA-2\nA-3-TO");
  // Read once: a later pass finds nothing to take over, and the names stay.
  DeletionLedger(record).record("A-4");
  take_over_old_ledger(logger, record, session);
  EXPECT_EQ(DeletionLedger(record).read().size(), 4u);
  EXPECT_EQ(ledger_lines("X\nY"), (std::set<std::string>{"X", "Y"}));
}

TEST(DeletionLedgerTest, NamesAnAssetByItsAssetRecord) {
  testing::AssetRecords records("IMG_0001.JPG", "public.jpeg", "M1");
  EXPECT_EQ(ledger_name(records.build()), "A-M1");
  records.asset().erase("recordName");
  EXPECT_EQ(ledger_name(records.build()), "");
}

}  // namespace
}  // namespace zelnor
