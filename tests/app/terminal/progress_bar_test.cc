/*
 * Checks the progress bar on two levels. The rendering tests pass a count, a total and a terminal
 * width to the text functions and compare whole lines. The display tests route the shared
 * ProgressDisplay through callbacks that record its writes, so the order of clearing, logging and
 * redrawing can be compared as one list. The rest covers when bars are suppressed and how times
 * and byte rates are worded.
 */
#include "app/terminal/progress_bar.h"

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zelnor {
namespace {

TEST(ProgressBarTest, RendersOneAsciiLineThatFits) {
  struct Case { const char* label; long long done, total; int columns; std::string line; };
  // A full line has columns - 1 characters: with 40 columns, the first row has 16 before the bar,
  // 17 in it and 6 after. Filled cells round down, so 4 of 10 fills 6 of 17. A count above the
  // total is shown as the total, and the two bytes of a non-ASCII letter become one question mark.
  const Case cases[] = {
      {"Waiting...", 0, 10, 40, "Waiting...   0%|" + std::string(17, ' ') + "| 0/10"},
      {"Waiting...", 4, 10, 40, "Waiting...  40%|######" + std::string(11, ' ') + "| 4/10"},
      {"Waiting...", 10, 10, 40, "Waiting... 100%|" + std::string(16, '#') + "| 10/10"},
      {"Waiting...", 12, 10, 40, "Waiting... 100%|" + std::string(16, '#') + "| 10/10"},
      {"Album", 1, 3, 20, "Album  33%|#  | 1/3"},
      {"Waiting...", 1, 2, 12, "Waiting... "},
      {"Fotos \xc3\xa4", 0, 0, 30, "Fotos ?   0%|" + std::string(11, ' ') + "| 0/0"},
  };
  for (const auto& c : cases) {
    std::string line = render_progress_bar(c.label, c.done, c.total, c.columns);
    EXPECT_EQ(line, c.line) << c.label << " " << c.done << "/" << c.total;
    EXPECT_LE(line.size(), static_cast<std::size_t>(c.columns - 1));
  }
}

class ProgressDisplayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The display is one shared object and these callbacks capture this, so TearDown must put the
    // standard output back before the fixture is destroyed.
    ProgressDisplay::instance().set_output({
        [this](std::string_view text) { events_.push_back("out:" + std::string(text)); },
        [this](std::string_view text) { events_.push_back("err:" + std::string(text)); },
        [this] { return columns_; },
    });
  }
  void TearDown() override { ProgressDisplay::instance().set_output(standard_progress_output()); }

  // Both streams go into one list, which keeps their order relative to each other.
  std::vector<std::string> events_;
  int columns_ = 30;
};

TEST_F(ProgressDisplayTest, LogLinesPassAboveTheBarAndTheBarIsRemoved) {
  {
    ProgressBar bar("Wait", 4, true);
    bar.advance();
    ProgressDisplay::instance().write_line("a log line");
    // Clearing uses the width at the time of the call: after this change 19 blanks are written
    // instead of 29, and the bar shrinks from 14 cells to 4.
    columns_ = 20;  // the terminal got narrower
    bar.advance();
  }
  ProgressDisplay::instance().write_line("after");
  const std::string clear29 = "err:\r" + std::string(29, ' ') + "\r";
  const std::string clear19 = "err:\r" + std::string(19, ' ') + "\r";
  std::vector<std::string> expected{
      "err:\rWait   0%|" + std::string(14, ' ') + "| 0/4",
      clear29,
      "err:\rWait  25%|###" + std::string(11, ' ') + "| 1/4",
      clear29,
      "out:a log line\n",
      "err:\rWait  25%|###" + std::string(11, ' ') + "| 1/4",
      clear19,
      "err:\rWait  50%|##  | 2/4",
      clear19,
      "out:after\n",
  };
  EXPECT_EQ(events_, expected);
}

TEST_F(ProgressDisplayTest, HiddenBarWritesNothing) {
  ProgressBar bar("Wait", 4, false);
  bar.advance();
  ProgressDisplay::instance().write_line("line");
  bar.close();
  EXPECT_EQ(events_, std::vector<std::string>{"out:line\n"});
}

TEST(ProgressBarsSuppressedTest, ForceVariableWins) {
  GlobalConfig plain;
  GlobalConfig print_only;
  print_only.only_print_filenames = true;
  GlobalConfig no_bar;
  no_bar.no_progress_bar = true;
  unsetenv("ZELNOR_FORCE_PROGRESS_BAR");
  EXPECT_FALSE(progress_bars_suppressed(plain, true));
  EXPECT_TRUE(progress_bars_suppressed(plain, false));
  EXPECT_TRUE(progress_bars_suppressed(print_only, true));
  EXPECT_TRUE(progress_bars_suppressed(no_bar, true));
  // An empty value counts as not set; a non-empty one overrides even no_progress_bar.
  setenv("ZELNOR_FORCE_PROGRESS_BAR", "", 1);
  EXPECT_TRUE(progress_bars_suppressed(plain, false));
  setenv("ZELNOR_FORCE_PROGRESS_BAR", "1", 1);
  EXPECT_FALSE(progress_bars_suppressed(no_bar, false));
  unsetenv("ZELNOR_FORCE_PROGRESS_BAR");
}

TEST(ProgressBarTest, RatesFollowTheCountWhenTheyFit) {
  struct Case {
    long long done, total;
    double elapsed;
    long long bytes;
    int columns;
    std::string line;
  };
  // 5 of 10 in 65 seconds gives 5 / 65 = 0.08 assets/s and another 65 seconds to go; 12,500,000
  // bytes in 10 seconds are 1.25 MB/s, printed as 1.2.
  const Case cases[] = {
      // Nothing done yet: no estimate of the time left.
      {0, 10, 0, 0, 80, "   0%|" + std::string(42, ' ') + "| 0/10 [00:00<?, 0.00 assets/s]"},
      {5, 10, 65, 0, 80,
       "  50%|" + std::string(19, '#') + std::string(19, ' ') +
           "| 5/10 [01:05<01:05, 0.08 assets/s]"},
      {5, 10, 10, 12'500'000, 80,
       "  50%|" + std::string(14, '#') + std::string(14, ' ') +
           "| 5/10 [00:10<00:10, 0.50 assets/s, 1.2 MB/s]"},
      // An unknown total (--until-found): no time left, but the rate counts every asset.
      {3, 0, 30, 0, 60, "   0%|" + std::string(23, ' ') + "| 0/0 [00:30<?, 0.10 assets/s]"},
      // Too narrow for the rates: the plain line, as before.
      {5, 10, 65, 0, 40, "  50%|" + std::string(13, '#') + std::string(14, ' ') + "| 5/10"},
  };
  for (const auto& c : cases) {
    ProgressRates rates{c.elapsed, c.bytes, "assets"};
    std::string line = render_progress_bar("", c.done, c.total, c.columns, &rates);
    EXPECT_EQ(line, c.line) << c.done << "/" << c.total << " at " << c.columns;
    EXPECT_LE(line.size(), static_cast<std::size_t>(c.columns - 1));
  }
}

TEST(ProgressBarTest, ClockAndByteRateTexts) {
  // Fractions of a second are dropped, negative times count as zero, and hours can pass 24: 90061
  // = 25 * 3600 + 61.
  const std::pair<double, std::string> clocks[] = {
      {0, "00:00"}, {59.9, "00:59"}, {61, "01:01"}, {3599, "59:59"}, {3600, "1:00:00"},
      {90061, "25:01:01"}, {-5, "00:00"}};
  for (const auto& [seconds, text] : clocks) EXPECT_EQ(clock_text(seconds), text) << seconds;
  // 999,960 would round to 1000.0 kB/s, so it moves on to the next unit as 1.0 MB/s.
  const std::pair<double, std::string> rates[] = {
      {0, "0 B/s"},          {999, "999 B/s"},        {1000, "1.0 kB/s"},
      {1'234'567, "1.2 MB/s"}, {999'960, "1.0 MB/s"}, {2.5e9, "2.5 GB/s"}};
  for (const auto& [bytes, text] : rates) EXPECT_EQ(byte_rate_text(bytes), text) << bytes;
}

}  // namespace
}  // namespace zelnor
