#include "client/paths.h"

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

}  // namespace
}  // namespace zelnor
