// A flaky link costs time, not files: broken transfers resume within the run,
// refusals are waited out, and each fault means the same with one download at
// a time as with several. Back-off pauses are shortened for the tests.

#include <sys/mount.h>
#include <sys/resource.h>

#include <csignal>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/pass/e2e_support.h"
#include "app/transfer/download_runner.h"

namespace zelnor::testing {
namespace {

constexpr int BODY_SIZE = 20000;

// Photos IMG_9000.JPG, ... with text bodies of BODY_SIZE bytes, a minute apart.
json photos(int count) {
  json assets = json::array();
  for (int i = 0; i < count; ++i) {
    std::string body(BODY_SIZE, static_cast<char>('a' + i % 26));
    body.replace(0, 8, "photo " + std::to_string(i % 100) + (i < 10 ? " " : ""));
    assets.push_back(text_asset("P" + std::to_string(i), "IMG_" + std::to_string(9000 + i) + ".JPG",
                                BASE_MS - i * 60'000, {{"original", text_version(body)}}));
  }
  return assets;
}

std::string body_of(const json& assets, int i) { return assets[i]["versions"]["original"]["text"]; }

fs::path photo_path(const fs::path& root, int i) {
  return root / at(BASE_MS - i * 60'000, "IMG_" + std::to_string(9000 + i) + ".JPG");
}

std::vector<fs::path> part_files(const fs::path& root) {
  std::vector<fs::path> parts;
  if (!fs::exists(root)) return parts;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.path().extension() == ".part") parts.push_back(entry.path());
  }
  return parts;
}

class FlakyLinkTest : public EndToEndTest, public ::testing::WithParamInterface<int> {
 protected:
  [[nodiscard]] std::vector<std::string> options(std::vector<std::string> more = {}) const {
    more.insert(more.end(), {"--parallel-downloads", std::to_string(GetParam())});
    return more;
  }
};

TEST_P(FlakyLinkTest, OneRunBringsEveryFileWholeThroughBreaksAndRefusals) {
  const json assets = photos(8);
  start(assets);
  // Bodies cut (no file more often than its tries allow), then refusals to wait out.
  standin_->add_fault({{"path", "/content/"}, {"kind", "break"}, {"after_bytes", 3000}, {"times", 4}});
  standin_->add_fault({{"path", "/content/"}, {"status", 503}, {"times", 3}, {"headers", {{"Retry-After", "0"}}}});
  const ZelnorResult result = zelnor(options());
  ASSERT_EQ(result.status, 0) << result.out;
  for (int i = 0; i < 8; ++i) EXPECT_EQ(read_bytes(photo_path(download_dir(), i)), body_of(assets, i)) << i;
  EXPECT_TRUE(part_files(download_dir()).empty());
  EXPECT_EQ(count_lines_with(result.out, "ERROR    "), 0) << result.out;
  EXPECT_GE(count_lines_with(result.out, "(the connection closed early); resuming in "), 1) << result.out;
  EXPECT_EQ(count_lines_with(result.out, "IOError"), 0) << result.out;
  EXPECT_EQ(count_lines_with(result.out, "Summary: 8 assets, 8 files downloaded, 0 already present, 0 failed, 0 deleted in iCloud, "
                                         "0 deleted locally, "),
            1)
      << result.out;
  // A resume asks for the rest only.
  bool ranged = false;
  for (const json& request : standin_->requests_to("/content/")) {
    for (const auto& [name, value] : request["headers"].items()) {
      if ((name == "Range" || name == "range") && value != "bytes=0-") ranged = true;
    }
  }
  EXPECT_TRUE(ranged);
}

TEST_P(FlakyLinkTest, AFileThatBreaksOnEveryTryFailsAloneAndTheNextRunResumesIt) {
  const json assets = photos(4);
  start(assets);
  // Asset 2 breaks off after 100 bytes on every try.
  const std::vector<int> fault = standin_->add_fault(
      {{"path", "/content/0/2/"}, {"kind", "break"}, {"after_bytes", 100}, {"times", 0}});
  const ZelnorResult first = zelnor(options());
  EXPECT_EQ(first.status, 3) << first.out;
  EXPECT_EQ(standin_->requests_to("/content/0/2/").size(), 5u);
  EXPECT_EQ(count_lines_with(first.out, "broke off at 0.5 of 20.0 kB (the connection closed early) on all 5 tries; "
                                        "the next run resumes it"),
            1)
      << first.out;
  EXPECT_EQ(count_lines_with(first.out, "try 5 of 5"), 1) << first.out;
  EXPECT_EQ(count_lines_with(first.out, "Summary: 4 assets, 3 files downloaded, 0 already present, 1 failed"), 1) << first.out;
  EXPECT_FALSE(fs::exists(photo_path(download_dir(), 2)));
  const std::vector<fs::path> parts = part_files(download_dir());
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(fs::file_size(parts[0]), 500u);

  standin_->clear_faults();
  standin_->clear_requests();
  const ZelnorResult second = zelnor(options());
  EXPECT_EQ(second.status, 0) << second.out;
  const auto asked = standin_->requests_to("/content/");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0]["headers"].value("Range", asked[0]["headers"].value("range", "")), "bytes=500-");
  EXPECT_EQ(read_bytes(photo_path(download_dir(), 2)), body_of(assets, 2));
  EXPECT_TRUE(part_files(download_dir()).empty());
}

TEST_P(FlakyLinkTest, AServiceThatRefusesEveryDownloadEndsTheAccountAsThrottled) {
  start(photos(12));
  // Retry-After 0: no waiting, so only the bounds keep the count down.
  standin_->add_fault({{"path", "/content/"}, {"status", 429}, {"times", 0}, {"headers", {{"Retry-After", "0"}}}});
  const ZelnorResult result = zelnor(options());
  EXPECT_EQ(result.status, 1) << result.out;
  // Five files refused to the end; files in flight beside them at most once more each.
  const std::size_t asked = content_requests();
  EXPECT_GE(asked, 5u * DownloadRunner::MAX_REFUSALS) << result.out;
  EXPECT_LE(asked, static_cast<std::size_t>(5 + GetParam()) * DownloadRunner::MAX_REFUSALS) << result.out;
  EXPECT_EQ(count_lines_with(result.out, "ERROR    Apple iCloud is temporary refusing to serve zelnor"), 1)
      << result.out;
  EXPECT_TRUE(tree().empty());
}

TEST_P(FlakyLinkTest, DownloadsThatBreakOnEveryTryEndTheAccountAsALostConnection) {
  start(photos(12));
  standin_->add_fault({{"path", "/content/"}, {"kind", "break"}, {"after_bytes", 100}, {"times", 0}});
  const ZelnorResult result = zelnor(options());
  EXPECT_EQ(result.status, 1) << result.out;
  EXPECT_EQ(count_lines_with(result.out, "downloads in a row broke off on every try"), 1) << result.out;
  // Five files tried to the end; files in flight beside them at most once more each.
  const std::size_t asked = content_requests();
  EXPECT_GE(asked, 5u * 5u) << result.out;
  EXPECT_LE(asked, static_cast<std::size_t>(5 + GetParam()) * 5u) << result.out;
}

// A file larger than the process may write (EFBIG) is a write error worth the
// disk line, but not a full disk: the other files still arrive.
TEST_P(FlakyLinkTest, AFileTooLargeToWriteGetsTheDiskLineAndCostsOnlyThatFile) {
  json assets = photos(4);
  const std::string big(300'000, 'z');
  assets[1]["versions"]["original"] = text_version(big);
  start(assets);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  rlimit small = saved;
  small.rlim_cur = 200'000;
  // Ignored, not fatal: the write then fails with EFBIG; the spawned program inherits both.
  const auto previous = std::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  const ZelnorResult result = zelnor(options());
  ::setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, previous);
  EXPECT_EQ(result.status, 3) << result.out;
  EXPECT_EQ(count_lines_with(result.out, "IOError while writing file to "), 1) << result.out;
  EXPECT_EQ(count_lines_with(result.out, "IOError while writing file to " + photo_path(download_dir(), 1).string()), 1)
      << result.out;
  EXPECT_EQ(count_lines_with(result.out, "Skipping this file... (File too large)"), 1) << result.out;
  EXPECT_FALSE(fs::exists(photo_path(download_dir(), 1)));
  for (int i : {0, 2, 3}) EXPECT_EQ(read_bytes(photo_path(download_dir(), i)), body_of(assets, i)) << i;
}

TEST_P(FlakyLinkTest, AFullDiskGetsTheDiskLineOnceAndEndsThePass) {
  start(photos(10));
  fs::create_directories(download_dir());
  // Room for about two files.
  if (::mount("tmpfs", download_dir().c_str(), "tmpfs", 0, "size=48k") != 0) {
    GTEST_SKIP() << "cannot mount a small tmpfs here (needs root)";
  }
  const ZelnorResult result = zelnor(options());
  ::umount2(download_dir().c_str(), MNT_DETACH);
  EXPECT_EQ(result.status, 3) << result.out;
  EXPECT_EQ(count_lines_with(result.out, "IOError while writing file to "), 1) << result.out;
  EXPECT_EQ(count_lines_with(result.out, "No space left on device"), 1) << result.out;
  EXPECT_EQ(count_lines_with(result.out, "All photos and videos have been downloaded"), 0) << result.out;
  // The pass ended: the files after the full disk were never asked for.
  EXPECT_LT(content_requests(), 10u - 2u) << result.out;
}

INSTANTIATE_TEST_SUITE_P(OneAndFourAtOnce, FlakyLinkTest, ::testing::Values(1, 4),
                         [](const ::testing::TestParamInfo<int>& param) { return "N" + std::to_string(param.param); });

}  // namespace
}  // namespace zelnor::testing
