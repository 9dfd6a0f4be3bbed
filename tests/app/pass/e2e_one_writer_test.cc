// One writer per file: two files of the same bytes in one folder, and a
// folder that ignores letter case, never let one transfer write into, or
// rename over, another one's file.

#include <sys/mount.h>
#include <unistd.h>

#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/pass/e2e_support.h"

namespace zelnor::testing {
namespace {

// Two photos of one master in iCloud (a photo imported twice): one checksum,
// one day, two names, bytes of the same length that differ.
json one_checksum_twice(std::size_t size) {
  std::string first(size, 'a');
  std::string second(size, 'b');
  first.replace(0, 6, "first ");
  second.replace(0, 7, "second ");
  json assets = json::array();
  assets.push_back({{"id", "DUP"}, {"asset_id", "DUP-A"}, {"filename", "IMG_0001.JPG"}, {"date", BASE_MS},
                    {"versions", {{"original", text_version(first)}}}});
  assets.push_back({{"id", "DUP"}, {"asset_id", "DUP-B"}, {"filename", "IMG_0002.JPG"}, {"date", BASE_MS - 60'000},
                    {"versions", {{"original", text_version(second)}}}});
  return assets;
}

TEST_F(EndToEndTest, TwoFilesOfOneChecksumInOneFolderEachGetTheirOwnBytes) {
  constexpr std::size_t SIZE = 400'000;
  const json assets = one_checksum_twice(SIZE);
  start(assets);
  const std::string first = assets[0]["versions"]["original"]["text"];
  const std::string second = assets[1]["versions"]["original"]["text"];
  // Both in flight together; the second slower and cut once, so that it
  // resumes from whatever its temporary file holds by then.
  standin_->add_fault({{"kind", "pace"}, {"path", "/content/0/0/"}, {"delay_ms", 100}, {"rate", 2'000'000}});
  standin_->add_fault({{"kind", "pace"}, {"path", "/content/0/1/"}, {"delay_ms", 50}, {"rate", 800'000}});
  standin_->add_fault({{"kind", "break"}, {"path", "/content/0/1/"}, {"after_bytes", 150'000}, {"times", 1}});
  const ZelnorResult result = zelnor({"--parallel-downloads", "4"});
  EXPECT_EQ(result.status, 0) << result.out;
  const auto files = tree();
  const auto one = files.find(at(BASE_MS, "IMG_0001.JPG"));
  const auto two = files.find(at(BASE_MS - 60'000, "IMG_0002.JPG"));
  ASSERT_NE(one, files.end()) << result.out;
  ASSERT_NE(two, files.end()) << result.out;
  EXPECT_TRUE(one->second == first) << "IMG_0001.JPG holds wrong bytes\n" << result.out;
  EXPECT_TRUE(two->second == second) << "IMG_0002.JPG holds wrong bytes\n" << result.out;
  EXPECT_EQ(files.size(), 2u) << "a temporary file was left behind";
  EXPECT_EQ(count_lines_with(result.out, "Cannot read the length of"), 0) << result.out;
}

// A FAT file system in an image file, mounted through a loop device while it lives.
class FatImage {
 public:
  explicit FatImage(const fs::path& folder) : image_(folder / "fat.img"), mount_(folder / "fat") {
    if (::geteuid() != 0) {
      why_ = "mounting needs root";
      return;
    }
    fs::create_directories(mount_);
    const std::string make = "truncate -s 16M '" + image_.string() + "' && mkfs.vfat '" + image_.string() +
                             "' >/dev/null 2>&1 && mount -o loop '" + image_.string() + "' '" + mount_.string() +
                             "' 2>/dev/null";
    if (std::system(make.c_str()) != 0) {
      why_ = "mkfs.vfat (dosfstools) or a loop mount of vfat is not available";
      return;
    }
    mounted_ = true;
  }
  ~FatImage() {
    if (mounted_) ::umount2(mount_.c_str(), MNT_DETACH);
  }
  FatImage(const FatImage&) = delete;
  FatImage& operator=(const FatImage&) = delete;
  [[nodiscard]] bool mounted() const { return mounted_; }
  [[nodiscard]] const std::string& why_not() const { return why_; }
  [[nodiscard]] const fs::path& path() const { return mount_; }

 private:
  fs::path image_;
  fs::path mount_;
  bool mounted_ = false;
  std::string why_;
};

// On a folder that ignores letter case, two photos of one day named
// IMG_0001.JPG and IMG_0001.jpg, both in flight, must not end as one file.
TEST_F(EndToEndTest, NamesDifferingOnlyInCaseKeepTwoFilesOnAFatFolder) {
  FatImage fat(work_.path());
  if (!fat.mounted()) GTEST_SKIP() << "No FAT image could be mounted here (" << fat.why_not() << "); skipped";
  const std::string upper(30'000, 'U');
  const std::string lower(31'000, 'l');
  start(json::array({text_asset("UP", "IMG_0001.JPG", BASE_MS, {{"original", text_version(upper)}}),
                     text_asset("LOW", "IMG_0001.jpg", BASE_MS - 60'000, {{"original", text_version(lower)}})}));
  standin_->add_fault({{"kind", "pace"}, {"path", "/content/"}, {"delay_ms", 300}});
  std::vector<std::string> args = {"--password-provider", "parameter", "--no-progress-bar", "-u",
                                   "user@example.com", "-p", "password", "--cookie-directory",
                                   cookies_.path().string(), "-d", (fat.path() / "photos").string(),
                                   "--parallel-downloads", "4"};
  const ZelnorResult result = run_zelnor(args, {{"ZELNOR_SERVICE_ORIGIN", standin_->origin()}}, work_.path());
  ASSERT_EQ(result.status, 0) << result.out;
  std::multiset<std::string> contents;
  for (const auto& [name, bytes] : tree_of(fat.path() / "photos")) contents.insert(bytes);
  EXPECT_EQ(contents, (std::multiset<std::string>{upper, lower})) << result.out;
}

}  // namespace
}  // namespace zelnor::testing
