/*
 * Checks helpers that merge lists of pairs, split pairs by whether their value is present, wrap a
 * failing function's input into its error, and decode bytes to UTF-8 text. Failures are compared
 * by their exact message where the wording matters to a reader of the error.
 */
#include "functional/helpers.h"

#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace zelnor::functional {
namespace {

TEST(HelpersTest, FlatDictLastValueWinsFirstPositionKept) {
  // The second "a" changes the value to 3 but not the place, so "a" still comes before "b".
  std::vector<std::vector<std::pair<std::string, int>>> maps{{{"a", 1}, {"b", 2}}, {{"a", 3}}};
  auto merged = flat_dict(maps);
  ASSERT_EQ(merged.size(), 2u);
  EXPECT_EQ(merged.begin()->first, "a");
  EXPECT_EQ(merged.begin()->second, 3);
  EXPECT_EQ(std::next(merged.begin())->second, 2);
}

TEST(HelpersTest, PairsBySecondElement) {
  using Pair = std::pair<std::string, std::optional<int>>;
  // Being empty means nullopt here, so "c" with the value 0 belongs to the non-empty pairs.
  std::vector<Pair> pairs{{"a", 1}, {"b", std::nullopt}, {"c", 0}, {"d", std::nullopt}};
  EXPECT_EQ(collect(keys_for_empty_values(pairs)), (std::vector<std::string>{"b", "d"}));
  EXPECT_EQ(collect(keys_from_pairs(non_empty_pairs(pairs))), (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(collect(empty_pairs(pairs)).size(), 2u);
  EXPECT_EQ(collect(keys_from_pairs(pairs)).size(), 4u);
}

TEST(HelpersTest, WrapParamInExceptionKeepsTheCause) {
  auto parse = wrap_param_in_exception("Parsing", [](const std::map<std::string, std::string>&)
                                                      -> int { throw std::runtime_error("boom"); });
  try {
    parse(std::map<std::string, std::string>{{"key", "it's"}});
    FAIL() << "no error";
  } catch (const ValueError& error) {
    // The input is printed in Python's style, with the apostrophe inside the value escaped.
    EXPECT_STREQ(error.what(), "Invalid Input (Parsing): {'key': 'it\\'s'}");
    ASSERT_TRUE(error.cause());
    try {
      // The cause is kept as an exception pointer, so it has to be rethrown to check its type and
      // text.
      std::rethrow_exception(error.cause());
    } catch (const std::runtime_error& cause) {
      EXPECT_STREQ(cause.what(), "boom");
    }
  }
  EXPECT_EQ(wrap_param_in_exception("x", [](int v) { return v + 1; })(1), 2);
}

TEST(HelpersTest, BytesDecode) {
  EXPECT_EQ(bytes_decode("utf-8")(std::string("gr\xc3\xbc\xc3\x9f")), "grüß");
  EXPECT_EQ(bytes_decode("latin-1")(std::string("gr\xfc")), "grü");
  EXPECT_EQ(bytes_decode("ascii")(std::vector<unsigned char>{'o', 'k'}), "ok");
  try {
    // The position counts bytes from zero: "a" is 0, "b" is 1, and the bad byte is 2.
    bytes_decode("utf-8")(std::string("ab\xff"));
    FAIL() << "no error";
  } catch (const ValueError& error) {
    EXPECT_STREQ(error.what(), "'utf-8' codec can't decode byte 0xff in position 2");
  }
  EXPECT_THROW(bytes_decode("ascii")(std::string("\xc3\xbc")), ValueError);
  EXPECT_THROW(bytes_decode("utf-8")(std::string("\xed\xa0\x80")), ValueError);  // surrogate
  // An unknown codec name fails when the decoder is made, before it is given bytes.
  EXPECT_THROW(bytes_decode("klingon"), ValueError);
}

}  // namespace
}  // namespace zelnor::functional
