// Several downloads in flight at once: the same tree as one at a time, the
// same guarantees per file, and a server that refuses is not hammered.

#include <algorithm>
#include <chrono>
#include <map>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/pass/e2e_support.h"

namespace zelnor::testing {
namespace {

// Number of the first output line that holds every piece (paths in log lines
// are shortened in their middle, so the pieces are the line's ends); -1 if none.
int line_with(const std::string& output, const std::vector<std::string>& pieces) {
  std::istringstream lines(output);
  int number = 0;
  for (std::string line; std::getline(lines, line); ++number) {
    if (std::all_of(pieces.begin(), pieces.end(),
                    [&](const std::string& piece) { return line.find(piece) != std::string::npos; })) {
      return number;
    }
  }
  return -1;
}

json generated(const std::string& id, const std::string& filename, std::int64_t date_ms, json versions) {
  return {{"id", id}, {"filename", filename}, {"date", date_ms}, {"versions", std::move(versions)}};
}

// Photos P0, P1, ... named IMG_<first>.JPG, IMG_<first+1>.JPG, ..., a minute apart.
json numbered_photos(int count, int first) {
  json assets = json::array();
  for (int i = 0; i < count; ++i) {
    assets.push_back(text_asset("P" + std::to_string(i), "IMG_" + std::to_string(first + i) + ".JPG",
                                BASE_MS - i * 60'000, {{"original", text_version("photo " + std::to_string(i))}}));
  }
  return assets;
}

// A library that exercises every naming rule: JPEGs to stamp, two pairs of
// same-named photos of different sizes (one pair on one day, so the second
// is told apart by its size), a live photo, a movie, and scaled versions.
json mixed_library() {
  json assets = json::array();
  for (int i = 0; i < 12; ++i) {
    assets.push_back(generated("PHOTO" + std::to_string(i), "IMG_" + std::to_string(1000 + i) + ".JPG",
                               BASE_MS - i * 3'600'000, {{"original", {{"size", 20000 + 997 * i}}}}));
  }
  assets.push_back(generated("TWIN1", "IMG_7777.JPG", BASE_MS - 60'000, {{"original", {{"size", 30001}}}}));
  assets.push_back(generated("TWIN2", "IMG_7777.JPG", BASE_MS - 120'000, {{"original", {{"size", 30002}}}}));
  assets.push_back(generated("TWIN3", "IMG_7777.JPG", BASE_MS - 180'000, {{"original", {{"size", 30003}}}}));
  assets.push_back(generated("LIVE", "IMG_2000.HEIC", BASE_MS - DAY_MS,
                             {{"original", {{"size", 25000}}}, {"live_original", {{"size", 40000}}}}));
  assets.push_back(generated("MOVIE", "VID_3000.MOV", BASE_MS - 2 * DAY_MS, {{"original", {{"size", 60000}}}}));
  assets.push_back(generated("SCALED", "IMG_4000.JPG", BASE_MS - 3 * DAY_MS,
                             {{"original", {{"size", 22000}}}, {"medium", {{"size", 9000}}}, {"thumb", {{"size", 3000}}}}));
  return assets;
}

// Every file below the download folder: bytes and modification time.
struct FileState {
  std::string bytes;
  std::int64_t mtime;
  bool operator==(const FileState&) const = default;
  friend void PrintTo(const FileState& file, std::ostream* out) {
    *out << file.bytes.size() << " bytes, mtime " << file.mtime;
  }
};

class ParallelDownloadTest : public EndToEndTest {
 protected:
  std::map<std::string, FileState> snapshot() const {
    std::map<std::string, FileState> files;
    // A sidecar's time is the moment it was written; a photo's is the photo's own.
    for (const auto& [name, bytes] : tree()) {
      files[name] = {bytes, name.ends_with(".xmp") ? 0 : mtime_of(download_dir() / name)};
    }
    return files;
  }
  void clear_tree() { start_afresh(); }
  // Each answer waits before its first byte, so transfers overlap.
  void pace(int delay_ms, std::uint64_t rate = 0) {
    standin_->add_fault({{"kind", "pace"}, {"path", "/content/"}, {"delay_ms", delay_ms}, {"rate", rate}});
  }
};

TEST_F(ParallelDownloadTest, EightAtOnceLeaveTheTreeOfOneAtATime) {
  start(mixed_library());
  pace(100);
  const std::vector<std::vector<std::string>> option_sets = {
      {},
      {"--set-exif-datetime", "--xmp-sidecar"},
      {"--size", "original", "--size", "medium", "--size", "thumb", "--folder-structure", "none"},
      {"--file-match-policy", "name-id7", "--live-photo-size", "medium"},
  };
  for (const auto& options : option_sets) {
    std::string label;
    for (const auto& option : options) label += option + " ";
    clear_tree();
    const ZelnorResult one = zelnor(options);
    ASSERT_EQ(one.status, 0) << label << one.out;
    const auto sequential = snapshot();
    ASSERT_GE(sequential.size(), 17u) << label;

    clear_tree();
    std::vector<std::string> parallel_options = options;
    parallel_options.insert(parallel_options.end(), {"--parallel-downloads", "8"});
    const ZelnorResult eight = zelnor(parallel_options);
    ASSERT_EQ(eight.status, 0) << label << eight.out;
    EXPECT_EQ(snapshot(), sequential) << label;
    EXPECT_EQ(count_lines_with(eight.out, "INFO     Downloaded "), count_lines_with(one.out, "INFO     Downloaded "))
        << label;

    // And a second pass with eight finds everything present.
    standin_->clear_requests();
    ASSERT_EQ(zelnor(parallel_options).status, 0) << label;
    EXPECT_EQ(content_requests(), 0u) << label;
  }
}

TEST_F(ParallelDownloadTest, SameNamedPhotosInFlightTogetherGetTheirSequentialNames) {
  // All three start together and take a while: none is on disk when the
  // next one is planned.
  start(json::array({
      text_asset("FIRST", "IMG_0005.JPG", BASE_MS, {{"original", text_version("first")}}),
      text_asset("SECOND", "IMG_0005.JPG", BASE_MS - 60'000, {{"original", text_version("second!")}}),
      text_asset("THIRD", "IMG_0005.JPG", BASE_MS - 120'000, {{"original", text_version("first")}}),
  }));
  pace(500);
  const ZelnorResult result = zelnor({"--parallel-downloads", "8"});
  ASSERT_EQ(result.status, 0) << result.out;
  // The third has the first's name and size but is another photo for the
  // service: a file on its way for another asset is never this one's.
  EXPECT_EQ(tree(), (std::map<std::string, std::string>{{at(BASE_MS, "IMG_0005.JPG"), "first"},
                                                        {at(BASE_MS, "IMG_0005-7.JPG"), "second!"},
                                                        {at(BASE_MS, "IMG_0005-5.JPG"), "first"}}))
      << result.out;
  EXPECT_EQ(content_requests(), 3u);
  EXPECT_EQ(count_lines_with(result.out, "IMG_0005.JPG already exists"), 0) << result.out;
}

TEST_F(ParallelDownloadTest, DeleteAfterDownloadDeletesEachAssetOnceAfterItsFilesAreWhole) {
  json assets = json::array();
  for (int i = 0; i < 12; ++i) {
    assets.push_back(generated("P" + std::to_string(i), "IMG_" + std::to_string(5000 + i) + ".HEIC",
                               BASE_MS - i * 60'000,
                               {{"original", {{"size", 30000 + i}}}, {"live_original", {{"size", 20000 + i}}}}));
  }
  start(assets);
  pace(150);
  // One video part breaks off on every try: its asset is not all on disk and stays in the cloud.
  standin_->add_fault({{"kind", "break"}, {"path", "/content/0/5/resOriginalVidCompl"}, {"after_bytes", 100},
                       {"times", 0}});
  const ZelnorResult result = zelnor({"--delete-after-download", "--parallel-downloads", "8"});
  // The broken file makes the run incomplete.
  ASSERT_EQ(result.status, 3) << result.out;

  const std::vector<std::string> deleted = deleted_by_client(*standin_);
  EXPECT_EQ(deleted.size(), 11u) << result.out;
  EXPECT_EQ(std::set<std::string>(deleted.begin(), deleted.end()).size(), deleted.size()) << "deleted twice";
  EXPECT_EQ(standin_->requests_to("/records/modify").size(), 11u);
  for (int i = 0; i < 12; ++i) {
    const std::string name = "IMG_" + std::to_string(5000 + i);
    const std::string photo = (download_dir() / at(BASE_MS - i * 60'000, name + ".HEIC")).string();
    const std::string video = (download_dir() / at(BASE_MS - i * 60'000, name + "_HEVC.MOV")).string();
    const bool whole = fs::exists(photo) && fs::file_size(photo) == static_cast<std::uintmax_t>(30000 + i) &&
                       fs::exists(video) && fs::file_size(video) == static_cast<std::uintmax_t>(20000 + i);
    const bool was_deleted = std::find(deleted.begin(), deleted.end(), "P" + std::to_string(i) + "-A") != deleted.end();
    EXPECT_EQ(was_deleted, whole) << name;
    if (!was_deleted) continue;
    // Deleted only after both of its files were reported in place.
    const int deleted_at = line_with(result.out, {"INFO     Deleted " + name + ".HEIC in iCloud"});
    ASSERT_GE(deleted_at, 0) << name << result.out;
    for (const std::string& file : {"/" + name + ".HEIC", "/" + name + "_HEVC.MOV"}) {
      const int downloaded_at = line_with(result.out, {"INFO     Downloaded ", file});
      EXPECT_GE(downloaded_at, 0) << file;
      EXPECT_LT(downloaded_at, deleted_at) << file;
    }
  }
}

// Deletions settle behind the walk; the next listing page must still start
// where the deleted assets were, or assets of later pages are never seen.
TEST_F(ParallelDownloadTest, DeletionsAcrossPagesVisitEveryAssetOnce) {
  constexpr int COUNT = 230;  // three pages
  start(numbered_photos(COUNT, 10000));
  pace(20);
  const ZelnorResult result = zelnor({"--delete-after-download", "--parallel-downloads", "8"});
  ASSERT_EQ(result.status, 0) << result.out;
  EXPECT_EQ(tree().size(), static_cast<std::size_t>(COUNT));
  const std::vector<std::string> names = deleted_by_client(*standin_);
  const std::set<std::string> deleted(names.begin(), names.end());
  EXPECT_EQ(deleted.size(), static_cast<std::size_t>(COUNT));
  EXPECT_EQ(standin_->requests_to("/records/modify").size(), static_cast<std::size_t>(COUNT));
  EXPECT_EQ(count_lines_with(result.out, "INFO     Summary: 230 assets, 230 files downloaded, 0 already present, 0 failed, 230 deleted "
                                         "in iCloud, 0 deleted locally"),
            1)
      << result.out;
}

TEST_F(ParallelDownloadTest, RefusalsWithRetryAfterAreWaitedOutAndTheRunFinishes) {
  start(numbered_photos(10, 6000));
  pace(50);
  standin_->add_fault({{"path", "/content/"}, {"status", 503}, {"times", 6}, {"headers", {{"Retry-After", "1"}}}});
  const auto started = std::chrono::steady_clock::now();
  const ZelnorResult result = zelnor({"--parallel-downloads", "8"});
  ASSERT_EQ(result.status, 0) << result.out;
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(1)) << "Retry-After not waited";
  EXPECT_EQ(tree().size(), 10u) << result.out;
  // Every refusal cost one request, and every file one more.
  EXPECT_EQ(content_requests(), 16u);
  EXPECT_EQ(count_lines_with(result.out, "ERROR    "), 0) << result.out;
}

}  // namespace
}  // namespace zelnor::testing
