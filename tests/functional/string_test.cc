/*
 * Checks the string helpers against literal inputs, many of them edge cases such as empty text,
 * empty separators and non-ASCII letters. Several helpers take their setting first and return a
 * function that is then applied to the text, which lets them be combined with compose.
 */
#include "functional/string.h"

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "functional/core.h"

namespace zelnor::functional {
namespace {

TEST(StringTest, StripAndCaseMapping) {
  struct Case { const char* input; const char* stripped; const char* lowered; const char* uppered; };
  // Mapping can change the length: ß becomes SS, and İ becomes i plus a combining dot. Stripping
  // also removes the ideographic and no-break spaces.
  static const Case cases[] = {
      {"  Abc \t\n", "Abc", "  abc \t\n", "  ABC \t\n"},
      {"\u3000Straße\u00a0", "Straße", "\u3000straße\u00a0", "\u3000STRASSE\u00a0"},
      {"İ", "İ", "i\u0307", "İ"},
      {"ΟΔΟΣ", "ΟΔΟΣ", "οδος", "ΟΔΟΣ"},
      {"", "", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(strip(c.input), c.stripped) << c.input;
    EXPECT_EQ(lower(c.input), c.lowered) << c.input;
    EXPECT_EQ(upper(c.input), c.uppered) << c.input;
  }
  EXPECT_EQ(strip_and_lower("  HeLLo  "), "hello");
}

TEST(StringTest, Tests) {
  EXPECT_TRUE(startswith("IMG")("IMG_0001"));
  EXPECT_FALSE(startswith("IMG")("img_0001"));
  EXPECT_TRUE(contains("_00")("IMG_0001"));
  EXPECT_TRUE(eq("a")("a"));
  EXPECT_FALSE(eq("a")("A"));
  EXPECT_TRUE(is_empty(""));
  EXPECT_TRUE(is_not_empty(" "));
}

TEST(StringTest, EndswithAlternativesAndWithLower) {
  auto is_jpeg = endswith(std::set<std::string>{".jpg", ".jpeg"});
  EXPECT_TRUE(is_jpeg("a.jpg"));
  EXPECT_TRUE(is_jpeg("a.jpeg"));
  EXPECT_FALSE(is_jpeg("a.JPG"));
  // The right-hand function runs first: a.JPG becomes a.jpg, then the suffix is tested.
  EXPECT_TRUE(compose(is_jpeg, lower)("a.JPG"));
  EXPECT_TRUE(endswith(".mov")("a.mov"));
}

TEST(StringTest, ReplaceSplitJoin) {
  // Matches are taken from the left without overlap, so the first two letters become b and the
  // third stays.
  EXPECT_EQ(replace("aa", "b")("aaa"), "ba");
  EXPECT_EQ(replace("", "-")("ab"), "-a-b-");
  EXPECT_EQ(split(",")("a,,b"), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(split("::")("whole"), (std::vector<std::string>{"whole"}));
  EXPECT_EQ(split(",")(""), (std::vector<std::string>{""}));
  // The error comes when the splitter is built, before it gets any text.
  EXPECT_THROW(split(""), ValueError);
  EXPECT_EQ(join(", ")(std::vector<std::string>{"a", "b"}), "a, b");
  EXPECT_EQ(join(", ")(std::vector<std::string>{}), "");
}

TEST(StringTest, ReplaceExtension) {
  // Only a dot in the last path component counts, and leading dots start no extension: dir/..x
  // stays whole, while dir/.a.b loses just .b. A trailing dot counts as an empty extension and is
  // replaced.
  struct Case { const char* name; const char* result; } cases[] = {
      {"IMG_0001.HEIC", "IMG_0001.MOV"}, {"noextension", "noextension"}, {"a.b.c", "a.b.MOV"},
      {".profile", ".profile"},          {"dir.x/file", "dir.x/file"},   {"dir/..x", "dir/..x"},
      {"dir/.a.b", "dir/.a.MOV"},        {"a.", "a.MOV"},
  };
  for (const auto& c : cases) EXPECT_EQ(replace_extension(".MOV")(c.name), c.result) << c.name;
}

}  // namespace
}  // namespace zelnor::functional
