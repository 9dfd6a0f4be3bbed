#include "client/log.h"

#include <chrono>

#include <gtest/gtest.h>

#include "support/time_zone.h"

namespace zelnor {
namespace {

using testing::ScopedTimeZone;

LogRecord record_at(std::chrono::system_clock::time_point time, LogSeverity severity, std::string message) {
  return LogRecord{"zelnor", severity, std::move(message), time};
}

TEST(FormatLogLine, StampLevelPaddedToEightAndMessage) {
  const ScopedTimeZone utc("UTC");
  const auto time = std::chrono::system_clock::from_time_t(1700000000);  // 2023-11-14 22:13:20 UTC
  struct Case {
    LogSeverity severity;
    std::string line;
  };
  for (const Case& c : {Case{LogSeverity::DEBUG, "2023-11-14 22:13:20 DEBUG    a b"},
                        Case{LogSeverity::INFO, "2023-11-14 22:13:20 INFO     a b"},
                        Case{LogSeverity::WARNING, "2023-11-14 22:13:20 WARNING  a b"},
                        Case{LogSeverity::ERROR, "2023-11-14 22:13:20 ERROR    a b"}}) {
    EXPECT_EQ(format_log_line(record_at(time, c.severity, "a b")), c.line);
  }
  EXPECT_EQ(format_log_line(record_at(time, LogSeverity::INFO, "")), "2023-11-14 22:13:20 INFO     ");
}

// The local time of a second is kept for the lines that follow within it:
// a time zone set in between must still show.
TEST(FormatLogLine, FollowsTheTimeZoneWithinOneSecond) {
  const auto time = std::chrono::system_clock::from_time_t(1700000000);
  std::string in_utc;
  std::string in_tokyo;
  {
    const ScopedTimeZone utc("UTC");
    in_utc = format_log_line(record_at(time, LogSeverity::INFO, "x"));
  }
  {
    const ScopedTimeZone tokyo("Asia/Tokyo");
    in_tokyo = format_log_line(record_at(time, LogSeverity::INFO, "x"));
  }
  EXPECT_EQ(in_utc, "2023-11-14 22:13:20 INFO     x");
  EXPECT_EQ(in_tokyo, "2023-11-15 07:13:20 INFO     x");
  const ScopedTimeZone utc("UTC");
  EXPECT_EQ(format_log_line(record_at(time + std::chrono::milliseconds(400), LogSeverity::INFO, "x")), in_utc);
  EXPECT_EQ(format_log_line(record_at(time + std::chrono::seconds(1), LogSeverity::INFO, "x")),
            "2023-11-14 22:13:21 INFO     x");
}

}  // namespace
}  // namespace zelnor
