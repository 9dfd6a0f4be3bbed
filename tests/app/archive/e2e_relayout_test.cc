// A new layout without downloading again, run as a user runs it against the
// stand-in: the tree after a layout change must be the one a fresh sync with
// the new options makes, and not one photo may be fetched for it.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "app/pass/e2e_support.h"

namespace zelnor::testing {
namespace {

// Four days of one month, newest first: two photos of one name and
// different lengths (twins once they share a folder), a live photo, and a
// photo alone on its day (two photos with medium copies too); three of them in
// one album, one in another.
json month_of_photos() {
  const auto photo = [](const std::string& id, const std::string& name, std::int64_t ms, json versions,
                        std::vector<std::string> albums) {
    json asset = text_asset(id, name, ms, std::move(versions));
    asset["albums"] = albums;
    return asset;
  };
  return json::array({
      photo("PA", "IMG_0001.JPG", BASE_MS + 3 * DAY_MS,
            {{"original", text_version("alpha")}, {"medium", text_version("alpha-medium")}}, {"TRIP"}),
      photo("PB", "IMG_0001.JPG", BASE_MS + 2 * DAY_MS, {{"original", text_version("bravo!!")}}, {"TRIP"}),
      photo("PC", "IMG_0002.HEIC", BASE_MS + 2 * DAY_MS,
            {{"original", text_version("charlie-heic")}, {"live_original", text_version("charlie-mov")}}, {"TRIP"}),
      photo("PD", "IMG_0003.JPG", BASE_MS + DAY_MS,
            {{"original", text_version("delta")}, {"medium", text_version("delta-medium")}}, {"DAY"}),
  });
}

json two_albums() {
  return json::array({{{"id", "TRIP"}, {"name", "Trip"}}, {{"id", "DAY"}, {"name", "A day"}}});
}

constexpr int PHOTO_FILES = 5;

// Every path below `root`, nothing followed: a folder, a link and its
// target, or a file with its number of names and its bytes.
std::map<std::string, std::string> layout_of(const fs::path& root) {
  std::map<std::string, std::string> layout;
  if (!fs::exists(root)) return layout;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const std::string name = fs::relative(entry.path(), root).string();
    struct stat info {};
    ::lstat(entry.path().c_str(), &info);
    if (S_ISDIR(info.st_mode)) {
      layout[name] = "folder";
    } else if (S_ISLNK(info.st_mode)) {
      layout[name] = "link to " + fs::read_symlink(entry.path()).string();
    } else {
      layout[name] = std::to_string(info.st_nlink) + " names: " + read_bytes(entry.path());
    }
  }
  return layout;
}

// The library's photo files (album entries and sidecars aside), by their bytes.
std::map<std::string, int> photo_copies(const fs::path& root) {
  std::map<std::string, int> copies;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const std::string name = fs::relative(entry.path(), root).string();
    if (name.starts_with("Albums") || entry.is_symlink() || !entry.is_regular_file()) continue;
    if (name.ends_with(".xmp") || name.ends_with(".tmp")) continue;
    ++copies[read_bytes(entry.path())];
  }
  return copies;
}

class RelayoutTest : public EndToEndTest {
 protected:
  void SetUp() override { start(month_of_photos(), {{"albums", two_albums()}}); }

  // A run of the program with extra environment, as EndToEndTest::zelnor runs it.
  ZelnorResult run_with(const std::vector<std::string>& options,
                        std::vector<std::pair<std::string, std::string>> env = {}) {
    std::vector<std::string> args = {"--password-provider", "parameter", "--no-progress-bar", "-u",
                                     "user@example.com", "-p", "password", "--cookie-directory",
                                     cookies_.path().string(), "-d", download_dir().string()};
    args.insert(args.end(), options.begin(), options.end());
    env.emplace_back("ZELNOR_SERVICE_ORIGIN", standin_->origin());
    env.emplace_back("ZELNOR_BACKOFF_UNIT_MS", "10");
    return run_zelnor(args, env, work_.path());
  }

  // What a first sync with `options` makes in a folder of its own.
  std::map<std::string, std::string> fresh_sync(const std::vector<std::string>& options) {
    TempDir target;
    TempDir cookies;
    std::vector<std::string> args = {"--password-provider", "parameter", "--no-progress-bar", "-u",
                                     "user@example.com", "-p", "password", "--cookie-directory",
                                     cookies.path().string(), "-d", (target.path() / "photos").string()};
    args.insert(args.end(), options.begin(), options.end());
    const ZelnorResult result = run_zelnor(args, {{"ZELNOR_SERVICE_ORIGIN", standin_->origin()}}, work_.path());
    EXPECT_EQ(result.status, 0) << result.out;
    return layout_of(target.path() / "photos");
  }
};

struct LayoutChange {
  const char* what;
  std::vector<std::string> before;
  std::vector<std::string> after;
  std::vector<std::string> fresh;  // what a fresh sync needs for the same tree
};

TEST_F(RelayoutTest, ALayoutChangeMovesEveryFileAndDownloadsNone) {
  const std::vector<std::string> hard = {"--album-folders", "--xmp-sidecar"};
  const std::vector<std::string> symbolic = {"--album-folders", "--album-links", "symbolic", "--xmp-sidecar"};
  const auto with = [](std::vector<std::string> options, std::vector<std::string> more) {
    options.insert(options.end(), more.begin(), more.end());
    return options;
  };
  const std::vector<std::string> month = {"--folder-structure", "{:%Y/%m}"};
  const std::vector<std::string> none = {"--folder-structure", "none"};
  const std::vector<std::string> names = {"--file-match-policy", "name-id7", "--live-photo-mov-filename-policy",
                                          "original"};
  const LayoutChange changes[] = {
      {"day folders to month folders, hard links", hard, with(hard, month), with(hard, month)},
      {"day folders to month folders, symbolic links", symbolic, with(symbolic, month), with(symbolic, month)},
      // The sidecars were written by an earlier pass: they come along all the same.
      {"day folders to none, symbolic links", symbolic, with(symbolic, none), with(symbolic, none)},
      {"day folders to none", {"--xmp-sidecar"}, none, with(none, {"--xmp-sidecar"})},
      {"new names for twins and live-photo videos", symbolic, with(symbolic, names), with(symbolic, names)},
  };
  for (const LayoutChange& change : changes) {
    SCOPED_TRACE(change.what);
    start_afresh();
    ASSERT_EQ(run_with(change.before).status, 0);
    const std::size_t fetched = content_requests();

    const ZelnorResult moved = run_with(change.after);
    EXPECT_EQ(moved.status, 0) << moved.out;
    EXPECT_EQ(content_requests(), fetched) << moved.out;
    EXPECT_EQ(count_lines_with(moved.out, "INFO     Moved "), PHOTO_FILES) << moved.out;
    EXPECT_EQ(count_lines_with(moved.out, "0 files downloaded, 0 already present, 0 failed, 0 deleted in iCloud, "
                                          "0 deleted locally, 5 moved"),
              1)
        << moved.out;
    EXPECT_EQ(layout_of(download_dir()), fresh_sync(change.fresh));

    // The rows moved with their files: the next pass finds every file its
    // photo's proven copy, and moves and fetches nothing.
    const ZelnorResult again = run_with(with(change.after, {"--keep-icloud-recent-days", "0", "--dry-run"}));
    EXPECT_EQ(again.status, 0) << again.out;
    EXPECT_EQ(count_lines_with(again.out, "Would move"), 0) << again.out;
    EXPECT_EQ(count_lines_with(again.out, "kept in iCloud unproven"), 0) << again.out;
    EXPECT_EQ(count_lines_with(again.out, "[DRY RUN] Would delete "), 4) << again.out;
  }
}

// Moves happen on the run thread, in walk order, while downloads of the
// same pass are in flight on their own connections.
TEST_F(RelayoutTest, MovesAndDownloadsShareAPass) {
  ASSERT_EQ(run_with({"--xmp-sidecar"}).status, 0);
  const std::size_t fetched = content_requests();
  const std::vector<std::string> more = {"--xmp-sidecar", "--folder-structure", "{:%Y/%m}", "--size", "original",
                                         "--size", "medium", "--parallel-downloads", "4"};
  const ZelnorResult pass = run_with(more);
  EXPECT_EQ(pass.status, 0) << pass.out;
  EXPECT_EQ(content_requests(), fetched + 2) << pass.out;
  EXPECT_EQ(count_lines_with(pass.out, "2 files downloaded, 0 already present, 0 failed, 0 deleted in iCloud, "
                                       "0 deleted locally, 5 moved"),
            1)
      << pass.out;
  EXPECT_EQ(layout_of(download_dir()), fresh_sync(more));
}

TEST_F(RelayoutTest, TheMoveLineNamesBothPathsBelowTheDownloadFolder) {
  ASSERT_EQ(run_with({}).status, 0);
  const ZelnorResult moved = run_with({"--folder-structure", "{:%Y/%m}"});
  const std::string day = at(BASE_MS + DAY_MS, "IMG_0003.JPG");
  const std::string month = date_folder(BASE_MS + DAY_MS).substr(0, 7) + "/IMG_0003.JPG";
  EXPECT_EQ(count_lines_with(moved.out, "INFO     Moved " + day + " to " + month), 1) << moved.out;
  // The emptied day folders went; the download folder and the month folder stay.
  EXPECT_FALSE(fs::exists(download_dir() / date_folder(BASE_MS + DAY_MS)));
  EXPECT_TRUE(fs::is_directory(download_dir() / date_folder(BASE_MS + DAY_MS).substr(0, 7)));
}

TEST_F(RelayoutTest, ADryRunSaysWhatWouldMoveAndChangesNothing) {
  const std::vector<std::string> options = {"--album-folders", "--album-links", "symbolic", "--xmp-sidecar"};
  ASSERT_EQ(run_with(options).status, 0);
  const auto before = layout_of(download_dir());
  std::vector<std::string> month = options;
  month.insert(month.end(), {"--folder-structure", "{:%Y/%m}"});
  std::vector<std::string> dry = month;
  dry.push_back("--dry-run");
  const ZelnorResult dry_run = run_with(dry);
  EXPECT_EQ(dry_run.status, 0) << dry_run.out;
  EXPECT_EQ(count_lines_with(dry_run.out, "INFO     [DRY RUN] Would move " + at(BASE_MS + DAY_MS, "IMG_0003.JPG") +
                                              " to " + date_folder(BASE_MS + DAY_MS).substr(0, 7) +
                                              "/IMG_0003.JPG"),
            1)
      << dry_run.out;
  EXPECT_EQ(count_lines_with(dry_run.out, "Would move"), PHOTO_FILES) << dry_run.out;
  EXPECT_EQ(count_lines_with(dry_run.out, ", 5 would be moved"), 1) << dry_run.out;
  EXPECT_EQ(layout_of(download_dir()), before);
  // Nor did it leave anything for a later pass to finish: the real one moves all.
  const ZelnorResult moved = run_with(month);
  EXPECT_EQ(count_lines_with(moved.out, "INFO     Moved "), PHOTO_FILES) << moved.out;
}

TEST_F(RelayoutTest, AFileAlreadyAtTheNewPathIsNeverReplaced) {
  ASSERT_EQ(run_with({}).status, 0);
  const std::size_t fetched = content_requests();
  const std::string month = date_folder(BASE_MS + DAY_MS).substr(0, 7);
  fs::create_directories(download_dir() / month);
  std::ofstream(download_dir() / month / "IMG_0003.JPG") << "the user's own";
  const ZelnorResult moved = run_with({"--folder-structure", "{:%Y/%m}"});
  EXPECT_EQ(moved.status, 0) << moved.out;
  EXPECT_EQ(read_bytes(download_dir() / month / "IMG_0003.JPG"), "the user's own");
  // The photo takes the name today's rules give a second file of that name.
  EXPECT_EQ(read_bytes(download_dir() / month / "IMG_0003-5.JPG"), "delta");
  EXPECT_EQ(content_requests(), fetched);
}

TEST_F(RelayoutTest, SymbolicAlbumEntriesFollowTheirFilesEvenInAPassWithoutAlbumFolders) {
  const std::vector<std::string> albums = {"--album-folders", "--album-links", "symbolic", "--xmp-sidecar"};
  ASSERT_EQ(run_with(albums).status, 0);
  const fs::path entry = download_dir() / "Albums" / "A day" / "IMG_0003.JPG";
  ASSERT_TRUE(fs::is_symlink(entry));
  const ZelnorResult moved = run_with({"--folder-structure", "{:%Y/%m}", "--xmp-sidecar"});
  EXPECT_EQ(moved.status, 0) << moved.out;
  const std::string month = date_folder(BASE_MS + DAY_MS).substr(0, 7);
  EXPECT_EQ(fs::read_symlink(entry), fs::path("../..") / month / "IMG_0003.JPG");
  EXPECT_EQ(fs::read_symlink(entry.string() + ".xmp"), fs::path("../..") / month / "IMG_0003.JPG.xmp");
  for (const auto& link : fs::recursive_directory_iterator(download_dir() / "Albums")) {
    if (!link.is_symlink()) continue;
    EXPECT_TRUE(fs::exists(link.path())) << link.path() << " points nowhere";
  }
  // The next album pass takes the link as it is: it names its file already.
  struct stat before {};
  ASSERT_EQ(::lstat(entry.c_str(), &before), 0);
  std::vector<std::string> month_albums = albums;
  month_albums.insert(month_albums.end(), {"--folder-structure", "{:%Y/%m}"});
  ASSERT_EQ(run_with(month_albums).status, 0);
  struct stat after {};
  ASSERT_EQ(::lstat(entry.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
}

// Runs SQL on the account's record between runs; answers the first column of the first row.
long long on_record(const fs::path& record, const std::string& sql) {
  sqlite3* database = nullptr;
  long long answer = -1;
  if (sqlite3_open_v2(record.c_str(), &database, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(database, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW) {
      answer = sqlite3_column_int64(statement, 0);
    }
    sqlite3_finalize(statement);
  }
  sqlite3_close(database);
  return answer;
}

// Rows written before content hashes are vouched for by their stat data
// alone: the move reads each once, and its rows at the new path carry the hash.
TEST_F(RelayoutTest, RowsWithoutContentHashesMoveAndGetOne) {
  ASSERT_EQ(run_with({}).status, 0);
  const fs::path record = cookies_.path() / "userexamplecom.downloads.db";
  on_record(record, "UPDATE files SET sha256 = NULL");
  ASSERT_EQ(on_record(record, "SELECT count(*) FROM files WHERE sha256 IS NULL"), PHOTO_FILES);
  const std::size_t fetched = content_requests();
  const ZelnorResult moved = run_with({"--folder-structure", "{:%Y/%m}"});
  EXPECT_EQ(moved.status, 0) << moved.out;
  EXPECT_EQ(count_lines_with(moved.out, "INFO     Moved "), PHOTO_FILES) << moved.out;
  EXPECT_EQ(content_requests(), fetched);
  EXPECT_EQ(on_record(record, "SELECT count(*) FROM files WHERE sha256 IS NULL"), 0);
}

// Killed right after a move renamed its file, before its rows, sidecar
// journal, album entries and folders were seen to: every photo is at one
// of its two paths, and the next pass finishes the layout without a download.
TEST_F(RelayoutTest, AKillMidMoveLeavesEachPhotoOnceAndTheNextPassConverges) {
  const std::vector<std::string> before = {"--album-folders", "--album-links", "symbolic", "--xmp-sidecar"};
  std::vector<std::string> after = before;
  after.insert(after.end(), {"--folder-structure", "{:%Y/%m}"});
  const auto fresh = fresh_sync(after);
  for (const char* nth : {"1", "3"}) {
    SCOPED_TRACE(std::string("killed after move ") + nth);
    start_afresh();
    ASSERT_EQ(run_with(before).status, 0);
    const std::size_t fetched = content_requests();
    const ZelnorResult killed = run_with(after, {{"ZELNOR_FAULT_KILL_AFTER_MOVE", nth}});
    ASSERT_EQ(killed.status, 128 + SIGKILL) << killed.out;
    for (const auto& [bytes, copies] : photo_copies(download_dir())) EXPECT_EQ(copies, 1) << bytes;
    EXPECT_EQ(photo_copies(download_dir()).size(), static_cast<std::size_t>(PHOTO_FILES));

    const ZelnorResult next = run_with(after);
    EXPECT_EQ(next.status, 0) << next.out;
    EXPECT_EQ(count_lines_with(next.out, "that an interrupted pass had put in place"), 1) << next.out;
    EXPECT_EQ(content_requests(), fetched) << next.out;
    EXPECT_EQ(layout_of(download_dir()), fresh);
  }
}

}  // namespace
}  // namespace zelnor::testing
