#include "client/datetime.h"

#include <string>

#include <gtest/gtest.h>

namespace zelnor {
namespace {

TEST(DateTimeTest, OffsetFormatsAsSignHoursMinutes) {
  const struct {
    int offset;
    const char* text;
  } cases[] = {
      {0, "1970-01-01T00:00:00+0000"},
      {3600, "1970-01-01T01:00:00+0100"},
      {-12600, "1969-12-31T20:30:00-0330"},
  };
  for (const auto& [offset, text] : cases) {
    SCOPED_TRACE(text);
    DateTime value{SysMicros{}, offset, ""};
    EXPECT_EQ(format_datetime(value, "%Y-%m-%dT%H:%M:%S%z"), text);
  }
  EXPECT_EQ(format_datetime(naive_datetime(2023, 5, 1, 14), "%H%z"), "14");
}

TEST(DateTimeTest, LongAndEmptyTextsFormatWhole) {
  const DateTime value = naive_datetime(2023, 5, 1, 14);
  // Past the first buffer's 256 bytes, and past the next one's 1024.
  for (const int repeats : {1, 63, 64, 65, 300}) {
    std::string pattern;
    std::string expected;
    for (int i = 0; i < repeats; ++i) {
      pattern += "%Y";
      expected += "2023";
    }
    EXPECT_EQ(format_datetime(value, pattern), expected) << repeats;
  }
  EXPECT_EQ(format_datetime(value, ""), "");
  EXPECT_EQ(format_datetime(value, "%z"), "");
}

}  // namespace
}  // namespace zelnor
