/*
 * Checks the two steps by which an asset reaches the disk. plan_asset compares the versions of a
 * photo with the files already there and gives each a state and a path without writing;
 * execute_plan then calls a fetch function for the files to download and stores each result in the
 * same plan. The plan's all_on_disk answer depends on both, so the tests read it after planning
 * alone and after execution. Files are filler of a chosen size, because size is what tells a
 * photo's own file from another's.
 */
#include "app/plan/asset_plan.h"

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/plan/counter.h"
#include "app/transfer/asset_download.h"
#include "client/log.h"
#include "client/naming.h"
#include "support/asset_records.h"
#include "support/temp_dir.h"

namespace zelnor {
namespace {

namespace fs = std::filesystem;
using testing::AssetRecords;

constexpr const char* kChecksum = "AaGhtmZfZmlsZV9jaGVja3N1bQ==";

// The stream is a temporary that closes at the end of the statement, so the full size is on disk
// when this returns and a plan made next can rely on it. An existing file is replaced.
void write_file(const fs::path& path, std::size_t size) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << std::string(size, 'x');
}

// A live photo with an original, a medium and two videos.
PhotoAsset live_photo() {
  // The sizes 10, 4 and 20 differ on purpose in their effect: a file written with one of them
  // under the matching name counts as present, and another size does not.
  AssetRecords records("IMG_0001.HEIC", "public.heic");
  records.version("resOriginal", 10, "public.heic", kChecksum)
      .version("resJPEGMed", 4, "public.jpeg", kChecksum)
      .version("resOriginalVidCompl", 20, "com.apple.quicktime-movie", kChecksum)
      .asset_date(1'700'000'000'000);
  return records.build();
}

class AssetPlanTest : public ::testing::Test {
 protected:
  DownloaderSettings settings() const {
    DownloaderSettings s;
    s.folder_structure = "none";
    // The trailing slashes must not reach the planned folder or paths, which are compared with the
    // plain directory.
    s.directory = dir_.path().string() + "//";
    s.sizes = {AssetVersionSize::ORIGINAL, AssetVersionSize::MEDIUM};
    s.lp_filename_generator = lp_filename_concatinator;
    s.filename_builder =
        create_filename_builder(FileMatchPolicy::NAME_SIZE_DEDUP_WITH_SUFFIX, build_filename_cleaner(false));
    s.print = [](std::string_view) {};
    return s;
  }
  [[nodiscard]] std::string path(const std::string& name) const { return (dir_.path() / name).string(); }

  testing::TempDir dir_;
};

// The original needs 10 bytes but its name is held by a file of 11, so it is planned as
// IMG_0001-10.HEIC, with its size in the name. The medium finds its 4 bytes and is present. The
// thumb, which the record does not have, keeps an entry with an empty path, and the video comes
// last.
TEST_F(AssetPlanTest, DecidesEveryFileBeforeWritingAny) {
  write_file(path("IMG_0001.HEIC"), 11);     // another photo's file under the same name
  write_file(path("IMG_0001-medium.JPG"), 4);
  auto s = settings();
  s.sizes = {AssetVersionSize::ORIGINAL, AssetVersionSize::MEDIUM, AssetVersionSize::THUMB};
  s.force_size = true;
  const AssetPlan plan = plan_asset(Logger::get("zelnor"), s, live_photo());

  EXPECT_EQ(plan.folder, dir_.path().string());
  EXPECT_FALSE(plan.record_error);
  static const struct {
    VersionState state;
    const char* path;  // nullptr: none
    bool deduplicated;
    bool live_photo;
  } expected[] = {
      {VersionState::TO_DOWNLOAD, "IMG_0001-10.HEIC", true, false},
      {VersionState::PRESENT, "IMG_0001-medium.JPG", false, false},
      {VersionState::NOT_OFFERED, nullptr, false, false},
      {VersionState::TO_DOWNLOAD, "IMG_0001_HEVC.MOV", false, true},
  };
  // Stops the test on a different count, since the loop indexes expected by the plan's length.
  ASSERT_EQ(plan.versions.size(), std::size(expected));
  for (std::size_t i = 0; i < plan.versions.size(); ++i) {
    const PlannedVersion& file = plan.versions[i];
    EXPECT_EQ(file.state, expected[i].state) << i;
    EXPECT_EQ(file.path, expected[i].path ? path(expected[i].path) : "") << i;
    EXPECT_EQ(file.deduplicated, expected[i].deduplicated) << i;
    EXPECT_EQ(file.live_photo, expected[i].live_photo) << i;
  }
  // Planning touched nothing: the other photo's file keeps its 11 bytes and the new name does not
  // exist yet.
  EXPECT_EQ(fs::file_size(path("IMG_0001.HEIC")), 11u);
  EXPECT_FALSE(fs::exists(path("IMG_0001-10.HEIC")));
}

// A file already on disk stays PRESENT in this mode too; only the missing ones turn into prints. A
// print puts nothing on disk, so the asset does not count as complete.
TEST_F(AssetPlanTest, PrintOnlyModePlansPrintsInsteadOfDownloads) {
  auto s = settings();
  s.only_print_filenames = true;
  write_file(path("IMG_0001-medium.JPG"), 4);
  const AssetPlan plan = plan_asset(Logger::get("zelnor"), s, live_photo());
  ASSERT_EQ(plan.versions.size(), 3u);
  EXPECT_EQ(plan.versions[0].state, VersionState::TO_PRINT);
  EXPECT_EQ(plan.versions[1].state, VersionState::PRESENT);
  EXPECT_EQ(plan.versions[2].state, VersionState::TO_PRINT);
  EXPECT_FALSE(plan.all_on_disk());
}

// An empty plan must not read as complete. With no versions to check, all_on_disk could be true by
// default, so it is tested here together with the error.
TEST_F(AssetPlanTest, RecordWithoutTheOriginalPlansNothing) {
  AssetRecords records("IMG_0002.JPG", "public.jpeg");
  records.version("resJPEGThumb", 3, "public.jpeg", kChecksum);
  const AssetPlan plan = plan_asset(Logger::get("zelnor"), settings(), records.build());
  EXPECT_EQ(plan.record_error, "'original'");
  EXPECT_TRUE(plan.versions.empty());
  EXPECT_FALSE(plan.all_on_disk());
}

// Each version's result lands in the plan, so a failed original followed by a
// good medium does not read as an asset that is on disk.
TEST_F(AssetPlanTest, ResultsOfEachFileComeBackIntoThePlan) {
  static const struct {
    const char* name;
    // Holds one entry for each expected fetch, so files listed in present have none.
    std::vector<bool> fetch_results;  // original, medium, video; in that order
    std::vector<const char*> present;
    bool all_on_disk;
  } cases[] = {
      {"all fetched", {true, true, true}, {}, true},
      {"original failed, medium fetched", {false, true, true}, {}, false},
      {"video failed", {true, true, false}, {}, false},
      {"all present", {}, {"IMG_0001.HEIC", "IMG_0001-medium.JPG", "IMG_0001_HEVC.MOV"}, true},
      {"only the video fetched", {true}, {"IMG_0001.HEIC", "IMG_0001-medium.JPG"}, true},
  };
  for (const auto& c : cases) {
    // A new directory for each row, or files fetched by an earlier row would be found as present
    // and never fetched.
    testing::TempDir fresh;
    auto s = settings();
    s.directory = fresh.path().string();
    for (const char* name : c.present) {
      // These are the sizes live_photo gives its versions; with others the files would be taken
      // for another photo's.
      write_file(fresh.path() / name, name == std::string("IMG_0001.HEIC")        ? 10
                                      : name == std::string("IMG_0001-medium.JPG") ? 4
                                                                                    : 20);
    }
    std::size_t call = 0;
    // A fetch that reports success has written its file, which is flushed before it counts.
    const VersionFetch fetch = [&](const PhotoAsset&, const std::string& path, const AssetVersion& version,
                                   const VersionSize&) {
      // at() throws if execute_plan fetches more often than the row expects, and the check on call
      // below catches fewer. The second row thus also proves that a failed original does not stop
      // the medium and the video.
      const bool ok = c.fetch_results.at(call++);
      if (ok) write_file(path, static_cast<std::size_t>(version.size));
      return ok;
    };
    Counter counter(0);
    AssetPlan plan = plan_asset(Logger::get("zelnor"), s, live_photo());
    execute_plan(Logger::get("zelnor"), s, fetch, counter, live_photo(), plan);
    EXPECT_EQ(call, c.fetch_results.size()) << c.name;
    EXPECT_EQ(plan.all_on_disk(), c.all_on_disk) << c.name;
    for (std::size_t i = 0; i < c.fetch_results.size(); ++i) {
      // Lines the results up with the end of the plan, as the present files come first in these
      // rows. With only the video fetched, 3 versions and 1 result give index 3 - 1 + 0 = 2, the
      // video; with three results the index starts at 0.
      const PlannedVersion& file = plan.versions[plan.versions.size() - c.fetch_results.size() + i];
      EXPECT_EQ(file.result, c.fetch_results[i] ? VersionResult::DOWNLOADED : VersionResult::FAILED) << c.name;
    }
  }
}

}  // namespace
}  // namespace zelnor
