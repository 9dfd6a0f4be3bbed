/*
 * Drives a StatusExchange through its password and MFA steps, then checks the percentages, waiting
 * times and reset of Progress. The exchange moves on by compare-and-set: replace_status names the
 * state it expects to leave, while set_payload and set_error make their own move and are refused
 * in other states. The tests therefore step through the states in order, with ASSERT on those
 * steps, because later expectations mean nothing after a refused one.
 */
#include "app/status/status.h"

#include <thread>

#include <gtest/gtest.h>

namespace zelnor {
namespace {

TEST(StatusExchangeTest, FreshExchangeAsksForNothing) {
  StatusExchange exchange;
  EXPECT_EQ(exchange.get_status(), Status::NO_INPUT_NEEDED);
  EXPECT_FALSE(exchange.get_payload());
  EXPECT_FALSE(exchange.get_error());
  EXPECT_FALSE(exchange.get_current_user());
  EXPECT_TRUE(exchange.get_user_configs().empty());
  EXPECT_FALSE(exchange.get_global_config());
  EXPECT_EQ(exchange.get_progress().photos_percent(), 0);
}

TEST(StatusExchangeTest, PasswordRoundTripWithError) {
  StatusExchange exchange;
  // Refused because no question is open: the exchange is still in NO_INPUT_NEEDED.
  EXPECT_FALSE(exchange.set_payload("early"));
  ASSERT_TRUE(exchange.replace_status(Status::NO_INPUT_NEEDED, Status::NEED_PASSWORD));
  ASSERT_TRUE(exchange.set_payload("secret"));
  EXPECT_EQ(exchange.get_status(), Status::SUPPLIED_PASSWORD);
  ASSERT_TRUE(exchange.replace_status(Status::SUPPLIED_PASSWORD, Status::CHECKING_PASSWORD));
  // Moving on to CHECKING_PASSWORD keeps the payload, so the side that checks it can still read
  // it.
  EXPECT_EQ(exchange.get_payload(), "secret");
  ASSERT_TRUE(exchange.set_error("wrong"));
  // A password error ends the question, so the next attempt has to ask again, whereas a failed MFA
  // code returns straight to NEED_MFA.
  EXPECT_EQ(exchange.get_status(), Status::NO_INPUT_NEEDED);
  EXPECT_EQ(exchange.get_error(), "wrong");
  EXPECT_FALSE(exchange.get_payload());
  ASSERT_TRUE(exchange.replace_status(Status::NO_INPUT_NEEDED, Status::NEED_PASSWORD));
  ASSERT_TRUE(exchange.set_payload("again"));
  EXPECT_FALSE(exchange.get_error());  // a new answer clears the old error
}

TEST(StatusExchangeTest, RefusalsChangeNothing) {
  StatusExchange exchange;
  EXPECT_FALSE(exchange.replace_status(Status::NEED_MFA, Status::SUPPLIED_MFA));
  EXPECT_FALSE(exchange.set_error("x"));
  ASSERT_TRUE(exchange.replace_status(Status::NO_INPUT_NEEDED, Status::NEED_MFA));
  ASSERT_TRUE(exchange.set_payload("123456"));
  EXPECT_FALSE(exchange.set_error("x"));  // SUPPLIED_MFA is not being checked
  EXPECT_EQ(exchange.get_status(), Status::SUPPLIED_MFA);
  ASSERT_TRUE(exchange.replace_status(Status::SUPPLIED_MFA, Status::CHECKING_MFA));
  ASSERT_TRUE(exchange.set_error("bad code"));
  EXPECT_EQ(exchange.get_status(), Status::NEED_MFA);
  EXPECT_FALSE(exchange.get_payload());  // stored, but hidden in NEED_MFA
}

TEST(StatusExchangeTest, RacingPayloadAndReplaceLeaveAConsistentState) {
  for (int round = 0; round < 200; ++round) {
    StatusExchange exchange;
    ASSERT_TRUE(exchange.replace_status(Status::NO_INPUT_NEEDED, Status::NEED_MFA));
    // Plain bools are enough: one thread writes each, and the joins come before the reads.
    bool posted = false;
    bool withdrawn = false;
    std::thread web([&] { posted = exchange.set_payload("111111"); });
    std::thread run([&] { withdrawn = exchange.replace_status(Status::NEED_MFA, Status::NO_INPUT_NEEDED); });
    web.join();
    run.join();
    ASSERT_NE(posted, withdrawn) << "exactly one side wins the compare-and-set";
    EXPECT_EQ(exchange.get_status(), posted ? Status::SUPPLIED_MFA : Status::NO_INPUT_NEEDED);
  }
}

TEST(ProgressTest, PercentRoundsHalfToEven) {
  // Half goes to the even neighbour: 1 of 8 is 12.5 and gives 12, 1 of 200 is 0.5 and gives 0. A
  // count of 0 gives 0 instead of dividing.
  struct Case { long long count, counter, percent; } cases[] = {
      {8, 1, 12}, {3, 2, 67}, {200, 1, 0}, {0, 5, 0}, {4, 4, 100},
  };
  for (const auto& c : cases) {
    Progress progress;
    progress.set_photos_count(c.count);
    progress.set_photos_counter(c.counter);
    EXPECT_EQ(progress.photos_percent(), c.percent) << c.count << "/" << c.counter;
  }
}

TEST(ProgressTest, WaitingReadableAndReset) {
  // 200000 seconds are 2 days (172800) plus 27200, which is 7 hours (25200), 33 minutes (1980) and
  // 20 seconds.
  struct Case { long long seconds; const char* text; } cases[] = {
      {59, "0:00:59"}, {3600, "1:00:00"}, {86400, "1 day, 0:00:00"}, {90061, "1 day, 1:01:01"},
      {200000, "2 days, 7:33:20"},
  };
  for (const auto& c : cases) {
    Progress progress;
    progress.set_waiting(c.seconds);
    EXPECT_EQ(progress.waiting_readable(), c.text);
  }
  Progress progress;
  // The last message is the one value set here that outlives reset().
  progress.set_photos_last_message("done");
  progress.set_cancel(true);
  progress.set_resume(true);
  progress.set_waiting(5);
  progress.set_counting_albums(true);
  progress.reset();
  EXPECT_EQ(progress.photos_last_message(), "done");
  EXPECT_FALSE(progress.counting_albums());
  EXPECT_FALSE(progress.cancel());
  EXPECT_FALSE(progress.resume());
  EXPECT_EQ(progress.waiting(), 0);
  EXPECT_EQ(progress.waiting_readable(), "");
}

}  // namespace
}  // namespace zelnor
