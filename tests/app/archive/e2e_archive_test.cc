// The archive as a whole, run as a user runs it against the stand-in: the
// guard against an unmounted or emptied download folder, and the status
// report from the record alone.

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "app/pass/e2e_support.h"

namespace zelnor::testing {
namespace {

// Four text photos one day apart, newest first, named IMG_0000.JPG to IMG_0003.JPG. Each body is
// "photo " and one digit, 7 bytes, so the whole library is 4 x 7 = 28 bytes; the status and verify
// tests below spell out that total and must change with it.
json four_photos() {
  json assets = json::array();
  for (int i = 0; i < 4; ++i) {
    assets.push_back(text_asset("PHOTO" + std::to_string(i), "IMG_000" + std::to_string(i) + ".JPG",
                                BASE_MS - i * DAY_MS, {{"original", text_version("photo " + std::to_string(i))}}));
  }
  return assets;
}

TEST_F(EndToEndTest, AnEmptiedDownloadFolderStopsThePassUntilAllowed) {
  start(four_photos());
  ASSERT_EQ(zelnor({}).status, 0);
  const std::size_t fetched = content_requests();
  // Removes the folder itself as well as its files. The record lies in the cookie directory, so it
  // still lists all four files and the next pass has something to miss.
  fs::remove_all(download_dir());

  // Nothing is fetched, nothing deleted, on an unmounted share.
  const ZelnorResult stopped = zelnor({"--auto-delete", "--keep-icloud-recent-days", "0"});
  EXPECT_EQ(stopped.status, 1) << stopped.out;
  EXPECT_EQ(count_lines_with(stopped.out, "ERROR    The download folder " + download_dir().string() +
                                              " looks unmounted or emptied: 4 of 4 recorded files checked are "
                                              "missing; nothing was downloaded or deleted"),
            1)
      << stopped.out;
  EXPECT_EQ(content_requests(), fetched);
  // The options asked for deletion with no recent days kept, so an empty list shows that the guard
  // stops the pass before it deletes, and not that there was nothing to delete.
  EXPECT_TRUE(deleted_by_client(*standin_).empty());
  // The stopped pass must not create the folder again either.
  EXPECT_FALSE(fs::exists(download_dir()));

  // A user who emptied it on purpose says so.
  const ZelnorResult allowed = zelnor({"--allow-missing"});
  EXPECT_EQ(allowed.status, 0) << allowed.out;
  EXPECT_EQ(tree().size(), 4u);
  // Each of the four photos is fetched again exactly once; the record alone does not count as
  // having the file.
  EXPECT_EQ(content_requests(), fetched + 4);
}

TEST_F(EndToEndTest, AFewFilesRemovedByHandAreDownloadedAgain) {
  start(four_photos());
  ASSERT_EQ(zelnor({}).status, 0);
  // One missing file of four is below what the guard takes for an emptied folder, so the next pass
  // needs no --allow-missing and simply fetches it.
  fs::remove(download_dir() / at(BASE_MS, "IMG_0000.JPG"));
  const ZelnorResult again = zelnor({});
  EXPECT_EQ(again.status, 0) << again.out;
  EXPECT_EQ(tree().size(), 4u);
}

TEST_F(EndToEndTest, StatusReportsFromTheRecordWithoutSigningIn) {
  start(four_photos());
  ASSERT_EQ(zelnor({}).status, 0);
  // Counted after the first sync, so that any request made by the --status run would show as a
  // difference.
  const std::size_t requests = standin_->requests_to("/").size();
  const ZelnorResult report = zelnor({"--status"});
  EXPECT_EQ(report.status, 0) << report.out;
  EXPECT_EQ(standin_->requests_to("/").size(), requests) << "--status asked the service";
  // Parts of lines, each expected once. The 28 bytes are four bodies of 7, and the last verify is
  // "never" because this test runs no --verify before asking.
  for (const std::string& line :
       {std::string("Account user@example.com"), std::string("Library PrimarySync: 4 files, 28 bytes held"),
        std::string(", full walk, status 0"), std::string("Library PrimarySync: 0 files failed in the last pass"),
        std::string("Library PrimarySync: 0 photos kept in iCloud unproven in the last pass"),
        std::string("Library PrimarySync: Summary: 4 assets, 4 files downloaded"), std::string("Last verify: never")}) {
    EXPECT_EQ(count_lines_with(report.out, line), 1) << line << "\n" << report.out;
  }
}

// One byte of the file changed, its length and times put back: what bit rot
// or a bad copy leaves.
void flip_a_byte(const fs::path& path) {
  // The times are read before the file is opened, since reading and writing it change them.
  struct stat before {};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
  char byte = 0;
  // Offset 2 needs a file of at least three bytes. For "photo 0" the byte there is 'o', 0x6F; with
  // 0x20 flipped it becomes 'O', 0x4F, so the file reads "phOto 0" at the same length.
  file.seekg(2);
  file.get(byte);
  // The read moved the position to 3, and a stream open both ways needs a seek between reading and
  // writing.
  file.seekp(2);
  file.put(static_cast<char>(byte ^ 0x20));
  // Closing writes the buffered byte out. It must come before the times are put back, or the late
  // write would set a new modification time.
  file.close();
  const struct timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// Answers -1 if the record can't be opened or the query gives no row, a value no real count can
// have. Without SQLITE_OPEN_CREATE a wrong path fails here instead of making an empty database.
long long rows_without_hash(const fs::path& record) {
  sqlite3* database = nullptr;
  long long count = -1;
  if (sqlite3_open_v2(record.c_str(), &database, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(database, "SELECT count(*) FROM files WHERE sha256 IS NULL", -1, &statement, nullptr);
    if (sqlite3_step(statement) == SQLITE_ROW) count = sqlite3_column_int64(statement, 0);
    // Finalized before the close, because sqlite3_close refuses a connection that still has
    // statements.
    sqlite3_finalize(statement);
  }
  sqlite3_close(database);
  return count;
}

// Clears the hashes and leaves the rest of each row as it was, which gives rows like those written
// before hashes were kept. A failed ASSERT returns from this helper only, so the caller checks the
// result with rows_without_hash.
void forget_hashes(const fs::path& record) {
  sqlite3* database = nullptr;
  ASSERT_EQ(sqlite3_open_v2(record.c_str(), &database, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(database, "UPDATE files SET sha256 = NULL", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(database);
}

TEST_F(EndToEndTest, VerifyFindsEveryChangedAndMissingFileAndTheNextPassMendsThem) {
  start(four_photos());
  ASSERT_EQ(zelnor({}).status, 0);
  const fs::path record = cookies_.path() / "userexamplecom.downloads.db";
  const fs::path rotten = download_dir() / at(BASE_MS, "IMG_0000.JPG");
  const fs::path gone = download_dir() / at(BASE_MS - DAY_MS, "IMG_0001.JPG");
  // Taken before the flip, to compare with what the mending pass downloads.
  const std::string good_bytes = read_bytes(rotten);
  flip_a_byte(rotten);
  fs::remove(gone);
  const std::size_t requests = standin_->requests_to("/").size();

  const ZelnorResult verified = zelnor({"--verify"});
  // Damage found without --repair ends the run with status 3, apart from the 1 of a stopped pass.
  EXPECT_EQ(verified.status, 3) << verified.out;
  EXPECT_EQ(standin_->requests_to("/").size(), requests) << "--verify signed in";
  EXPECT_EQ(count_lines_with(verified.out, "WARNING  Changed " + rotten.string() +
                                                ": its bytes are not those downloaded; moved it to " +
                                                rotten.string() + ".damaged"),
            1)
      << verified.out;
  EXPECT_EQ(count_lines_with(verified.out, "WARNING  Missing " + gone.string()), 1) << verified.out;
  // All 4 rows count as verified, but bytes only for files that were there: 3 x 7 = 21. The
  // changed file is among them, the missing one adds nothing.
  EXPECT_EQ(count_lines_with(verified.out, "INFO     Verified 4 files, 21 bytes: 1 changed, 1 missing"), 1)
      << verified.out;
  EXPECT_FALSE(fs::exists(rotten));
  EXPECT_TRUE(fs::exists(rotten.string() + ".damaged"));

  // The damaged file proves nothing: a pass that deletes in iCloud fetches it
  // again before it may go.
  const ZelnorResult mended = zelnor({});
  EXPECT_EQ(mended.status, 0) << mended.out;
  EXPECT_EQ(read_bytes(rotten), good_bytes);
  EXPECT_TRUE(fs::exists(gone));
  const ZelnorResult again = zelnor({"--verify"});
  EXPECT_EQ(again.status, 0) << again.out;
  // 28 bytes again, as all four files are back. The .damaged copy still lies in the folder and is
  // not counted.
  EXPECT_EQ(count_lines_with(again.out, "INFO     Verified 4 files, 28 bytes: 0 changed, 0 missing"), 1) << again.out;
  const ZelnorResult report = zelnor({"--status"});
  // The status report shows the result of the latest verify, not the earlier one with 21 bytes.
  EXPECT_EQ(count_lines_with(report.out, "Verified 4 files, 28 bytes: 0 changed, 0 missing"), 1) << report.out;
}

TEST_F(EndToEndTest, VerifyWithRepairDownloadsAgainWhatItMovedAside) {
  start(four_photos());
  ASSERT_EQ(zelnor({}).status, 0);
  const fs::path rotten = download_dir() / at(BASE_MS - 2 * DAY_MS, "IMG_0002.JPG");
  const std::string good_bytes = read_bytes(rotten);
  flip_a_byte(rotten);
  const ZelnorResult repaired = zelnor({"--verify", "--repair"});
  // Status 0 and not 3, because the same run put right what it found; the summary below still
  // counts the change.
  EXPECT_EQ(repaired.status, 0) << repaired.out;
  EXPECT_EQ(read_bytes(rotten), good_bytes);
  EXPECT_EQ(count_lines_with(repaired.out, "1 changed, 0 missing"), 1) << repaired.out;
}

TEST_F(EndToEndTest, RowsFromBeforeContentHashesGetOneOnTheFirstVerify) {
  start(four_photos());
  ASSERT_EQ(zelnor({}).status, 0);
  const fs::path record = cookies_.path() / "userexamplecom.downloads.db";
  forget_hashes(record);
  ASSERT_EQ(rows_without_hash(record), 4);
  const ZelnorResult verified = zelnor({"--verify"});
  // A row without a hash has nothing to compare with, so the file is neither changed nor missing
  // and the run succeeds while it fills the hash in.
  EXPECT_EQ(verified.status, 0) << verified.out;
  EXPECT_EQ(rows_without_hash(record), 0);
}

}  // namespace
}  // namespace zelnor::testing
