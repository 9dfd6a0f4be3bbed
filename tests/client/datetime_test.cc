#include "client/datetime.h"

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

}  // namespace
}  // namespace zelnor
