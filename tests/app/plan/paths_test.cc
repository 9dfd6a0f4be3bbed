/*
 * Compares the results of joining two paths and of adding a size to a file name with literal
 * expected strings.
 */
#include "app/plan/paths.h"

#include <gtest/gtest.h>

namespace zelnor {
namespace {

TEST(PathsTest, JoinsWithAbsoluteChildWinning) {
  EXPECT_EQ(join_path("/d", "2024/01"), "/d/2024/01");
  // An empty child leaves the parent as it is, trailing slash included.
  EXPECT_EQ(join_path("/d/", ""), "/d/");
  EXPECT_EQ(join_path("/d", "/abs/2024"), "/abs/2024");
}

TEST(PathsTest, InsertsSizeBeforeTheExtensionOfTheFileName) {
  static const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"/d/2024/IMG_1.HEIC", "/d/2024/IMG_1-1234.HEIC"},
      {"/d/a.b.JPG", "/d/a.b-1234.JPG"},
      {"/d.x/IMG", "/d.x/IMG"},  // the folder's dot is not the extension
      {"IMG", "IMG"},
  };
  for (const auto& c : cases) EXPECT_EQ(add_size_to_path(c.in, 1234), c.out) << c.in;
}

}  // namespace
}  // namespace zelnor
