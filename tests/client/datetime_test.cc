/*
 * Compares format_datetime with fixed texts and with what strftime writes for the same calendar
 * fields. Offsets, result lengths and single conversions are tested separately, so a failure
 * points at one of them. Values from naive_datetime have no offset to print, which is why %z
 * yields nothing for them.
 */
#include "client/datetime.h"

#include <ctime>
#include <string>

#include <gtest/gtest.h>

namespace zelnor {
namespace {

TEST(DateTimeTest, OffsetFormatsAsSignHoursMinutes) {
  // The last row is -12600 seconds, or three and a half hours: the hours must round toward zero to
  // give -0330, and the clock moves back to 20:30 of the previous day.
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
    // Each %Y gives four characters, so 63, 64 and 65 repeats make 252, 256 and 260, on both sides
    // of the 256 limit, and 300 make 1200.
    std::string pattern;
    std::string expected;
    for (int i = 0; i < repeats; ++i) {
      pattern += "%Y";
      expected += "2023";
    }
    EXPECT_EQ(format_datetime(value, pattern), expected) << repeats;
  }
  // The same lengths through strftime itself.
  for (const int repeats : {1, 90, 300}) {
    // May has three letters, so 90 repeats give 270 characters and 300 give 900.
    std::string pattern;
    std::string expected;
    for (int i = 0; i < repeats; ++i) {
      pattern += "%B";
      expected += "May";
    }
    EXPECT_EQ(format_datetime(value, pattern), expected) << repeats;
  }
  EXPECT_EQ(format_datetime(value, ""), "");
  // strftime returns 0 both for an empty result and for a buffer that is too small, so a pattern
  // that yields nothing is a case of its own.
  EXPECT_EQ(format_datetime(value, "%z"), "");
}

TEST(DateTimeTest, NumericConversionsReadAsStrftimeWritesThem) {
  // What strftime writes for the calendar fields (no %z or %Z here, which
  // naive values drop).
  const auto by_strftime = [](const DateTime& value, const std::string& pattern) {
    const std::tm tm = calendar_fields(value);
    char text[256];
    return std::string(text, std::strftime(text, sizeof text, pattern.c_str(), &tm));
  };
  // The years 999 and 10000 fall outside four digits. The last value is 30 hours after the epoch
  // plus 19800 seconds, so its fields read 11:30 on 2 January 1970.
  const DateTime dates[] = {
      naive_datetime(2024, 2, 29, 23, 59, 59), naive_datetime(999, 1, 2, 3, 4, 5),
      naive_datetime(1000, 12, 31),           naive_datetime(9999, 12, 31, 1),
      naive_datetime(10000, 1, 1),            DateTime{SysMicros{std::chrono::hours(30)}, 19800, "IST"},
  };
  // The last pattern is built with its length to keep the NUL inside it. strftime stops at that
  // NUL, so just the year is expected.
  const std::string patterns[] = {
      "%Y/%m/%d", "%H:%M:%S", "%Y-%m-%d %H:%M:%S", "%Y:%m:%d %H:%M:%S", "100%% %Y", "%%Y", "%Y%",
      "%-d", "%e", "%y", "%Y%B", "plain", std::string("%Y\0%m", 5),
  };
  for (const DateTime& date : dates) {
    for (const std::string& pattern : patterns) {
      EXPECT_EQ(format_datetime(date, pattern), by_strftime(date, pattern)) << pattern << " " << datetime_text(date);
    }
  }
}

}  // namespace
}  // namespace zelnor
