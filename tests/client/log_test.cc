#include "client/log.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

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

// Every line goes to the sink set when it is logged, on every thread, also
// on a thread that wrote through an earlier one.
TEST(LogSink, EachLineGoesToTheSinkOfItsTime) {
  Logger& logger = Logger::get("zelnor.sinktest");
  logger.set_level(LogSeverity::INFO);
  std::mutex mutex;
  std::vector<std::string> seen;
  auto sink_named = [&](std::string name) {
    return [&, name](const LogRecord& record) {
      std::lock_guard lock(mutex);
      seen.push_back(name + ":" + record.message);
    };
  };
  std::condition_variable turn;
  int step = 0;
  auto wait_for = [&](int wanted) {
    std::unique_lock lock(mutex);
    turn.wait(lock, [&] { return step == wanted; });
  };
  auto go = [&](int next) {
    {
      std::lock_guard lock(mutex);
      step = next;
    }
    turn.notify_all();
  };
  set_log_sink(sink_named("a"));
  std::thread other([&] {
    logger.info("other 1");
    go(1);
    wait_for(2);
    logger.info("other 2");
    go(3);
  });
  wait_for(1);
  logger.info("main 1");
  set_log_sink(sink_named("b"));
  logger.info("main 2");
  go(2);
  wait_for(3);
  other.join();
  set_log_sink(nullptr);
  logger.set_level(std::nullopt);
  EXPECT_EQ(seen, (std::vector<std::string>{"a:other 1", "a:main 1", "b:main 2", "b:other 2"}));
}

// A sink may log, and may even set another sink while it runs: the sink
// under way stays whole to its end.
TEST(LogSink, ASinkThatLogsAndReplacesItselfRunsToItsEnd) {
  Logger& logger = Logger::get("zelnor.sinktest");
  logger.set_level(LogSeverity::INFO);
  std::vector<std::string> seen;
  const std::string mark(64, 'm');  // held by the sink, on the heap
  set_log_sink([&seen, mark, &logger](const LogRecord& record) {
    if (record.message != "outer") return;
    set_log_sink([&seen](const LogRecord& inner) { seen.push_back("new:" + inner.message); });
    logger.info("inner");
    seen.push_back("old:" + record.message + ":" + mark.substr(0, 2));
  });
  logger.info("outer");
  logger.info("after");
  set_log_sink(nullptr);
  logger.set_level(std::nullopt);
  EXPECT_EQ(seen, (std::vector<std::string>{"new:inner", "old:outer:mm", "new:after"}));
}

// Levels set and asked on several threads at once (the run thread sets them
// while workers log).
TEST(LogLevels, SetWhileOtherThreadsAsk) {
  Logger& parent = Logger::get("zelnor.leveltest");
  Logger& child = parent.child("deeper");
  std::thread setter([&] {
    for (int i = 0; i < 1000; ++i) {
      parent.set_level(i % 2 == 0 ? LogSeverity::DEBUG : LogSeverity::ERROR);
      child.set_disabled(i % 3 == 0);
    }
  });
  for (int i = 0; i < 1000; ++i) {
    const bool enabled = child.is_enabled_for(LogSeverity::INFO);
    (void)enabled;
  }
  setter.join();
  child.set_disabled(false);
  parent.set_level(LogSeverity::ERROR);
  EXPECT_FALSE(child.is_enabled_for(LogSeverity::INFO));
  EXPECT_TRUE(child.is_enabled_for(LogSeverity::ERROR));
  child.set_disabled(true);
  EXPECT_FALSE(child.is_enabled_for(LogSeverity::ERROR));
  EXPECT_EQ(child.effective_level(), LogSeverity::ERROR);
  child.set_level(LogSeverity::DEBUG);
  EXPECT_EQ(child.effective_level(), LogSeverity::DEBUG);
  child.set_level(std::nullopt);
  child.set_disabled(false);
  parent.set_level(std::nullopt);
}

}  // namespace
}  // namespace zelnor
