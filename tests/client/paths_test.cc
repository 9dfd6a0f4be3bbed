#include "client/paths.h"

#include <filesystem>
#include <string_view>

#include <gtest/gtest.h>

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
}  // namespace zelnor
