#include "app/transfer/asset_download.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/plan/counter.h"
#include "client/log.h"
#include "client/naming.h"
#include "functional/errors.h"
#include "support/asset_records.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/test_files.h"

namespace zelnor {
namespace {

namespace fs = std::filesystem;
using testing::AssetRecords;
using testing::LogCapture;

// This is 14 November 2023, 22:13:20 UTC. Zones two or more hours ahead of UTC are already on the
// 15th, so expected folders are worked out in local time and never written as a fixed date.
constexpr std::int64_t kCreatedMillis = 1'700'000'000'000;
constexpr const char* kChecksum = "AaGhtmZfZmlsZV9jaGVja3N1bQ==";

// Only the length of the content matters, because present files are told apart by size. The
// temporary stream closes at the end of the statement, so the full size is on disk when this
// returns.
void write_file(const fs::path& path, std::size_t size) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << std::string(size, 'x');
}

// The sizes all differ, so a number in a deduplicated name tells which version it came from: 10
// for the image, 20 for the original video. There is no medium image and no small video, and the
// tests for missing sizes depend on that.
AssetRecords heic_live_photo() {
  AssetRecords records("IMG_0001.HEIC", "public.heic");
  records.version("resOriginal", 10, "public.heic", kChecksum)
      .version("resJPEGThumb", 3, "public.jpeg", kChecksum)
      .version("resOriginalVidCompl", 20, "com.apple.quicktime-movie", kChecksum)
      .version("resVidMed", 7, "com.apple.quicktime-movie", kChecksum)
      .asset_date(kCreatedMillis);
  return records;
}

// Each test gets a new fixture with an empty folder and a zero counter. Tests that loop over cases
// keep the same fixture, so they have to clear whatever they compare.
class DownloaderTest : public ::testing::Test {
 protected:
  // The "already exists" and "deduplicated" lines are logged at DEBUG and would otherwise not be
  // captured.
  DownloaderTest() { Logger::get("zelnor").set_level(LogSeverity::DEBUG); }

  DownloaderSettings settings() {
    DownloaderSettings s;
    s.folder_structure = "{:%Y/%m/%d}";
    s.directory = dir_.path().string();
    s.sizes = {AssetVersionSize::ORIGINAL};
    s.lp_filename_generator = lp_filename_concatinator;
    // The builder is made for one policy, so a test that changes file_match_policy has to replace
    // the builder as well.
    s.filename_builder =
        create_filename_builder(FileMatchPolicy::NAME_SIZE_DEDUP_WITH_SUFFIX, build_filename_cleaner(false));
    s.print = [this](std::string_view line) { printed_.emplace_back(line); };
    return s;
  }

  // Writes the version's bytes where the real download would.
  VersionFetch fetch(bool dry_run = false) {
    // The path is noted in a dry run too. The file is written even when fetch_result_ is false,
    // and that member is read at the time of each call.
    return [this, dry_run](const PhotoAsset&, const std::string& path, const AssetVersion& version,
                           const VersionSize&) {
      fetched_.push_back(path);
      if (!dry_run) write_file(path, static_cast<std::size_t>(version.size));
      return fetch_result_;
    };
  }

  // True when a requested size was fetched, the last one fetched succeeded,
  // and so did the live-photo video if it was fetched.
  bool run(const DownloaderSettings& s, const PhotoAsset& photo, bool dry_run = false) {
    // The plan is kept in a variable because execute_plan writes each version's result into it.
    AssetPlan plan = plan_asset(Logger::get("zelnor"), s, photo);
    execute_plan(Logger::get("zelnor"), s, fetch(dry_run), counter_, photo, plan);
    std::optional<bool> last_requested;
    bool video = true;
    // Present versions are skipped. With two sizes to fetch, the later result replaces the earlier
    // one; with none, last_requested stays empty and the answer is false, even if the video was
    // downloaded.
    for (const PlannedVersion& file : plan.versions) {
      if (file.state != VersionState::TO_DOWNLOAD) continue;
      const bool ok = file.result == VersionResult::DOWNLOADED;
      (file.live_photo ? video : last_requested.emplace()) = ok;
    }
    return last_requested.value_or(false) && video;
  }

  // The file names of the versions fetched so far, in order.
  [[nodiscard]] std::vector<std::string> fetched_names() const {
    std::vector<std::string> names;
    for (const auto& path : fetched_) names.push_back(fs::path(path).filename().string());
    return names;
  }

  [[nodiscard]] std::string dated(const std::string& name) const {
    const DateTime created = *to_local(*datetime_from_unix_seconds(kCreatedMillis / 1000.0));
    return (dir_.path() / format_datetime(created, "%Y/%m/%d") / name).string();
  }

  testing::TempDir dir_;
  // Goes up by one for a file that is already present and back to zero when one is downloaded.
  Counter counter_{0};
  std::vector<std::string> printed_;
  std::vector<std::string> fetched_;
  bool fetch_result_ = true;
};

// The file's times come with the fetch itself (before its rename); see the
// download and end-to-end tests.
TEST_F(DownloaderTest, DownloadsMissingFileIntoDatedFolder) {
  LogCapture capture;
  // Starting from one makes the reset to zero visible.
  counter_.increment();
  auto s = settings();
  s.skip_live_photos = true;
  EXPECT_TRUE(run(s, heic_live_photo().build()));
  const std::string path = dated("IMG_0001.HEIC");
  EXPECT_EQ(fetched_, std::vector<std::string>{path});
  EXPECT_EQ(counter_.value(), 0);
  EXPECT_EQ(capture.messages(LogSeverity::INFO),
            std::vector<std::string>{"Downloaded " + truncate_middle(path, 96)});
}

TEST_F(DownloaderTest, PresentFilesAreCountedAndDeduplicatedBySize) {
  // The image has 10 bytes. A present file of 10 bytes is a match, while one of 11 bytes keeps its
  // name and the new file becomes IMG_0001-10.HEIC. A name with "-original" also counts as
  // present. Under NAME_ID7 the size is not compared: 99 bytes still match.
  static const struct {
    FileMatchPolicy policy;
    const char* present_name;
    std::size_t present_size;
    const char* expected_fetch;  // nullptr: nothing fetched
    const char* debug_line;      // "<name> already exists" or "<name> deduplicated"
  } cases[] = {
      {FileMatchPolicy::NAME_SIZE_DEDUP_WITH_SUFFIX, "IMG_0001.HEIC", 10, nullptr, "IMG_0001.HEIC already exists"},
      {FileMatchPolicy::NAME_SIZE_DEDUP_WITH_SUFFIX, "IMG_0001.HEIC", 11, "IMG_0001-10.HEIC",
       "IMG_0001-10.HEIC deduplicated"},
      {FileMatchPolicy::NAME_SIZE_DEDUP_WITH_SUFFIX, "IMG_0001-original.HEIC", 10, nullptr,
       "IMG_0001.HEIC already exists"},
      {FileMatchPolicy::NAME_ID7, "IMG_0001_QVNTRVQ.HEIC", 99, nullptr, "IMG_0001_QVNTRVQ.HEIC already exists"},
  };
  for (const auto& c : cases) {
    // A new folder for each case, since a file left by one row would be found by the next.
    testing::TempDir fresh;
    fetched_.clear();
    counter_.reset();
    auto s = settings();
    s.directory = fresh.path().string();
    s.file_match_policy = c.policy;
    s.filename_builder = create_filename_builder(c.policy, build_filename_cleaner(false));
    s.skip_live_photos = true;
    const DateTime created = *to_local(*datetime_from_unix_seconds(kCreatedMillis / 1000.0));
    const fs::path folder = fresh.path() / format_datetime(created, "%Y/%m/%d");
    write_file(folder / c.present_name, c.present_size);

    LogCapture capture;
    const bool result = run(s, heic_live_photo().build());
    const auto debug = capture.messages(LogSeverity::DEBUG);
    // Joining the folder and the text gives the full path followed by the message, which is how
    // the line is logged.
    const std::string expected_line = (folder / c.debug_line).string();
    EXPECT_NE(std::find(debug.begin(), debug.end(), expected_line), debug.end()) << c.present_name;
    if (c.expected_fetch == nullptr) {
      EXPECT_TRUE(fetched_.empty()) << c.present_name;
      EXPECT_FALSE(result);
      EXPECT_EQ(counter_.value(), 1) << c.present_name;
    } else {
      EXPECT_EQ(fetched_, std::vector<std::string>{(folder / c.expected_fetch).string()});
      EXPECT_TRUE(result);
      EXPECT_EQ(counter_.value(), 0);
    }
  }
}

TEST_F(DownloaderTest, MissingSizesFallBackToTheOriginalUnlessForced) {
  // The image has no medium version. Unforced, the original is fetched under its plain name, and
  // only once if it was asked for as well; forced, nothing is fetched and an error is logged. The
  // thumbnail exists and takes its extension from its own type, JPEG.
  static const struct {
    std::vector<AssetVersionSize> sizes;
    bool force_size;
    std::vector<const char*> fetched;
    const char* error;
  } cases[] = {
      {{AssetVersionSize::MEDIUM}, false, {"IMG_0001.HEIC"}, nullptr},
      {{AssetVersionSize::MEDIUM}, true, {}, "medium size does not exist for IMG_0001.HEIC. Skipping..."},
      {{AssetVersionSize::ORIGINAL, AssetVersionSize::MEDIUM}, false, {"IMG_0001.HEIC"}, nullptr},
      {{AssetVersionSize::THUMB}, false, {"IMG_0001-thumb.JPG"}, nullptr},
  };
  for (const auto& c : cases) {
    testing::TempDir fresh;
    fetched_.clear();
    auto s = settings();
    s.directory = fresh.path().string();
    s.sizes = c.sizes;
    s.force_size = c.force_size;
    s.skip_live_photos = true;
    LogCapture capture;
    run(s, heic_live_photo().build());
    EXPECT_EQ(fetched_names(), std::vector<std::string>(c.fetched.begin(), c.fetched.end()));
    std::vector<std::string> errors;
    if (c.error != nullptr) errors.emplace_back(c.error);
    EXPECT_EQ(capture.messages(LogSeverity::ERROR), errors);
  }
}

TEST_F(DownloaderTest, LivePhotoVideoFollowsTheLivePhotoSize) {
  static const struct {
    bool skip_live_photos;
    LivePhotoVersionSize size;
    std::vector<const char*> fetched;
  } cases[] = {
      {false, LivePhotoVersionSize::ORIGINAL, {"IMG_0001.HEIC", "IMG_0001_HEVC.MOV"}},
      {false, LivePhotoVersionSize::MEDIUM, {"IMG_0001.HEIC", "IMG_0001_HEVC-medium.MOV"}},
      {false, LivePhotoVersionSize::THUMB, {"IMG_0001.HEIC"}},  // the asset has no small video
      {true, LivePhotoVersionSize::ORIGINAL, {"IMG_0001.HEIC"}},
  };
  for (const auto& c : cases) {
    testing::TempDir fresh;
    fetched_.clear();
    auto s = settings();
    s.directory = fresh.path().string();
    s.skip_live_photos = c.skip_live_photos;
    s.live_photo_size = c.size;
    // True even without a video: a video that was never due does not count as a failure.
    EXPECT_TRUE(run(s, heic_live_photo().build()));
    EXPECT_EQ(fetched_names(), std::vector<std::string>(c.fetched.begin(), c.fetched.end()));
  }
}

TEST_F(DownloaderTest, OnlyTheVideoDownloadedAnswersFalse) {
  auto s = settings();
  write_file(dated("IMG_0001.HEIC"), 10);
  EXPECT_FALSE(run(s, heic_live_photo().build()));
  EXPECT_EQ(fetched_, std::vector<std::string>{dated("IMG_0001_HEVC.MOV")});
  fetched_.clear();
  fetch_result_ = false;
  // Both files must go, or they would count as present and the false would not come from the
  // failed fetch.
  fs::remove(dated("IMG_0001_HEVC.MOV"));
  fs::remove(dated("IMG_0001.HEIC"));
  EXPECT_FALSE(run(s, heic_live_photo().build()));
}

TEST_F(DownloaderTest, PrintOnlyModePrintsMissingPathsAndTouchesNothing) {
  auto s = settings();
  s.only_print_filenames = true;
  s.xmp_sidecar = true;
  counter_.increment();
  EXPECT_FALSE(run(s, heic_live_photo().build()));
  EXPECT_EQ(printed_, (std::vector<std::string>{dated("IMG_0001.HEIC"), dated("IMG_0001_HEVC.MOV")}));
  EXPECT_TRUE(fetched_.empty());
  EXPECT_EQ(counter_.value(), 0);
  // Not even the dated folder may be created, and no sidecar either, although sidecars are on.
  EXPECT_TRUE(fs::is_empty(dir_.path()));
}

TEST_F(DownloaderTest, PrintOnlyModePrintsTheDeduplicatedVideoPathUntested) {
  auto s = settings();
  s.only_print_filenames = true;
  // The image is present and so is not printed. The video of 5 bytes differs from the expected 20,
  // which leads to the "-20" name; that path is printed although such a file is already there.
  write_file(dated("IMG_0001.HEIC"), 10);
  write_file(dated("IMG_0001_HEVC.MOV"), 5);
  write_file(dated("IMG_0001_HEVC-20.MOV"), 20);
  run(s, heic_live_photo().build());
  EXPECT_EQ(printed_, std::vector<std::string>{dated("IMG_0001_HEVC-20.MOV")});
}

// The file's line in a dry run is the fetch's "[DRY RUN] Would download";
// "Downloaded" would claim a file that was never written.
TEST_F(DownloaderTest, DryRunClaimsNoDownloadAndWritesNoSidecarOrTimes) {
  auto s = settings();
  s.dry_run = true;
  s.xmp_sidecar = true;
  s.skip_live_photos = true;
  LogCapture capture;
  EXPECT_TRUE(run(s, heic_live_photo().build(), /*dry_run=*/true));
  EXPECT_EQ(capture.messages(LogSeverity::INFO), std::vector<std::string>{});
  EXPECT_TRUE(fs::is_empty(dir_.path()));
}

TEST_F(DownloaderTest, SidecarsFollowPresentAndDownloadedFiles) {
  auto s = settings();
  s.xmp_sidecar = true;
  s.skip_live_photos = true;
  s.sizes = {AssetVersionSize::ORIGINAL, AssetVersionSize::THUMB};
  // The original is present and the thumbnail has to be fetched, so both ways to a sidecar are
  // covered.
  write_file(dated("IMG_0001.HEIC"), 10);
  run(s, heic_live_photo().build());
  EXPECT_TRUE(fs::exists(dated("IMG_0001.HEIC.xmp")));
  EXPECT_TRUE(fs::exists(dated("IMG_0001-thumb.JPG.xmp")));
}

TEST_F(DownloaderTest, FolderStructureNoneInAnyCaseUsesTheDirectory) {
  auto s = settings();
  s.folder_structure = "NoNe";
  s.skip_live_photos = true;
  run(s, heic_live_photo().build());
  EXPECT_EQ(fetched_, std::vector<std::string>{(dir_.path() / "IMG_0001.HEIC").string()});
}

// Changes the process-wide current folder for one scope, because the photo record is saved
// relative to it. Declare it after the TempDir it points to, so that the old folder is restored
// before the temporary one is removed.
class WorkingDirectory {
 public:
  explicit WorkingDirectory(const fs::path& path) : previous_(fs::current_path()) { fs::current_path(path); }
  ~WorkingDirectory() { fs::current_path(previous_); }

 private:
  fs::path previous_;
};

TEST_F(DownloaderTest, RecordWithoutNeededVersionIsSavedForAProblemReport) {
  static const struct {
    const char* case_name;
    std::vector<AssetVersionSize> sizes;
  } cases[] = {{"fallback to a missing original", {AssetVersionSize::MEDIUM}},
               {"missing original asked for", {AssetVersionSize::ORIGINAL}}};
  for (const auto& c : cases) {
    testing::TempDir work;
    WorkingDirectory cwd(work.path());
    printed_.clear();
    fetched_.clear();
    AssetRecords records("Café.JPG", "public.jpeg");
    records.version("resJPEGThumb", 3, "public.jpeg", kChecksum).asset_date(kCreatedMillis);
    auto s = settings();
    s.sizes = c.sizes;
    counter_.reset();
    // The counter must stay at one: a missing version neither counts as a present file nor resets
    // the count.
    counter_.increment();
    EXPECT_FALSE(run(s, records.build())) << c.case_name;
    EXPECT_TRUE(fetched_.empty());
    EXPECT_EQ(counter_.value(), 1);
    EXPECT_EQ(printed_, (std::vector<std::string>{
                            "KeyError: 'original' attribute was not found in the photo fields.",
                            "zelnor has saved the photo record to: ./zelnor-photo-error.json",
                            "Please create a Gist with the contents of this file: https://gist.github.com/",
                            "Then create an issue on GitHub: https://github.com/zelnor/zelnor/issues",
                            "Include a link to the Gist in your issue, so that we can see what went wrong.",
                            "",
                        }))
        << c.case_name;
    const std::string dumped = testing::read_all(work.path() / "zelnor-photo-error.json");
    EXPECT_EQ(dumped.find('\n'), std::string::npos);
    EXPECT_TRUE(dumped.starts_with("{\"master_record\": {\"recordName\": \"ASSET1\", "));
    EXPECT_NE(dumped.find("Caf\\u00e9.JPG"), std::string::npos);
    const auto parsed = nlohmann::ordered_json::parse(dumped);
    EXPECT_EQ(parsed["master_record"], records.master());
    EXPECT_EQ(parsed["asset_record"], records.asset());
  }
}

// A record that could not be saved is not said to be saved: the line names why.
TEST(PhotoErrorTest, ARecordThatCannotBeSavedSaysWhy) {
  testing::TempDir work;
  WorkingDirectory cwd(work.path());
  // A directory under the file's name makes opening it fail for any user, whereas root would pass
  // a permission check.
  std::filesystem::create_directory(work.path() / "zelnor-photo-error.json");  // in the way, as root too
  AssetRecords records("IMG_0001.JPG", "public.jpeg");
  std::vector<std::string> printed;
  save_photo_error(records.build(),
                   [&printed](std::string_view line) { printed.emplace_back(line); });
  EXPECT_EQ(printed, std::vector<std::string>{"zelnor could not save the photo record to ./zelnor-photo-error.json: "
                                              "Is a directory"});
}

TEST(TruncateMiddleTest, ShortensInTheMiddle) {
  const std::string hundred = std::string(50, 'a') + std::string(50, 'b');
  // Lengths count characters, not bytes: seven é cut to 5 keep one at each end. The dots take
  // three places, and up to length 3 only dots remain. The length is an upper limit: 96 gives 46 +
  // 3 + 46 = 95 characters.
  static const struct {
    std::string text;
    long long length;
    std::string expected;
  } cases[] = {
      {"abc", 3, "abc"},
      {"abcdef", 0, ""},
      {"abcdef", 2, ".."},
      {"abcdef", 3, "..."},
      {"abcdef", 4, "...f"},
      {"abcdefgh", 5, "a...h"},
      {hundred, 96, std::string(46, 'a') + "..." + std::string(46, 'b')},
      {"ééééééé", 5, "é...é"},
  };
  for (const auto& c : cases) EXPECT_EQ(truncate_middle(c.text, c.length), c.expected) << c.text << c.length;
  try {
    (void)truncate_middle("abc", -1);
    ADD_FAILURE() << "no error";
  } catch (const functional::ValueError& error) {
    EXPECT_STREQ(error.what(), "n must be greater than or equal to 1");
  }
}

}  // namespace
}  // namespace zelnor
