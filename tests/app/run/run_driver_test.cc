#include "app/run/run_driver.h"

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/terminal/progress_bar.h"

namespace zelnor {
namespace {

// Thrown by the fakes to leave the endless watch loop.
// Not a std::exception: watch mode logs those and goes on.
struct StopDriver {
  StopDriver() = default;
};

UserConfig account(std::string name) {
  UserConfig user;
  user.username = std::move(name);
  user.directory = "/photos";
  return user;
}

// Captures what the driver writes to standard output and lets the fakes see
// the status record and the order of events.
class RunDriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The display is one object for the whole process, so its output is swapped here and must be
    // put back in TearDown.
    ProgressDisplay::instance().set_output({
        [this](std::string_view text) {
          // Log lines: "YYYY-MM-DD HH:MM:SS LEVEL    message"; keep level and message.
          std::string line(text.substr(0, text.size() - 1));
          // The date, the time and the blanks after them take 10 + 1 + 8 + 1 = 20 characters.
          // Cutting them off turns a line into text such as "INFO     Processing user: a", which
          // does not change with the clock. Shorter lines are kept whole.
          events_.push_back(line.size() > 20 ? line.substr(20) : line);
        },
        [](std::string_view) {},
        [] { return 80; },
    });
    // Takes no time, so a pause of 60 seconds costs nothing. It reads status_, which is null until
    // an account run has stored it; a test whose accounts never run has to install its own hook.
    hooks_.sleep_one_second = [this] {
      Progress& progress = status_->get_progress();
      // The suffix appears if a current user is still set during the pause. The expected lists
      // contain no such suffix, so they also check that the driver clears the user first.
      events_.push_back("sleep waiting=" + std::to_string(progress.waiting()) +
                        (status_->get_current_user() ? " user set" : ""));
      // Runs after the event is recorded, so the list shows the state before the test's callback
      // changes it.
      if (on_sleep_) on_sleep_(progress);
    };
    hooks_.stdout_is_terminal = [] { return false; };
  }
  // Undoes changes to process-wide objects. The output callback holds a pointer to this fixture
  // and must not outlive it, and print-only mode leaves the logger disabled, which would silence
  // later tests.
  void TearDown() override {
    ProgressDisplay::instance().set_output(standard_progress_output());
    set_log_sink(nullptr);
    Logger::get("zelnor").set_disabled(false);
  }

  // An account run that logs its user, fails for the names in `failing`, and
  // stops the driver after `calls_before_stop` calls.
  AccountRun fake_run(std::vector<std::string> failing = {}, int calls_before_stop = 1000) {
    // The order inside matters. The status pointer and the snapshot are stored before the call
    // count is checked, so the call that stops the driver is still visible in seen_. The log line
    // comes after the check, so that last call leaves "Processing user" in the list without a "run
    // ... as ..." line.
    return [this, failing, calls_before_stop](Logger& logger, StatusExchange& status,
                                              const GlobalConfig&, const UserConfig& user,
                                              const PasswordProviders& providers, const Passer&,
                                              const Downloader&, const Notificator&,
                                              const LpFilenameGenerator&) {
      status_ = &status;  // valid only while the driver runs
      const Progress& progress = status.get_progress();
      seen_ = Seen{progress.resume(), progress.waiting(), progress.photos_count(),
                   status.get_current_user(), status.get_user_configs().size(),
                   status.get_global_config().has_value()};
      if (++calls_ > calls_before_stop) throw StopDriver();
      logger.debug("run {} as {}", user.username, status.get_current_user().value_or("nobody"));
      // Cleared on each call, so the list describes the last account run and does not grow over
      // several.
      order_.clear();
      for (const auto& row : providers) order_.push_back(row.first);
      for (const auto& [provider, source] : providers) {
        // Only the parameter source is asked, since it needs neither a keyring nor a person. The
        // made-up name shows that the answer does not depend on it.
        if (provider == PasswordProvider::PARAMETER) last_password_ = source.first("whoever");
      }
      for (const auto& name : failing) {
        if (name == user.username) return 1;
      }
      return 0;
    };
  }

  // What the account run saw in the status record at its last call.
  struct Seen {
    bool resume;
    long long waiting;
    long long photos_count;
    std::optional<std::string> current_user;
    std::size_t user_configs;
    bool global_config;
  };

  std::vector<std::string> events_;
  // Holds copies, so it can be checked after the driver has returned and status_ is no longer
  // valid.
  std::optional<Seen> seen_;
  DriverHooks hooks_;
  StatusExchange* status_ = nullptr;
  std::function<void(Progress&)> on_sleep_;
  int calls_ = 0;
  std::optional<std::string> last_password_;
  std::vector<PasswordProvider> order_;
};

// Account b leaves no trace in the events: without watch mode a status of 1 ends the run at once
// and becomes the result.
TEST_F(RunDriverTest, RunOnceStopsAtTheFirstFailingAccount) {
  GlobalConfig global;
  int status = run_with_configs(global, {account("a"), account("b")}, fake_run({"a"}), hooks_);
  EXPECT_EQ(status, 1);
  EXPECT_EQ(events_, (std::vector<std::string>{"INFO     Processing user: a", "DEBUG    run a as a"}));
}

TEST_F(RunDriverTest, IncompleteAccountsLetTheOthersRunAndSetTheStatus) {
  static const struct {
    std::vector<int> statuses;  // of accounts a, b, c
    int expected;
    int calls;
  } cases[] = {{{3, 0, 0}, 3, 3}, {{0, 3, 3}, 3, 3}, {{3, 1, 0}, 1, 2}, {{0, 0, 0}, 0, 3}};
  for (const auto& c : cases) {
    int calls = 0;
    // Using at() makes a call too many throw instead of reading past the end of the list.
    const AccountRun run = [&](Logger&, StatusExchange&, const GlobalConfig&, const UserConfig&,
                               const PasswordProviders&, const Passer&, const Downloader&, const Notificator&,
                               const LpFilenameGenerator&) { return c.statuses.at(calls++); };
    EXPECT_EQ(run_with_configs(GlobalConfig{}, {account("a"), account("b"), account("c")}, run, hooks_), c.expected);
    EXPECT_EQ(calls, c.calls);
  }
}

TEST_F(RunDriverTest, WatchModeOutlivesAnUnexpectedError) {
  GlobalConfig global;
  global.watch_with_interval = 1;
  int calls = 0;
  const AccountRun run = [&](Logger&, StatusExchange& status, const GlobalConfig&, const UserConfig&,
                             const PasswordProviders&, const Passer&, const Downloader&, const Notificator&,
                             const LpFilenameGenerator&) -> int {
    status_ = &status;  // the pause between passes reads it
    // The first pass fails with an ordinary exception, which is logged. The second throws
    // StopDriver, which the driver does not catch, so two calls prove that the loop went on.
    if (++calls == 1) throw std::runtime_error("record of the wrong shape");
    throw StopDriver();
  };
  EXPECT_THROW(run_with_configs(global, {account("a")}, run, hooks_), StopDriver);
  EXPECT_EQ(calls, 2);
  EXPECT_NE(std::find(events_.begin(), events_.end(), "ERROR    Unexpected error for user a: record of the wrong shape"),
            events_.end());
  // Run once, the error still ends the program.
  calls = 0;
  // With calls back at 0, the first call throws the ordinary error again, and this time nothing
  // catches it inside the driver.
  EXPECT_THROW(run_with_configs(GlobalConfig{}, {account("a")}, run, hooks_), std::runtime_error);
}

TEST_F(RunDriverTest, RunOnceRunsEveryAccountAndReturnsZero) {
  GlobalConfig global;
  global.watch_with_interval = 0;  // counts as absent
  EXPECT_EQ(run_with_configs(global, {account("a"), account("b")}, fake_run(), hooks_), 0);
  EXPECT_EQ(calls_, 2);
  ASSERT_TRUE(seen_);
  // The snapshot comes from the second account's run: the current user has moved on to b, while
  // the status record lists both accounts and the global configuration.
  EXPECT_EQ(seen_->current_user, "b");
  EXPECT_EQ(seen_->user_configs, 2u);
  EXPECT_TRUE(seen_->global_config);
}

TEST_F(RunDriverTest, WatchModeLogsFailuresGoesOnAndPausesBetweenPasses) {
  GlobalConfig global;
  global.watch_with_interval = 2;
  // Two accounts over two passes make four calls. The fifth opens the third pass with account a
  // and throws.
  EXPECT_THROW(run_with_configs(global, {account("a"), account("b")}, fake_run({"a"}, 4), hooks_),
               StopDriver);
  std::vector<std::string> pass{
      "INFO     Processing user: a", "DEBUG    run a as a",
      "ERROR    Error processing user a, continuing with next user...",
      "INFO     Processing user: b", "DEBUG    run b as b"};
  std::vector<std::string> expected = pass;
  // The pause counts down and sleeps once at each value, 2 and then 1. Account a failed in this
  // pass, yet b ran and the pause followed as usual.
  expected.insert(expected.end(), {"INFO     Waiting for 2 sec...", "sleep waiting=2", "sleep waiting=1"});
  expected.insert(expected.end(), pass.begin(), pass.end());
  expected.insert(expected.end(), {"INFO     Waiting for 2 sec...", "sleep waiting=2", "sleep waiting=1",
                                   "INFO     Processing user: a"});
  EXPECT_EQ(events_, expected);
  EXPECT_EQ(seen_->waiting, 1);  // a pause that runs out leaves 1
}

TEST_F(RunDriverTest, ResumeEndsThePauseAndResetsProgress) {
  GlobalConfig global;
  global.watch_with_interval = 60;
  on_sleep_ = [](Progress& progress) {
    // The callback acts in the second sleep, at 59. The photo count of 8 is there to be wiped:
    // without it, the check for 0 below would prove nothing.
    if (progress.waiting() == 59) {
      progress.set_photos_count(8);
      progress.set_resume(true);
    }
  };
  EXPECT_THROW(run_with_configs(global, {account("a")}, fake_run({}, 1), hooks_), StopDriver);
  EXPECT_EQ(events_, (std::vector<std::string>{
                         "INFO     Processing user: a", "DEBUG    run a as a",
                         "INFO     Waiting for 60 sec...", "sleep waiting=60", "sleep waiting=59",
                         "INFO     Processing user: a"}));
  // The next pass sees the progress record reset.
  EXPECT_FALSE(seen_->resume);
  EXPECT_EQ(seen_->waiting, 0);
  EXPECT_EQ(seen_->photos_count, 0);
}

TEST_F(RunDriverTest, NegativeIntervalMakesNoPause) {
  GlobalConfig global;
  global.watch_with_interval = -5;
  // The negative value still counts as watch mode and is logged as it stands, but no sleep event
  // follows and the next pass starts directly.
  EXPECT_THROW(run_with_configs(global, {account("a")}, fake_run({}, 1), hooks_), StopDriver);
  EXPECT_EQ(events_, (std::vector<std::string>{"INFO     Processing user: a", "DEBUG    run a as a",
                                               "INFO     Waiting for -5 sec...",
                                               "INFO     Processing user: a"}));
}

TEST_F(RunDriverTest, WatchWithoutAccountsWaitsForEver) {
  GlobalConfig global;
  global.watch_with_interval = 1;
  StatusExchange* seen = nullptr;
  int sleeps = 0;
  // Replaces the fixture's hook, because no account run ever stores status_ here. With an interval
  // of 1 there is one sleep per pass, so the third sleep follows the third "Waiting" line.
  hooks_.sleep_one_second = [&] {
    if (++sleeps == 3) throw StopDriver();
  };
  hooks_.serve_app = [&seen](Logger&, StatusExchange& status) { seen = &status; };
  EXPECT_THROW(run_with_configs(global, {}, fake_run(), hooks_), StopDriver);
  EXPECT_EQ(seen, nullptr);  // no web source configured: no server
  EXPECT_EQ(events_, std::vector<std::string>(3, "INFO     Waiting for 1 sec..."));
}

TEST_F(RunDriverTest, FirstAccountThatOnlySignsInEndsWatchMode) {
  GlobalConfig global;
  global.watch_with_interval = 5;
  UserConfig first = account("a");
  first.auth_only = true;
  // The pass is finished first, so b runs as well, and then the driver returns 0 instead of
  // pausing. A loop that went on would end in StopDriver after 1000 calls.
  EXPECT_EQ(run_with_configs(global, {first, account("b")}, fake_run(), hooks_), 0);
  EXPECT_EQ(calls_, 2);
}

TEST_F(RunDriverTest, WebServerStartsFirstWhenAWebSourceIsConfigured) {
  for (bool password_source : {true, false}) {
    events_.clear();
    GlobalConfig global;
    if (password_source) {
      global.password_providers = {PasswordProvider::WEBUI};
    } else {
      global.mfa_provider = MFAProvider::WEBUI;
    }
    hooks_.serve_app = [this](Logger&, StatusExchange&) { events_.push_back("serve_app"); };
    EXPECT_EQ(run_with_configs(global, {account("a")}, fake_run(), hooks_), 0);
    ASSERT_GE(events_.size(), 3u);
    EXPECT_EQ(events_[0], "INFO     Starting web server for WebUI authentication...");
    EXPECT_EQ(events_[1], "serve_app");
    EXPECT_EQ(events_[2], "INFO     Processing user: a");
  }
  // The page alone: the server's own line says it starts, once.
  events_.clear();
  GlobalConfig global;
  global.webui = true;
  hooks_.serve_app = [this](Logger&, StatusExchange&) { events_.push_back("serve_app"); };
  EXPECT_EQ(run_with_configs(global, {account("a")}, fake_run(), hooks_), 0);
  ASSERT_GE(events_.size(), 2u);
  EXPECT_EQ(events_[0], "serve_app");
  EXPECT_EQ(events_[1], "INFO     Processing user: a");
}

TEST_F(RunDriverTest, PasswordTableFollowsTheConfiguredOrder) {
  GlobalConfig global;
  global.password_providers = {PasswordProvider::KEYRING, PasswordProvider::PARAMETER,
                               PasswordProvider::CONSOLE};
  UserConfig user = account("a");
  user.password = "s3cret";
  EXPECT_EQ(run_with_configs(global, {user}, fake_run(), hooks_), 0);
  // The table is a sequence in the order of the configuration, not sorted by provider, and that
  // order decides which source is tried first.
  EXPECT_EQ(order_, global.password_providers);
  EXPECT_EQ(last_password_, "s3cret");  // the parameter source ignores the user name it is given
}

TEST_F(RunDriverTest, LogLevelsAndPrintOnlyMode) {
  GlobalConfig global;
  global.log_level = LogLevel::INFO;
  // At level INFO the logger and its child drop debug lines, and the child follows its parent's
  // level. The library's logger is held to warnings and above, so its info line is missing from
  // the result.
  Logger& logger = create_logger(global);
  logger.debug("hidden");
  logger.child("web").debug("hidden child");
  logger.child("web").info("child info");
  Logger::get("trelvane.session").info("library info");
  Logger::get("trelvane.session").warning("library warning");
  global.only_print_filenames = true;
  // The return value is not needed: the call reconfigures the same logger, so the reference taken
  // earlier goes silent along with its child. The library's logger is separate and still reports
  // its error.
  create_logger(global);
  logger.error("silent in print-only mode");
  logger.child("web").error("silent child");
  Logger::get("trelvane.session").error("library error");
  EXPECT_EQ(events_, (std::vector<std::string>{"INFO     child info", "WARNING  library warning",
                                               "ERROR    library error"}));
}

}  // namespace
}  // namespace zelnor
