// The download record on a disk that fills up or cannot be written: one line
// that says why, the pass ends with status 3 and loses nothing, and the next
// pass with room goes on.

#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/pass/e2e_support.h"

namespace zelnor::testing {
namespace {

// A small tmpfs mounted while it lives; needs root.
class SmallDisk {
 public:
  SmallDisk(const fs::path& path, const std::string& size) : path_(path) {
    fs::create_directories(path_);
    const std::string options = "size=" + size;
    mounted_ = ::geteuid() == 0 && ::mount("tmpfs", path_.c_str(), "tmpfs", 0, options.c_str()) == 0;
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;
  [[nodiscard]] bool mounted() const { return mounted_; }
  [[nodiscard]] std::uintmax_t free_bytes() const {
    struct statvfs info {};
    return ::statvfs(path_.c_str(), &info) == 0 ? info.f_bavail * info.f_frsize : 0;
  }
  bool read_only(bool on) {
    return ::mount("tmpfs", path_.c_str(), "tmpfs", MS_REMOUNT | (on ? MS_RDONLY : 0), nullptr) == 0;
  }

 private:
  fs::path path_;
  bool mounted_ = false;
};

class RecordDiskTest : public EndToEndTest {
 protected:
  ZelnorResult run(const fs::path& cookies, std::vector<std::string> options = {}) {
    std::vector<std::string> args = {"--password-provider", "parameter", "--no-progress-bar", "-u",
                                     "user@example.com", "-p", "password", "--cookie-directory", cookies.string(),
                                     "-d", download_dir().string()};
    args.insert(args.end(), options.begin(), options.end());
    return run_zelnor(args, {{"ZELNOR_SERVICE_ORIGIN", standin_->origin()}}, work_.path());
  }
};

json many_photos(int count) {
  json assets = json::array();
  for (int i = 0; i < count; ++i) {
    assets.push_back(text_asset("P" + std::to_string(i), "IMG_" + std::to_string(4000 + i) + ".JPG",
                                BASE_MS - i * 60'000, {{"original", text_version("photo " + std::to_string(i))}}));
  }
  return assets;
}

TEST_F(RecordDiskTest, AFullDiskUnderTheRecordEndsThePassAndTheNextOneGoesOn) {
  // Room for the record's log of a whole pass once the filler is gone.
  SmallDisk disk(work_.path() / "cookies", "16m");
  if (!disk.mounted()) GTEST_SKIP() << "A small tmpfs cannot be mounted here (needs root); skipped";
  const fs::path cookies = work_.path() / "cookies";
  constexpr int PHOTOS = 60;
  start(many_photos(PHOTOS));
  ASSERT_EQ(run(cookies, {"--recent", "2"}).status, 0);
  // What is left of the disk after a filler: a few pages, far less than the
  // rows of the pass need.
  {
    const std::uintmax_t keep = 12 * 1024;
    const std::uintmax_t free = disk.free_bytes();
    ASSERT_GT(free, keep);
    std::ofstream(cookies / "filler", std::ios::binary) << std::string(free - keep, 'f');
  }
  const ZelnorResult full = run(cookies, {"--parallel-downloads", "4"});
  EXPECT_EQ(full.status, 3) << full.out << full.err;
  EXPECT_EQ(count_lines_with(full.out, "database or disk is full; the pass ends here, and the next one with room goes on"), 1)
      << full.out;
  EXPECT_EQ(count_lines_with(full.out + full.err, "unexpected error"), 0) << full.out << full.err;
  EXPECT_EQ(count_lines_with(full.out, "INFO     Summary: "), 1) << full.out;
  // Whatever is under a final name is a whole photo.
  for (const auto& [name, bytes] : tree()) {
    if (name.ends_with(".part")) continue;
    EXPECT_EQ(bytes.rfind("photo ", 0), 0u) << name;
  }

  fs::remove(cookies / "filler");
  const ZelnorResult next = run(cookies);
  EXPECT_EQ(next.status, 0) << next.out;
  std::size_t photos = 0;
  for (const auto& [name, bytes] : tree()) photos += name.ends_with(".JPG") ? 1 : 0;
  EXPECT_EQ(photos, static_cast<std::size_t>(PHOTOS)) << next.out;
  // Nothing was lost: every file is proven, so every photo could go.
  const ZelnorResult proof = run(cookies, {"--keep-icloud-recent-days", "0", "--dry-run"});
  EXPECT_EQ(count_lines_with(proof.out, "no local file is known to hold it"), 0) << proof.out;
  EXPECT_EQ(count_lines_with(proof.out, "[DRY RUN] Would delete "), PHOTOS) << proof.out;
}

TEST_F(RecordDiskTest, ARecordThatCannotBeWrittenSaysWhyOnce) {
  SmallDisk disk(work_.path() / "cookies", "1m");
  if (!disk.mounted()) GTEST_SKIP() << "A small tmpfs cannot be mounted here (needs root); skipped";
  const fs::path cookies = work_.path() / "cookies";
  start(many_photos(2));
  ASSERT_EQ(run(cookies, {"--recent", "1"}).status, 0);
  ASSERT_TRUE(disk.read_only(true));
  const ZelnorResult result = run(cookies, {"--album-folders"});
  disk.read_only(false);
  EXPECT_EQ(count_lines_with(result.out, "ERROR    Cannot use the download record"), 1) << result.out;
  EXPECT_EQ(count_lines_with(result.out, "it cannot be written (Read-only file system)"), 1) << result.out;
  EXPECT_EQ(count_lines_with(result.out, "disk I/O error"), 0) << result.out;
}

}  // namespace
}  // namespace zelnor::testing
