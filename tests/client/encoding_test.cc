/*
 * Checks base64 in both directions and UTF-8 validation with small tables of accepted and rejected
 * texts.
 */
#include "client/encoding.h"

#include <gtest/gtest.h>

namespace zelnor {
namespace {

TEST(EncodingTest, Base64RoundTripsAndRejectsForeignText) {
  // The bytes fb ff split into the six-bit values 62, 63 and 60, which covers both "+" and "/".
  static const struct {
    const char* bytes;
    const char* text;
  } cases[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"AaBbCc", "QWFCYkNj"},
               {"\xfb\xff", "+/8="}};
  for (const auto& c : cases) {
    EXPECT_EQ(base64_encode(c.bytes), c.text);
    EXPECT_EQ(base64_decode(c.text), c.bytes) << c.text;
  }
  EXPECT_EQ(base64_decode("Zm8"), "fo");
  // Decoding is strict: one bad character, space or misplaced "=" rejects the whole text.
  for (const char* bad : {"Zm9v!", "Z", "Zm-v", "Zm9v Zg==", "Zg=x"}) {
    EXPECT_EQ(base64_decode(bad), std::nullopt) << bad;
  }
}

TEST(EncodingTest, Utf8Validation) {
  for (const char* good : {"", "abc", "Café", "日本", "\xf0\x9f\x93\xb7"}) {
    EXPECT_TRUE(is_valid_utf8(good)) << good;
  }
  for (const char* bad : {"\xff", "\xc3", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "a\x80"}) {
    EXPECT_FALSE(is_valid_utf8(bad)) << bad;
  }
}

}  // namespace
}  // namespace zelnor
