#include "client/paths.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <string_view>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace zelnor {
namespace {

TEST(PathsTest, NormalisesLexically) {
  static const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"", "."},           {".", "."},           {"a//b/./c/", "a/b/c"}, {"a/b/../c", "a/c"},
      {"/x/../..", "/"},   {"./photos", "photos"}, {"../p/", "../p"},    {"~/p", "~/p"},
      {"/d/2024/01/02", "/d/2024/01/02"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalise_path(c.in), c.out) << c.in;
}

// Paths that look folded but are not, next to ones that are: the answer is
// always the lexical fold's.
TEST(PathsTest, AgreesWithTheLexicalFoldOnNearlyFoldedPaths) {
  for (const char* path : {"/", "//", "///a", "a/", "/a/", "a/.", "a/..", "./a", "../a", "a/.b", "a/..b",
                           "a/b..", "...", "/a/b/c.JPG", "x", ".hidden/y", "a//b", "/d/2024/01/02/IMG_1.HEIC"}) {
    std::string expected = std::filesystem::path(path).lexically_normal().string();
    while (expected.size() > 1 && expected.back() == '/') expected.pop_back();
    if (expected.empty()) expected = ".";
    EXPECT_EQ(normalise_path(path), expected) << path;
    // The quick check's "yes" is the fold's own answer; its "no" leaves to the
    // fold only paths it changes, and a leading "..", which it keeps.
    if (is_normal_path(path)) {
      EXPECT_EQ(expected, path) << path;
    } else {
      EXPECT_TRUE(expected != path || std::string_view(path).starts_with("../")) << path;
    }
  }
}

}  // namespace
// The probe of a folder's case rule leaves nothing behind, also not what a
// probe killed half-way left in a photo folder.
TEST(PathsTest, ACaseProbeRemovesWhatAKilledProbeLeft) {
  testing::TempDir dir;
  const std::filesystem::path left = dir.path() / ".zelnor-case-probe.tmp";
  std::ofstream(left).close();
  const struct timespec old[2] = {{std::time(nullptr) - 60, 0}, {std::time(nullptr) - 60, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, left.c_str(), old, 0), 0);
  EXPECT_FALSE(folder_ignores_case(dir.path().string()));  // tmpfs and ext4 tell case apart
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

}  // namespace zelnor
