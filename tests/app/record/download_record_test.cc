#include "app/record/download_record.h"

#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "client/log.h"
#include "client/sha256.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace zelnor {
namespace {

namespace fs = std::filesystem;

RecordedFile row(const std::string& asset, const std::string& version, const std::string& path) {
  return {"PrimarySync", asset, asset + "-M", version, "sum-" + asset, path, {10, 20, 30, 40}, 50, {}};
}

class DownloadRecordTest : public ::testing::Test {
 protected:
  fs::path path() const { return dir_.path() / "user.downloads.db"; }
  Logger& logger_ = Logger::get("zelnor.record-test");
  testing::TempDir dir_;
};

TEST_F(DownloadRecordTest, LivesBesideTheSessionFile) {
  EXPECT_EQ(DownloadRecord::beside_session("/c/userexamplecom.session"), fs::path("/c/userexamplecom.downloads.db"));
}

TEST_F(DownloadRecordTest, KeepsRowsAcrossOpensByAssetAndByPath) {
  {
    DownloadRecord record(logger_, path());
    EXPECT_EQ(record.schema_version(), static_cast<int>(schema_steps().size()));
    const std::vector<RecordedFile> rows = {row("A", "original", "2024/05/01/IMG_1.JPG"),
                                            row("A", "live_original", "2024/05/01/IMG_1_HEVC.MOV"),
                                            row("B", "original", "2024/05/01/IMG_1.JPG")};
    record.put(rows);
  }
  DownloadRecord record(logger_, path());
  const auto of_a = record.files_of("PrimarySync", "A");
  ASSERT_EQ(of_a.size(), 2u);
  EXPECT_EQ(of_a[0].master, "A-M");
  EXPECT_EQ(of_a[0].checksum, "sum-A");
  EXPECT_EQ(of_a[0].stamp, (FileStamp{10, 20, 30, 40}));
  EXPECT_EQ(of_a[0].recorded_at, 50);
  EXPECT_EQ(record.files_at("2024/05/01/IMG_1.JPG").size(), 2u);
  EXPECT_TRUE(record.files_of("OtherZone", "A").empty());

  // A row replaces the one of the same asset and version; forget removes it.
  RecordedFile moved = row("A", "original", "2024/05/01/IMG_1-10.JPG");
  record.put(std::span(&moved, 1));
  EXPECT_EQ(record.files_at("2024/05/01/IMG_1.JPG").size(), 1u);
  record.forget(std::span(&moved, 1));
  EXPECT_EQ(record.files_of("PrimarySync", "A").size(), 1u);
}

// Paths read back never leave the download folder, whatever the file holds.
TEST_F(DownloadRecordTest, NeverHandsOutAPathThatLeavesTheFolder) {
  const struct {
    const char* path;
    bool safe;
  } cases[] = {{"2024/05/01/IMG_1.JPG", true}, {"IMG_1.JPG", true},      {"/etc/passwd", false},
               {"../IMG_1.JPG", false},        {"a/../../b", false},     {"a//b", false},
               {"./a", false},                 {"", false},              {"a/", false}};
  DownloadRecord record(logger_, path());
  for (const auto& c : cases) {
    EXPECT_EQ(safe_relative_path(c.path).has_value(), c.safe) << c.path;
    RecordedFile file = row(std::string("asset ") + c.path, "original", c.path);
    EXPECT_TRUE(record.put(std::span(&file, 1)));
    EXPECT_EQ(record.files_at(c.path).size(), c.safe ? 1u : 0u) << c.path;
    EXPECT_EQ(record.files_of("PrimarySync", file.asset).size(), c.safe ? 1u : 0u) << c.path;
  }
  // The view answers as the copy does wherever both paths come folded, and
  // declines (to the copy) where they do not.
  const struct {
    const char* root;
    const char* file;
    std::optional<std::string> below;
    bool folded;
  } paths[] = {
      {"/d/photos", "/d/photos/2024/x.JPG", "2024/x.JPG", true},
      {"/d/photos/", "/d/photos/./x.JPG", "x.JPG", false},
      {"/d/photos", "/d/photosx/x.JPG", std::nullopt, true},
      {"/d/photos", "/d/photos", std::nullopt, true},
      {"/d/photos", "/d/photo", std::nullopt, true},
      {"/d/photos", "/d/photos/../x.JPG", std::nullopt, false},
      {"/d/photos", "/d/photos/./x.JPG", "x.JPG", false},
      {"/d/photos", "/d/photos//x.JPG", "x.JPG", false},
      {"/d/photos", "/d/photos/2024/", "2024", false},
      {"/d/photos", "/elsewhere/x.JPG", std::nullopt, true},
      {"/", "/x.JPG", "x.JPG", true},
      {"/", "x.JPG", std::nullopt, true},
      {".", "2024/x.JPG", "2024/x.JPG", false},
      {"photos", "photos/x.JPG", "x.JPG", true},
      {"photos", "/photos/x.JPG", std::nullopt, true},
      {"", "x.JPG", "x.JPG", false},
  };
  for (const auto& c : paths) {
    EXPECT_EQ(path_below(c.root, c.file), c.below) << c.root << " " << c.file;
    const auto view = view_below(c.root, c.file);
    if (c.folded) {
      EXPECT_EQ(view.has_value(), c.below.has_value()) << c.root << " " << c.file;
      if (view && c.below) {
        EXPECT_EQ(*view, *c.below) << c.root << " " << c.file;
      }
    } else {
      EXPECT_FALSE(view.has_value()) << c.root << " " << c.file;
    }
  }
}

TEST_F(DownloadRecordTest, DamagedRecordIsMovedAsideAndStartedAgain) {
  std::ofstream(path()) << std::string(4096, 'x');
  testing::LogCapture capture;
  DownloadRecord record(logger_, path());
  const auto warnings = capture.messages(LogSeverity::WARNING);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(warnings[0].starts_with("The download record " + path().string() + " was damaged")) << warnings[0];
  EXPECT_TRUE(fs::exists(path().string() + ".corrupt"));
  RecordedFile file = row("A", "original", "x.JPG");
  record.put(std::span(&file, 1));
  EXPECT_EQ(record.files_at("x.JPG").size(), 1u);
}

TEST_F(DownloadRecordTest, SecondOpenOfAHeldRecordIsRefused) {
  DownloadRecord first(logger_, path());
  EXPECT_THROW(DownloadRecord(logger_, path()), RecordLocked);
}

TEST_F(DownloadRecordTest, RecordOfANewerSchemaIsRefused) {
  { DownloadRecord record(logger_, path()); }
  sqlite3* database = nullptr;
  ASSERT_EQ(sqlite3_open(path().c_str(), &database), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(database, "UPDATE schema_version SET version = 999", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(database);
  EXPECT_THROW(DownloadRecord(logger_, path()), RecordError);
}

// An older record is brought up to date step by step: a record made by the
// first steps alone keeps every field of its rows, found by asset and by
// path, and ends at the newest version.
TEST_F(DownloadRecordTest, OlderSchemaIsMigratedInPlace) {
  for (const int applied : {1, 2}) {
    SCOPED_TRACE(applied);
    fs::remove(path());
    {
      sqlite3* database = nullptr;
      ASSERT_EQ(sqlite3_open(path().c_str(), &database), SQLITE_OK);
      for (int step = 0; step < applied; ++step) {
        ASSERT_EQ(sqlite3_exec(database, schema_steps()[step].sql, nullptr, nullptr, nullptr), SQLITE_OK);
      }
      const std::string rows = "CREATE TABLE schema_version (version INTEGER NOT NULL);"
                               "INSERT INTO schema_version VALUES (" + std::to_string(applied) + ");"
                               "INSERT INTO files VALUES ('Z','A','original','M','C','a/b.JPG',1,2,3,4,5);"
                               "INSERT INTO files VALUES ('Z','A','live_original','M','D','a/b.MOV',6,7,8,9,10);"
                               "INSERT INTO files VALUES ('Y','B','original','N','E','a/b.JPG',11,12,13,14,15);";
      ASSERT_EQ(sqlite3_exec(database, rows.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
      sqlite3_close(database);
    }
    DownloadRecord record(logger_, path());
    EXPECT_EQ(record.schema_version(), static_cast<int>(schema_steps().size()));
    const auto of_a = record.files_of("Z", "A");
    ASSERT_EQ(of_a.size(), 2u);
    for (const RecordedFile& file : of_a) {
      const bool photo = file.version == "original";
      EXPECT_EQ(file.version, photo ? "original" : "live_original");
      EXPECT_EQ(file.zone, "Z");
      EXPECT_EQ(file.master, "M");
      EXPECT_EQ(file.checksum, photo ? "C" : "D");
      EXPECT_EQ(file.path, photo ? "a/b.JPG" : "a/b.MOV");
      EXPECT_EQ(file.stamp, photo ? (FileStamp{1, 2, 3, 4}) : (FileStamp{6, 7, 8, 9}));
      EXPECT_EQ(file.recorded_at, photo ? 5 : 10);
      EXPECT_TRUE(file.sha256.empty()) << "a row from before content hashes is hashed when first needed";
    }
    const auto at = record.files_at("a/b.JPG");
    ASSERT_EQ(at.size(), 2u);
    EXPECT_EQ(at[0].zone == "Y" ? at[0].asset : at[1].asset, "B");
    EXPECT_EQ(record.files_at("a/b.MOV").size(), 1u);
    EXPECT_TRUE(record.files_of("Y", "A").empty());
    // The migrated record takes new rows of known and new libraries and versions.
    const std::vector<RecordedFile> more = {row("C", "original", "c.JPG"), row("C", "medium", "c-medium.JPG")};
    ASSERT_TRUE(record.put(more));
    EXPECT_EQ(record.files_of("PrimarySync", "C").size(), 2u);
    ASSERT_TRUE(record.forget(std::span(&of_a[0], 1)));
    EXPECT_EQ(record.files_of("Z", "A").size(), 1u);
  }
}

// The in-memory answer to "is this file this asset's, as recorded?" follows
// every write: rows written before and after the first question, more than
// are merged at once, replaced, forgotten, and read again after a reopen.
TEST_F(DownloadRecordTest, HoldsFollowsEveryWrite) {
  const FileStamp stamp{10, 20, 30, 40};
  std::vector<RecordedFile> rows;
  for (int i = 0; i < 700; ++i) rows.push_back(row("A" + std::to_string(i), "original", "d/" + std::to_string(i)));
  rows.push_back(row("U", "original", "../u"));
  {
    DownloadRecord record(logger_, path());
    ASSERT_TRUE(record.put(std::span(rows).first(100)));
    const struct {
      const char* zone;
      const char* asset;
      const char* path;
      FileStamp stamp;
      bool held;
    } cases[] = {{"PrimarySync", "A1", "d/1", stamp, true},
                 {"OtherZone", "A1", "d/1", stamp, false},
                 {"PrimarySync", "A2", "d/1", stamp, false},
                 {"PrimarySync", "A1", "d/2", stamp, false},
                 {"PrimarySync", "A1", "d/1", {11, 20, 30, 40}, false},
                 {"PrimarySync", "A1", "d/1", {10, 21, 30, 40}, false},
                 {"PrimarySync", "A1", "d/1", {10, 20, 31, 40}, false},
                 {"PrimarySync", "A1", "d/1", {10, 20, 30, 41}, false},
                 {"PrimarySync", "U", "../u", stamp, false}};
    for (const auto& c : cases) {
      EXPECT_EQ(record.holds(c.zone, c.asset, c.path, c.stamp), c.held) << c.asset << " " << c.path;
    }
    ASSERT_TRUE(record.put(std::span(rows).subspan(100)));
    RecordedFile moved = rows[5];
    moved.path = "d/5-moved";
    RecordedFile changed = rows[650];
    changed.stamp.length = 99;
    ASSERT_TRUE(record.put(std::vector{moved, changed}));
    ASSERT_TRUE(record.forget(std::vector{rows[7], rows[690]}));
    for (int i = 0; i < 700; ++i) {
      EXPECT_EQ(record.holds("PrimarySync", rows[i].asset, rows[i].path, stamp), i != 5 && i != 7 && i != 650 && i != 690)
          << i;
    }
    EXPECT_TRUE(record.holds("PrimarySync", "A5", "d/5-moved", stamp));
    EXPECT_TRUE(record.holds("PrimarySync", "A650", "d/650", changed.stamp));
  }
  DownloadRecord record(logger_, path());
  EXPECT_TRUE(record.holds("PrimarySync", "A5", "d/5-moved", stamp));
  EXPECT_FALSE(record.holds("PrimarySync", "A5", "d/5", stamp));
  EXPECT_FALSE(record.holds("PrimarySync", "A7", "d/7", stamp));
  EXPECT_TRUE(record.holds("PrimarySync", "A699", "d/699", stamp));
}

// holds() keeps the rows of the asset it was last asked about (a photo and
// its live video come one after the other): a write to that very asset must
// show in the next answer.
TEST_F(DownloadRecordTest, HoldsSeesAWriteToTheAssetItWasJustAskedAbout) {
  const FileStamp stamp{10, 20, 30, 40};
  DownloadRecord record(logger_, path());
  const RecordedFile photo = row("A1", "original", "d/1.HEIC");
  RecordedFile video = row("A1", "live_original", "d/1_HEVC.MOV");
  ASSERT_TRUE(record.put(std::vector{photo, row("A2", "original", "d/2.HEIC")}));
  ASSERT_TRUE(record.holds("PrimarySync", "A1", "d/1.HEIC", stamp));
  EXPECT_FALSE(record.holds("PrimarySync", "A1", "d/1_HEVC.MOV", stamp));
  ASSERT_TRUE(record.put(std::vector{video}));
  EXPECT_TRUE(record.holds("PrimarySync", "A1", "d/1_HEVC.MOV", stamp));
  video.stamp.mtime_ns = 21;
  ASSERT_TRUE(record.put(std::vector{video}));
  EXPECT_FALSE(record.holds("PrimarySync", "A1", "d/1_HEVC.MOV", stamp));
  EXPECT_TRUE(record.holds("PrimarySync", "A1", "d/1_HEVC.MOV", video.stamp));
  ASSERT_TRUE(record.forget(std::vector{photo}));
  EXPECT_FALSE(record.holds("PrimarySync", "A1", "d/1.HEIC", stamp));
  EXPECT_TRUE(record.holds("PrimarySync", "A2", "d/2.HEIC", stamp));
}

// Once a pass has asked its first question, a path with no row is answered
// without a query; every row written since, however many, is still found
// by its path (another asset's file must never look unrecorded), also when
// room for them was made at once beforehand (as adoption does).
TEST_F(DownloadRecordTest, FilesAtFindsEveryRowWrittenAfterTheFirstQuestion) {
  std::vector<RecordedFile> rows;
  for (int i = 0; i < 4000; ++i) rows.push_back(row("A" + std::to_string(i), "original", "d/" + std::to_string(i)));
  for (const std::size_t expected : {std::size_t{0}, std::size_t{3900}, std::size_t{50000}}) {
    SCOPED_TRACE(expected);
    DownloadRecord record(logger_, dir_.path() / ("user-" + std::to_string(expected) + ".downloads.db"));
    ASSERT_TRUE(record.put(std::span(rows).first(100)));
    EXPECT_FALSE(record.holds("PrimarySync", "nobody", "d/none", rows[0].stamp));
    record.expect_rows(expected);
    for (std::size_t at = 100; at < rows.size(); at += 500) {
      ASSERT_TRUE(record.put(std::span(rows).subspan(at, std::min<std::size_t>(500, rows.size() - at))));
    }
    for (const RecordedFile& file : rows) {
      const auto found = record.files_at(file.path);
      ASSERT_EQ(found.size(), 1u) << file.path;
      EXPECT_EQ(found[0].asset, file.asset);
      EXPECT_TRUE(record.holds("PrimarySync", file.asset, file.path, file.stamp)) << file.path;
    }
    for (const char* missing : {"d/4000", "d/x", "e/1"}) EXPECT_TRUE(record.files_at(missing).empty()) << missing;
  }
}

TEST_F(DownloadRecordTest, StampTellsAReplacedFileApart) {
  const fs::path file = dir_.path() / "f";
  std::ofstream(file) << "one";
  const auto first = stamp_file(file.string());
  ASSERT_TRUE(first);
  EXPECT_EQ(first->length, 3);
  fs::rename(file, dir_.path() / "g");
  std::ofstream(file) << "two";
  const auto second = stamp_file(file.string());
  ASSERT_TRUE(second);
  EXPECT_NE(first->inode, second->inode);
  EXPECT_FALSE(stamp_file(dir_.path().string()));
}

// Files looked up through a held folder give what their paths give: through
// symlinks, past things that are not regular files, after changes inside the
// folder, and after the folder itself is moved away and replaced.
TEST_F(DownloadRecordTest, FolderStamperAnswersAsThePathDoes) {
  const fs::path folder = dir_.path() / "2024" / "05";
  fs::create_directories(folder / "sub");
  std::ofstream(folder / "f") << "one";
  std::ofstream(folder / "g") << "seven";
  fs::create_symlink("f", folder / "to-f");
  fs::create_symlink("nowhere", folder / "dangling");
  fs::create_symlink("sub", folder / "to-sub");
  fs::create_directory_symlink(folder, dir_.path() / "to-05");
  const std::string at = folder.string() + "/";
  const std::string top = dir_.path().string() + "/";
  const std::vector<std::string> paths = {
      at + "f",       at + "g",        at + "missing",  at + "sub", at + "to-f", at + "dangling",
      at + "to-sub",  at + "f",        at + ".",        at + "f/x", at + "f/y",  top + "none/x",
      top + "none/y", top + "to-05/f", top + "to-05/g", at,         "f",         at + "g"};
  FolderStamper stamper(std::chrono::hours(1));
  const auto expect_same = [&](const std::string& p) {
    EXPECT_EQ(stamper.stamp(p), stamp_file(p)) << p;
  };
  for (const auto& p : paths) expect_same(p);

  // Changes inside a held folder are seen at once.
  expect_same(at + "g");
  fs::rename(folder / "f", folder / "f-old");
  expect_same(at + "f");
  std::ofstream(folder / "f") << "two";
  expect_same(at + "f");
  fs::remove(folder / "f");
  fs::create_directory(folder / "f");
  expect_same(at + "f");
  fs::remove(folder / "to-f");
  fs::create_symlink("g", folder / "to-f");
  expect_same(at + "to-f");

  // The folder moved away and another put in its place (or none, or a
  // symlink to somewhere else): never looked into once its time is up.
  for (const std::chrono::nanoseconds trust :
       {std::chrono::nanoseconds(0), std::chrono::nanoseconds(FolderStamper::DEFAULT_TRUST)}) {
    FolderStamper held(trust);
    const auto same_later = [&](const std::string& p) {
      std::this_thread::sleep_for(trust);
      EXPECT_EQ(held.stamp(p), stamp_file(p)) << p << " trusted for " << trust.count() << " ns";
    };
    const fs::path moved = dir_.path() / "moved";
    ASSERT_TRUE(held.stamp(at + "g"));
    ASSERT_TRUE(held.stamp(at + "g"));
    fs::rename(folder, moved);
    fs::create_directory(folder);
    same_later(at + "g");
    std::ofstream(folder / "g") << "another";
    same_later(at + "g");
    same_later(at + "g");
    fs::remove_all(folder);
    same_later(at + "g");
    fs::create_directory_symlink(dir_.path() / "2024", folder);
    same_later(at + "g");
    fs::remove(folder);
    fs::rename(moved, folder);
    same_later(at + "g");
  }
}

// Rows written at once against their key order (as an adoption writes the
// newest-first names of a library in path order) leave SQLite's pages about
// half full; packing the record keeps every row.
TEST_F(DownloadRecordTest, CompactPacksTheRecordAndKeepsItsRows) {
  std::vector<RecordedFile> rows;
  for (int i = 0; i < 3000; ++i) {
    const std::string n = std::to_string(100000 + i);
    rows.push_back(row("AAAAAAAA-0000-0000-0000-000000" + std::to_string(200000 - i), "original",
                       "2024/05/31/IMG_" + n + ".JPG"));
  }
  std::uintmax_t before = 0;
  {
    DownloadRecord record(logger_, path());
    ASSERT_TRUE(record.put(rows));
  }
  before = fs::file_size(path());
  {
    DownloadRecord record(logger_, path());
    ASSERT_TRUE(record.holds("PrimarySync", rows[7].asset, rows[7].path, rows[7].stamp));
    ASSERT_TRUE(record.compact());
    EXPECT_TRUE(record.holds("PrimarySync", rows[8].asset, rows[8].path, rows[8].stamp));
  }
  EXPECT_LT(fs::file_size(path()), before * 3 / 4);
  DownloadRecord record(logger_, path());
  for (const RecordedFile& r : rows) ASSERT_EQ(record.files_at(r.path).size(), 1U) << r.path;
}

}  // namespace
}  // namespace zelnor

namespace zelnor {
namespace {

// What a pass left between a rename and its row: a pending version becomes a
// row when its file is at its path with one of its forms (as downloaded, as
// stamped), and is forgotten otherwise; a row written in time settles it.
TEST(PendingRows, SettleIntoRowsOrAreForgotten) {
  testing::TempDir dir;
  Logger& logger = Logger::get("zelnor.record-test");
  const std::string root = (dir.path() / "photos").string();
  fs::create_directories(root);
  const auto write = [&](const std::string& name, const std::string& bytes) {
    std::ofstream(root + "/" + name, std::ios::binary) << bytes;
  };
  const auto pending = [](const std::string& asset, const std::string& name, const std::string& bytes) {
    RecordedFile file{"Z", asset, asset + "-M", "original", "C", name, {}, 0, sha256_of(bytes)};
    file.stamp.length = static_cast<std::int64_t>(bytes.size());
    return file;
  };
  write("stamped.JPG", "stamped bytes");
  write("served.JPG", "served");
  write("changed.JPG", "edited since");
  {
    DownloadRecord record(logger, dir.path() / "a.downloads.db");
    record.put_pending(pending("S", "stamped.JPG", "served bytes!"));
    record.put_pending(pending("S", "stamped.JPG", "stamped bytes"));
    record.put_pending(pending("D", "served.JPG", "served"));
    record.put_pending(pending("X", "changed.JPG", "as it came"));
    record.put_pending(pending("G", "gone.JPG", "never renamed"));
    // Written in time: its own row settles it.
    record.put_pending(pending("R", "served.JPG", "served"));
    RecordedFile row = pending("R", "served.JPG", "served");
    row.stamp = *stamp_file(root + "/served.JPG");
    ASSERT_TRUE(record.put(std::span(&row, 1)));
  }
  DownloadRecord record(logger, dir.path() / "a.downloads.db");
  EXPECT_EQ(record.settle_pending(root), 2u);
  for (const auto& [asset, proven] : std::vector<std::pair<std::string, bool>>{
           {"S", true}, {"D", true}, {"X", false}, {"G", false}, {"R", true}}) {
    const auto rows = record.files_of("Z", asset);
    EXPECT_EQ(rows.size(), proven ? 1u : 0u) << asset;
    if (!rows.empty()) {
      EXPECT_EQ(rows[0].stamp, *stamp_file(root + "/" + rows[0].path)) << asset;
    }
  }
  EXPECT_EQ(record.files_of("Z", "S").at(0).sha256, sha256_of("stamped bytes"));
  // Settled once: nothing is left for the next pass.
  EXPECT_EQ(record.settle_pending(root), 0u);
}

}  // namespace
}  // namespace zelnor
