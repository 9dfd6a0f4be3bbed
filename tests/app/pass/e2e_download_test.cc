// The program run as a user runs it, against the stand-in: what lands on disk.

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/metadata/exif_datetime.h"
#include "app/pass/e2e_support.h"
#include "client/encoding.h"
#include "client/log.h"
#include "support/test_files.h"

namespace zelnor::testing {
namespace {

// Four assets, newest first: a photo, a live photo, a movie and an edited
// photo with scaled versions.
json sample_assets() {
  return json::array({
      text_asset("ASSETONE", "IMG_0001.JPG", BASE_MS, {{"original", text_version("jpeg-one")}}),
      text_asset("ASSETTWO", "IMG_0002.HEIC", BASE_MS - DAY_MS,
                 {{"original", text_version("heic-two")}, {"live_original", text_version("mov-two")}}),
      text_asset("ASSETTHREE", "VID_0003.MOV", BASE_MS - 2 * DAY_MS, {{"original", text_version("movie-three")}}),
      text_asset("ASSETFOUR", "IMG_0004.JPG", BASE_MS - 3 * DAY_MS,
                 {{"original", text_version("orig-four")},
                  {"medium", text_version("med-four")},
                  {"thumb", text_version("thumb-four")},
                  {"adjusted", text_version("adj-four", "public.jpeg")}}),
  });
}

// What a run without options leaves behind, as paths relative to the download folder mapped to
// file contents. The live photo gives two entries, its video under a name ending in _HEVC.MOV, and
// the edited photo gives only its original, since medium, thumb and adjusted are not fetched
// unless asked for.
std::map<std::string, std::string> default_tree() {
  return {{at(BASE_MS, "IMG_0001.JPG"), "jpeg-one"},
          {at(BASE_MS - DAY_MS, "IMG_0002.HEIC"), "heic-two"},
          {at(BASE_MS - DAY_MS, "IMG_0002_HEVC.MOV"), "mov-two"},
          {at(BASE_MS - 2 * DAY_MS, "VID_0003.MOV"), "movie-three"},
          {at(BASE_MS - 3 * DAY_MS, "IMG_0004.JPG"), "orig-four"}};
}

// Drops the contents so that the option cases compare paths alone. A set compares equal whatever
// order the files were written in.
std::set<std::string> names_of(const std::map<std::string, std::string>& tree) {
  std::set<std::string> names;
  for (const auto& [name, contents] : tree) names.insert(name);
  return names;
}

// The part of an asset id that the name-id7 policy puts in a file name. Seven base64 characters
// carry 42 bits, so they cover five bytes and two bits of the sixth: "ASSETONE" gives "QVNTRVR".
std::string id7(const std::string& id) { return base64_encode(id).substr(0, 7); }

// Both runs share one download folder, so the second one meets the files that the first one left.
TEST_F(EndToEndTest, DefaultRunFillsDatedFoldersAndSecondRunDownloadsNothing) {
  start(sample_assets());
  const ZelnorResult first = zelnor({});
  ASSERT_EQ(first.status, 0) << first.out << first.err;
  EXPECT_EQ(tree(), default_tree());
  // Asset dates are in milliseconds and file times are compared in whole seconds, hence the
  // division. A file carries the date of its asset, and the video of a live photo carries the same
  // date as its picture.
  EXPECT_EQ(mtime_of(download_dir() / at(BASE_MS, "IMG_0001.JPG")), BASE_MS / 1000);
  EXPECT_EQ(mtime_of(download_dir() / at(BASE_MS - DAY_MS, "IMG_0002_HEVC.MOV")), (BASE_MS - DAY_MS) / 1000);
  EXPECT_EQ(count_lines_with(first.out, "INFO     Downloading 4 original photos and videos to " +
                                            download_dir().string() + " ..."),
            1)
      << first.out;
  EXPECT_EQ(count_lines_with(first.out, "INFO     Downloaded "), 5);
  EXPECT_EQ(count_lines_with(first.out, "INFO     All photos and videos have been downloaded"), 1);
  // Four assets, five files (a live photo is two): both numbers, so they can be compared.
  EXPECT_EQ(count_lines_with(first.out, "INFO     Summary: 4 assets, 5 files downloaded, 0 already present, 0 failed, "
                                        "0 deleted in iCloud, 0 deleted locally"),
            1)
      << first.out;
  // One content request for each file written, so nothing was fetched twice.
  EXPECT_EQ(content_requests(), 5u);

  // Without this the five requests of the first run would still be counted after the second.
  standin_->clear_requests();
  // A walk finds every file present (a pass reading changes would not look).
  const ZelnorResult second = zelnor({"--full-walk"});
  ASSERT_EQ(second.status, 0) << second.out;
  EXPECT_EQ(content_requests(), 0u);
  EXPECT_EQ(count_lines_with(second.out, "INFO     Summary: 4 assets, 0 files downloaded, 5 already present"), 1)
      << second.out;
  EXPECT_EQ(count_lines_with(second.out, " already exists"), 5) << second.out;
  EXPECT_EQ(tree(), default_tree());
}

// The bar on standard error counts the bytes of the files downloaded, for its byte rate.
TEST_F(EndToEndTest, ProgressBarShowsTheByteRate) {
  start(sample_assets());
  const ZelnorResult result =
      run_zelnor({"--password-provider", "parameter", "-u", "user@example.com", "-p", "password",
                  "--cookie-directory", cookies_.path().string(), "-d", download_dir().string()},
                 {{"ZELNOR_SERVICE_ORIGIN", standin_->origin()}, {"ZELNOR_FORCE_PROGRESS_BAR", "1"}, {"COLUMNS", "200"}},
                 work_.path());
  ASSERT_EQ(result.status, 0) << result.out << result.err;
  // Only the fixed text around the numbers is checked, because the rates differ from run to run.
  EXPECT_NE(result.err.find(" assets/s, "), std::string::npos) << result.err;
  EXPECT_NE(result.err.find("B/s]"), std::string::npos) << result.err;
}

TEST_F(EndToEndTest, OptionsChooseAssetsSizesAndNames) {
  start(sample_assets());
  const std::string one = at(BASE_MS, "IMG_0001.JPG");
  const std::string two = at(BASE_MS - DAY_MS, "IMG_0002.HEIC");
  // The video of the live photo follows its own options. It stays with --skip-videos and goes with
  // --skip-live-photos. With --live-photo-size medium it is missing as well, since the asset
  // offers no medium video, yet the still picture is kept.
  const std::string two_video = at(BASE_MS - DAY_MS, "IMG_0002_HEVC.MOV");
  // The two date cases cut the list between the second and third assets: the first cutoff keeps
  // the newer two, and the other keeps the older two.
  const std::string three = at(BASE_MS - 2 * DAY_MS, "VID_0003.MOV");
  const std::string four = at(BASE_MS - 3 * DAY_MS, "IMG_0004.JPG");
  const std::string four_day = date_folder(BASE_MS - 3 * DAY_MS) + "/";
  // In the size cases, an asset that lacks the requested size falls back to its original: with
  // medium and thumb, three assets land under plain names and only IMG_0004 gives two suffixed
  // files. --force-size turns the fallback off, so IMG_0001, the still of IMG_0002 and VID_0003
  // disappear, while the live video remains because --size does not govern it. Asking for original
  // and adjusted adds one suffixed file, for the only asset that has an adjusted version.
  const struct {
    std::vector<std::string> options;
    // The complete set of expected paths, so an unexpected extra file fails the case just as a
    // missing one does.
    std::set<std::string> files;
  } cases[] = {
      {{"--recent", "1"}, {one}},
      {{"--skip-videos"}, {one, two, two_video, four}},
      {{"--skip-photos"}, {three}},
      {{"--skip-live-photos"}, {one, two, three, four}},
      {{"--skip-created-before", "2024-04-30T00:00:00Z"}, {one, two, two_video}},
      {{"--skip-created-after", "2024-04-29T12:00:00Z"}, {three, four}},
      {{"--size", "medium", "--size", "thumb"},
       {one, two, two_video, three, four_day + "IMG_0004-medium.JPG", four_day + "IMG_0004-thumb.JPG"}},
      {{"--size", "medium", "--force-size"}, {two_video, four_day + "IMG_0004-medium.JPG"}},
      {{"--size", "original", "--size", "adjusted"}, {one, two, two_video, three, four, four_day + "IMG_0004-adjusted.JPG"}},
      {{"--live-photo-mov-filename-policy", "original"},
       {one, two, at(BASE_MS - DAY_MS, "IMG_0002.MOV"), three, four}},
      {{"--live-photo-size", "medium"}, {one, two, three, four}},
      {{"--file-match-policy", "name-id7"},
       {at(BASE_MS, "IMG_0001_" + id7("ASSETONE") + ".JPG"), at(BASE_MS - DAY_MS, "IMG_0002_" + id7("ASSETTWO") + ".HEIC"),
        at(BASE_MS - DAY_MS, "IMG_0002_" + id7("ASSETTWO") + "_HEVC.MOV"),
        at(BASE_MS - 2 * DAY_MS, "VID_0003_" + id7("ASSETTHREE") + ".MOV"),
        at(BASE_MS - 3 * DAY_MS, "IMG_0004_" + id7("ASSETFOUR") + ".JPG")}},
      {{"--folder-structure", "NONE", "--recent", "2"}, {"IMG_0001.JPG", "IMG_0002.HEIC", "IMG_0002_HEVC.MOV"}},
  };
  for (const auto& c : cases) {
    // Each case needs an empty download folder, since whole trees are compared: the --skip-photos
    // case expects VID_0003.MOV alone, right after a case that leaves four other files.
    start_afresh();
    const ZelnorResult result = zelnor(c.options);
    // Names the options in the failure message. The checks are EXPECT, not ASSERT, so one failing
    // case does not hide the ones after it.
    std::string label;
    for (const auto& option : c.options) label += option + " ";
    EXPECT_EQ(result.status, 0) << label << result.out;
    EXPECT_EQ(names_of(tree()), c.files) << label;
  }
}

// The two assets share a name and, being a minute apart, a dated folder. The later one in the list
// gets its size in bytes as a suffix: "older!!" is 7 bytes long, hence IMG_0005-7.JPG, while
// "newer" keeps the plain name.
TEST_F(EndToEndTest, SizeDeduplicationKeepsBothFilesOfOneName) {
  start(json::array({
      text_asset("NEWERONE", "IMG_0005.JPG", BASE_MS, {{"original", text_version("newer")}}),
      text_asset("OLDERONE", "IMG_0005.JPG", BASE_MS - 60'000, {{"original", text_version("older!!")}}),
  }));
  ASSERT_EQ(zelnor({}).status, 0);
  EXPECT_EQ(tree(), (std::map<std::string, std::string>{{at(BASE_MS, "IMG_0005.JPG"), "newer"},
                                                        {at(BASE_MS, "IMG_0005-7.JPG"), "older!!"}}));
  // A second pass finds both, under either policy's view of the first name.
  standin_->clear_requests();
  ASSERT_EQ(zelnor({}).status, 0);
  EXPECT_EQ(content_requests(), 0u);
}

// The order of the runs matters: the dry run and the printing run must both find no download
// folder and leave none, so the real run that fills it comes only after them.
TEST_F(EndToEndTest, DryRunAndPrintOnlyLeaveTheTreeAlone) {
  start(sample_assets());
  const ZelnorResult dry = zelnor({"--dry-run"});
  ASSERT_EQ(dry.status, 0) << dry.out;
  // Checks that the folder itself is absent, which is stricter than finding it empty.
  EXPECT_FALSE(fs::exists(download_dir()));
  // It says what it would do, and claims no download, file by file or in sum.
  EXPECT_EQ(count_lines_with(dry.out, "INFO     [DRY RUN] Would download "), 5) << dry.out;
  EXPECT_EQ(count_lines_with(dry.out, "Downloaded "), 0) << dry.out;
  EXPECT_EQ(count_lines_with(dry.out, "have been downloaded"), 0) << dry.out;
  EXPECT_EQ(count_lines_with(dry.out, "INFO     [DRY RUN] All photos and videos have been looked at; nothing was "
                                      "downloaded"),
            1)
      << dry.out;
  EXPECT_EQ(count_lines_with(dry.out, "INFO     Summary (dry run, nothing was changed): 4 assets, 5 files would be "
                                      "downloaded, 0 already present, 0 failed, 0 would be deleted in iCloud, 0 would "
                                      "be deleted locally"),
            1)
      << dry.out;

  const ZelnorResult printed = zelnor({}, {"--only-print-filenames"});
  ASSERT_EQ(printed.status, 0) << printed.out;
  std::string expected;
  // The map yields its names in sorted order, and the common folder prefix does not change that
  // order, so the result can be compared with sorted output.
  for (const auto& [name, contents] : default_tree()) expected += (download_dir() / name).string() + "\n";
  std::vector<std::string> lines;
  std::istringstream stream(printed.out);
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  // The order of printing is left open by sorting. The comparison is still exact, so a log line or
  // any other extra text on standard output would fail it.
  std::sort(lines.begin(), lines.end());
  std::string sorted;
  for (const auto& line : lines) sorted += line + "\n";
  EXPECT_EQ(sorted, expected);
  EXPECT_FALSE(fs::exists(download_dir()));

  // Once the files are there, a dry run with deletions says what it would delete and deletes nothing.
  ASSERT_EQ(zelnor({}).status, 0);
  // Zero days leaves no asset recent enough to keep. Deletions are counted by asset, so the log
  // shows 4 although 5 files are present.
  const ZelnorResult deleting = zelnor({"--dry-run", "--keep-icloud-recent-days", "0"});
  ASSERT_EQ(deleting.status, 0) << deleting.out;
  EXPECT_EQ(count_lines_with(deleting.out, "INFO     [DRY RUN] Would delete "), 4) << deleting.out;
  EXPECT_EQ(count_lines_with(deleting.out, "INFO     Summary (dry run, nothing was changed): 4 assets, 0 files would be "
                                           "downloaded, 5 already present, 0 failed, 4 would be deleted in iCloud"),
            1)
      << deleting.out;
  EXPECT_TRUE(deleted_by_client(*standin_).empty());
}

TEST_F(EndToEndTest, ExifDateIsStampedIntoDownloadedJpegs) {
  // A camera that leaves the original date empty gets it filled in too.
  const fs::path blank = work_.path() / "blank-date.jpg";
  write_all(blank, tiny_jpeg());
  set_photo_exif(Logger::get("zelnor"), blank, "");
  // Makes sure of the starting point: the date reads back as present but empty, which differs from
  // the nullopt of a photo without one.
  ASSERT_EQ(get_photo_exif(Logger::get("zelnor"), blank), std::optional<std::string>(""));
  start(json::array({json{{"id", "JPEGONE"}, {"filename", "IMG_0009.JPG"}, {"date", BASE_MS},
                          {"versions", {{"original", {{"size", 4096}}}}}},
                     json{{"id", "JPEGTWO"}, {"filename", "IMG_0010.JPG"}, {"date", BASE_MS},
                          {"versions", {{"original", {{"base64", base64_encode(read_all(blank))}}}}}}}));
  ASSERT_EQ(zelnor({"--set-exif-datetime"}).status, 0);
  // The expected stamp is in local time, so the test and the program it starts must agree on the
  // time zone. The format drops the fraction of a second.
  const std::string expected =
      format_datetime(*to_local(*datetime_from_unix_seconds(BASE_MS / 1000.0)), "%Y:%m:%d %H:%M:%S");
  for (const char* name : {"IMG_0009.JPG", "IMG_0010.JPG"}) {
    const fs::path photo = download_dir() / at(BASE_MS, name);
    ASSERT_TRUE(fs::exists(photo)) << name;
    EXPECT_EQ(get_photo_exif(Logger::get("zelnor"), photo), std::optional<std::string>(expected)) << name;
    // Stamping changes the file, which would move its modification time to now, so the asset date
    // has to be in place after the stamp.
    EXPECT_EQ(mtime_of(photo), BASE_MS / 1000) << name;
  }
}

TEST_F(EndToEndTest, SidecarsAreWrittenBesideEveryFile) {
  start(sample_assets());
  ASSERT_EQ(zelnor({"--xmp-sidecar", "--recent", "1"}).status, 0);
  // The suffix is added to the whole file name, extension included, so a photo and a video of the
  // same stem would not share a sidecar.
  EXPECT_TRUE(fs::exists(download_dir() / at(BASE_MS, "IMG_0001.JPG.xmp")));
}

// What the metadata of a file or folder says about writes to it: a rewrite
// through a new file changes the inode, one in place the change time, a
// touch the modification time.
struct Untouched {
  // Nanoseconds, so that a rewrite within the same second still shows.
  std::int64_t mtime_ns = 0;
  // A program can set the modification time back but not this one, so it betrays a write whose
  // file time was restored afterwards.
  std::int64_t ctime_ns = 0;
  std::uint64_t inode = 0;
  friend bool operator==(const Untouched&, const Untouched&) = default;
};

// Lets GoogleTest print readable values when two maps of these differ.
std::ostream& operator<<(std::ostream& out, const Untouched& stat) {
  return out << "{mtime " << stat.mtime_ns << ", ctime " << stat.ctime_ns << ", inode " << stat.inode << "}";
}

// Every entry below `root` (folders with `folders`), by relative path.
std::map<std::string, Untouched> metadata_below(const fs::path& root, bool folders) {
  std::map<std::string, Untouched> entries;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    // A folder's modification time changes when an entry is created, renamed or removed in it, so
    // including folders also reveals a temporary file that is already gone. The root itself is not
    // among the entries.
    if (!folders && !entry.is_regular_file()) continue;
    struct stat info {};
    // Reads a symbolic link itself and not its target. An entry that cannot be read is left out of
    // the map.
    if (::lstat(entry.path().c_str(), &info) != 0) continue;
    entries[fs::relative(entry.path(), root).string()] = {
        info.st_mtim.tv_sec * 1'000'000'000LL + info.st_mtim.tv_nsec,
        info.st_ctim.tv_sec * 1'000'000'000LL + info.st_ctim.tv_nsec, info.st_ino};
  }
  return entries;
}

// Every file row of the record, as text.
std::vector<std::string> file_rows(const fs::path& record) {
  std::vector<std::string> rows;
  sqlite3* database = nullptr;
  // Opened read-only so that looking at the record cannot change its rows. If opening fails the
  // result is empty, which is why the caller asserts that it has rows.
  if (sqlite3_open_v2(record.c_str(), &database, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* statement = nullptr;
    // The fixed order makes two readings comparable line by line. If preparing fails, the
    // statement stays null, the loop is skipped and finalizing null does nothing.
    sqlite3_prepare_v2(database, "SELECT * FROM files ORDER BY 1, 2, 3", -1, &statement, nullptr);
    while (statement != nullptr && sqlite3_step(statement) == SQLITE_ROW) {
      std::string row;
      for (int column = 0; column < sqlite3_column_count(statement); ++column) {
        // A NULL column comes back as a null pointer, from which a std::string must not be built,
        // so it is written as empty text.
        const auto* text = sqlite3_column_text(statement, column);
        row += std::string(text ? reinterpret_cast<const char*>(text) : "") + "|";
      }
      rows.push_back(row);
    }
    sqlite3_finalize(statement);
  }
  // Stands outside the condition because SQLite usually hands out a handle even when opening
  // fails, and that handle must be closed too.
  sqlite3_close(database);
  return rows;
}

// A watch pass over a library that did not change costs reads only: not a
// sidecar, EXIF date, file time, record row or session file is written again.
// (The record notes how each pass ended, for the status report: one row.)
TEST_F(EndToEndTest, PassOverAnUnchangedLibraryWritesNothing) {
  json assets = sample_assets();
  // The sample assets hold plain text, which cannot take an EXIF date, so a real JPEG is added for
  // that step to work on. It is a day older than the rest and so keeps the list newest first.
  assets.push_back(json{{"id", "JPEGREAL"}, {"filename", "IMG_0005.JPG"}, {"date", BASE_MS - 4 * DAY_MS},
                        {"versions", {{"original", {{"base64", base64_encode(tiny_jpeg())}}}}}});
  start(assets);
  const std::vector<std::string> options = {"--xmp-sidecar", "--set-exif-datetime"};
  const ZelnorResult first = zelnor(options);
  ASSERT_EQ(first.status, 0) << first.out << first.err;
  ASSERT_TRUE(fs::exists(download_dir() / at(BASE_MS - 4 * DAY_MS, "IMG_0005.JPG.xmp")));
  ASSERT_TRUE(fs::exists(cookies_.path() / "userexamplecom.downloads.db"));
  const auto tree_before = metadata_below(download_dir(), true);
  const fs::path record = cookies_.path() / "userexamplecom.downloads.db";
  const auto session_files = [&] {
    auto entries = metadata_below(cookies_.path(), false);
    // Matches by substring, so companion files that SQLite names after the database are left out
    // too. The record changes on every pass, so its file rows are compared instead.
    std::erase_if(entries, [](const auto& entry) { return entry.first.find(".downloads.db") != std::string::npos; });
    return entries;
  };
  const auto cookies_before = session_files();
  const auto rows_before = file_rows(record);
  ASSERT_FALSE(rows_before.empty());

  std::vector<std::string> walk = options;
  // Makes the second run look at each file again, so that an untouched tree means the sidecar and
  // EXIF steps chose not to write.
  walk.push_back("--full-walk");
  const ZelnorResult second = zelnor(walk);
  ASSERT_EQ(second.status, 0) << second.out << second.err;
  // The five files of the sample assets and the added JPEG. Sidecars are not counted.
  EXPECT_EQ(count_lines_with(second.out, " already exists"), 6) << second.out;
  EXPECT_EQ(metadata_below(download_dir(), true), tree_before);
  EXPECT_EQ(session_files(), cookies_before);
  EXPECT_EQ(file_rows(record), rows_before);
}

}  // namespace
}  // namespace zelnor::testing
