/*
 * Checks the service manager messages that ServiceNotifier sends: readiness, stopping, watchdog
 * pings and status lines. The fixture replaces the sender with a list and the clock with a
 * variable, so rate limits are tested without waiting. One test drives the notifier through a
 * StatusExchange it watches, as a run would.
 */
#include "app/notify/service_notifier.h"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/status/status.h"

namespace zelnor {
namespace {

using namespace std::chrono_literals;

// A notifier whose messages are kept and whose clock the test moves.
struct Fixture {
  // Both callbacks capture this, so a Fixture must stay where it was built.
  explicit Fixture(bool watchdog)
      : notifier([this](const std::string& message) { sent.push_back(message); }, watchdog,
                 [this] { return now; }) {}

  // The list and the clock come before the notifier, so they exist for as long as its callbacks
  // can run.
  std::vector<std::string> sent;
  std::chrono::steady_clock::time_point now{std::chrono::hours(1)};
  ServiceNotifier notifier;
};

TEST(ServiceNotifierTest, ReadyAndStoppingGoOnceEach) {
  Fixture f(false);
  f.notifier.ready();
  f.notifier.ready();
  f.notifier.stopping();
  f.notifier.stopping();
  EXPECT_EQ(f.sent, (std::vector<std::string>{"READY=1", "STOPPING=1"}));
}

TEST(ServiceNotifierTest, WatchdogPingsAtMostOnceASecondAndOnlyWhenKept) {
  Fixture without(false);
  without.notifier.alive();
  EXPECT_TRUE(without.sent.empty());

  // Pings are asked for at 0, 500 and 1100 ms; the second comes too soon and is dropped.
  Fixture f(true);
  f.notifier.alive();
  f.now += 500ms;
  f.notifier.alive();
  f.now += 600ms;
  f.notifier.alive();
  EXPECT_EQ(f.sent, (std::vector<std::string>{"WATCHDOG=1", "WATCHDOG=1"}));
}

TEST(ServiceNotifierTest, StatusLinesOfOneKindWaitASecondOthersGoAtOnce) {
  Fixture f(false);
  // The number is the kind of line, and the one-second wait is counted per kind.
  f.notifier.status("a: 1 of 3 assets", 2);
  f.notifier.status("a: 1 of 3 assets", 2);  // the same line: nothing new
  f.notifier.status("a: 2 of 3 assets", 2);  // same kind, too soon
  f.notifier.status("waiting: next pass at 14:00", 3);
  f.now += 1s;
  f.notifier.status("waiting: next pass at 14:01", 3);
  EXPECT_EQ(f.sent, (std::vector<std::string>{"STATUS=a: 1 of 3 assets", "STATUS=waiting: next pass at 14:00",
                                              "STATUS=waiting: next pass at 14:01"}));
}

TEST(ServiceNotifierTest, HearsTheRunThroughTheStatusRecord) {
  Fixture f(true);
  StatusExchange exchange;
  f.notifier.watch(exchange, true);
  EXPECT_TRUE(f.sent.empty()) << "ready only once the page listens";

  exchange.set_server_listening();  // the server's thread: no sign of the run's progress
  EXPECT_EQ(f.sent, (std::vector<std::string>{"READY=1"}));

  exchange.set_current_user("alice@example.com");
  ASSERT_TRUE(exchange.replace_status(Status::NO_INPUT_NEEDED, Status::NEED_MFA));
  f.now += 1s;
  ASSERT_TRUE(exchange.replace_status(Status::NEED_MFA, Status::NO_INPUT_NEEDED));
  exchange.get_progress().set_photos_count(10000);
  f.now += 1s;
  exchange.get_progress().set_photos_counter(1234);
  // The code request comes at the same instant as the first sign-in line: its status goes out at
  // once, being another kind, but without a second ping. After each step of one second the next
  // change brings a ping again.
  EXPECT_EQ(f.sent, (std::vector<std::string>{
                        "READY=1", "WATCHDOG=1", "STATUS=alice@example.com: signing in",
                        "STATUS=waiting for a verification code on the web page", "WATCHDOG=1",
                        "STATUS=alice@example.com: signing in", "STATUS=alice@example.com: 0 of 10,000 assets",
                        "WATCHDOG=1", "STATUS=alice@example.com: 1,234 of 10,000 assets"}));
}

TEST(ServiceNotifierTest, GroupsThousands) {
  // The minus sign is not counted as a digit, so -45000 gets one comma.
  static constexpr struct {
    long long number;
    const char* text;
  } cases[] = {{0, "0"}, {999, "999"}, {1000, "1,000"}, {1234567, "1,234,567"}, {-45000, "-45,000"}};
  for (const auto& c : cases) EXPECT_EQ(grouped(c.number), c.text) << c.number;
}

}  // namespace
}  // namespace zelnor
