#include "app/run/account_run.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/auth/password_sources.h"
#include "app/pass/asset_loop.h"
#include "app/plan/asset_plan.h"
#include "app/plan/counter.h"
#include "app/run/account_functions.h"
#include "app/status/run_event.h"
#include "app/status/status.h"
#include "client/log.h"
#include "client/naming.h"
#include "client/service.h"
#include "client/session.h"
#include "support/log_capture.h"
#include "support/standin.h"
#include "support/temp_dir.h"

namespace zelnor {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::LogCapture;
using testing::StandinProcess;

TEST(AccountRunMessagesTest, OpeningLineNamesCountSizesAndKinds) {
  static const struct {
    bool skip_videos;
    bool skip_photos;
    std::optional<long long> count;
    std::vector<AssetVersionSize> sizes;
    const char* expected;
  } cases[] = {
      {false, false, 1, {AssetVersionSize::ORIGINAL}, "Downloading the first original photo or video to /d ..."},
      {false, false, 0, {AssetVersionSize::ORIGINAL}, "Downloading 0 original photos and videos to /d ..."},
      {true, false, 5, {AssetVersionSize::ORIGINAL}, "Downloading 5 original photos to /d ..."},
      {false, true, 1, {AssetVersionSize::ORIGINAL}, "Downloading the first original video to /d ..."},
      {false, false, std::nullopt, {AssetVersionSize::ORIGINAL, AssetVersionSize::MEDIUM},
       "Downloading ??? original,medium photos and videos to /d ..."},
      {true, false, std::nullopt, {AssetVersionSize::THUMB}, "Downloading ??? thumb photos to /d ..."},
  };
  for (const auto& c : cases) {
    UserConfig user;
    user.skip_videos = c.skip_videos;
    user.skip_photos = c.skip_photos;
    user.sizes = c.sizes;
    EXPECT_EQ(downloading_message(user, c.count, "/d"), c.expected);
  }
  UserConfig user;
  // The phrase brings its own leading blank, so it can be appended straight to other text, and an
  // empty album list adds nothing.
  EXPECT_EQ(album_phrase(user), "");
  user.albums = {"Trip"};
  EXPECT_EQ(album_phrase(user), " from album Trip");
  user.albums = {"Trip", "Home"};
  EXPECT_EQ(album_phrase(user), " from albums Trip,Home");
}

TEST(AccountRunMessagesTest, DumpsEachRecordIndentedWithEscapes) {
  std::vector<std::string> written;
  // The literal names url before list, but the expected text has list first: json::parse into the
  // plain json type sorts the keys, and the conversion to ordered_json keeps that sorted order.
  // The parse arguments after the text mean no callback, exceptions on, and comments not accepted.
  dump_responses([&](std::string_view text) { written.emplace_back(text); },
                 {json::parse(R"({"request": {"url": "x", "list": [1, 2]}, "response": {"name": "Zoë"}})",
                              nullptr, true, false)
                      .get<nlohmann::ordered_json>(),
                  nlohmann::ordered_json::object()});
  ASSERT_EQ(written.size(), 2u);
  EXPECT_EQ(written[0],
            "{\n  \"request\": {\n    \"list\": [\n      1,\n      2\n    ],\n    \"url\": \"x\"\n  },\n"
            "  \"response\": {\n    \"name\": \"Zo\\u00eb\"\n  }\n}");
  EXPECT_EQ(written[1], "{}");
}

TEST(AccountRunMessagesTest, DumpsBodiesThatAreNotUtf8WithReplacementCharacters) {
  std::vector<std::string> written;
  nlohmann::ordered_json record = {{"response", {{"content", "Acc\xe8s refus\xe9"}}}};
  ASSERT_NO_THROW(dump_responses([&](std::string_view text) { written.emplace_back(text); }, {record}));
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(written[0], "{\n  \"response\": {\n    \"content\": \"Acc\\ufffds refus\\ufffd\"\n  }\n}");
}

TEST(AccountRunMessagesTest, BreaksOnceTheCounterReachesTheLimit) {
  Counter counter(0);
  counter.increment();
  counter.increment();
  // The counter stands at 2 here. No limit never breaks, a limit of 3 is not reached yet, and a
  // limit of 2 is met because equality already counts.
  EXPECT_FALSE(should_break(counter, std::nullopt));
  EXPECT_FALSE(should_break(counter, 3));
  EXPECT_TRUE(should_break(counter, 2));
}

// core_single_run in this process against a stand-in with two albums.
class CoreSingleRunTest : public ::testing::Test {
 protected:
  // Puts assets 0 and 1 into album One and 2 and 3 into album Two, each dated one hour before the
  // one in front of it. The texts "photo 0" to "photo 3" all have seven bytes, so the files differ
  // in content but not in size.
  void SetUp() override {
    json assets = json::array();
    for (int i = 0; i < 4; ++i) {
      assets.push_back({{"id", "P" + std::to_string(i)}, {"filename", "IMG_000" + std::to_string(i) + ".JPG"},
                        {"date", 1'714'557'600'000 - i * 3'600'000}, {"albums", {i < 2 ? "F1" : "F2"}},
                        {"versions", {{"original", {{"text", "photo " + std::to_string(i)}}}}}});
    }
    json scenario = StandinProcess::basic_scenario();
    scenario["accounts"][0]["libraries"][0]["assets"] = assets;
    scenario["accounts"][0]["libraries"][0]["albums"] = {{{"id", "F1"}, {"name", "One"}}, {{"id", "F2"}, {"name", "Two"}}};
    standin_ = std::make_unique<StandinProcess>(StandinProcess::with_scenario(scenario));
    ::setenv("ZELNOR_SERVICE_ORIGIN", standin_->origin().c_str(), 1);
    // With the parameter source alone, the password comes from user_.password and no test waits
    // for input unless it sets up another source.
    global_.password_providers = {PasswordProvider::PARAMETER};
    global_.no_progress_bar = true;
    user_.username = "user@example.com";
    user_.password = "password";
    user_.cookie_directory = cookies_.path().string();
    user_.directory = dir_.path().string();
    // Files land directly in dir_ without date folders, which the tests rely on when they count
    // entries or look for a name there.
    user_.folder_structure = "none";
    Logger::get("zelnor").set_level(LogSeverity::DEBUG);
  }

  // Builds the account functions anew on each call, so changes a test made to global_ or user_
  // take effect. A null passer_override selects the passer that belongs to the configuration.
  int run(const Passer& passer_override = nullptr) {
    AccountFunctions functions = build_account_functions(Logger::get("zelnor"), status_, global_, user_);
    return core_single_run(Logger::get("zelnor"), status_, global_, user_, functions.password_providers,
                           passer_override ? passer_override : functions.passer, functions.downloader,
                           functions.notificator, functions.lp_filename_generator);
  }

  testing::TempDir cookies_;
  testing::TempDir dir_;
  std::unique_ptr<StandinProcess> standin_;
  // Shared by all passes of one test, which lets a test see both what a pass leaves behind and
  // what the next one clears.
  StatusExchange status_;
  GlobalConfig global_;
  UserConfig user_;
};

TEST_F(CoreSingleRunTest, CancelEndsTheWholePassUntilTheNextStarts) {
  user_.albums = {"One", "Two"};
  user_.auto_delete = true;
  LogCapture capture;
  int seen = 0;
  const Passer cancel_at_first = [&](const PhotoAsset&) {
    if (++seen == 1) status_.get_progress().set_cancel(true);
    return true;
  };
  EXPECT_EQ(run(cancel_at_first), 0);
  // The first file's transfer may or may not end before the cancel reaches
  // it; nothing after it starts, and neither the second album nor auto-delete runs.
  const auto first = capture.messages(LogSeverity::INFO);
  ASSERT_GE(first.size(), 4u);
  EXPECT_EQ(first[0], "Walking the whole library: --album walks the album's listing");
  EXPECT_EQ(first[1], "Downloading 4 original photos and videos to " + dir_.path().string() + " ...");
  EXPECT_EQ(first[first.size() - 2], "Iteration was cancelled");
  EXPECT_TRUE(first.back().starts_with("Summary: 1 asset, ")) << first.back();
  EXPECT_TRUE(first.back().ends_with(" already present, 0 failed, 0 deleted in iCloud, 0 deleted locally"))
      << first.back();
  EXPECT_EQ(seen, 1);
  EXPECT_EQ(status_.get_progress().photos_last_message(), "Iteration was cancelled");
  EXPECT_TRUE(status_.get_progress().cancel());

  // The next pass starts afresh and walks both albums.
  LogCapture next;
  EXPECT_EQ(run(), 0);
  const auto info = next.messages(LogSeverity::INFO);
  EXPECT_EQ(std::count(info.begin(), info.end(), "All photos and videos have been downloaded"), 2);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_.path()), fs::directory_iterator{}), 4);
  EXPECT_TRUE(info.back().ends_with(" 0 failed, 0 deleted in iCloud, 0 deleted locally")) << info.back();
  EXPECT_FALSE(status_.get_progress().cancel());
}

TEST_F(CoreSingleRunTest, BrokenTransfersGiveUpAfterFiveAttemptsWithGrowingPauses) {
  standin_->add_fault({{"path", "/records/query"}, {"kind", "break"}, {"after_bytes", 5}, {"times", 0}});
  AccountFunctions functions = build_account_functions(Logger::get("zelnor"), status_, global_, user_);
  std::vector<std::chrono::milliseconds> waits;
  LogCapture capture;
  EXPECT_EQ(core_single_run_with_sleep(Logger::get("zelnor"), status_, global_, user_, functions.password_providers,
                                       functions.passer, functions.downloader, functions.notificator,
                                       functions.lp_filename_generator,
                            [&](std::chrono::milliseconds wait) { waits.push_back(wait); }),
            1);
  ASSERT_EQ(waits.size(), 4u);
  for (std::size_t i = 0; i < waits.size(); ++i) {
    EXPECT_GE(waits[i].count(), 1000LL << i) << i;
    EXPECT_LE(waits[i].count(), 1500LL << i) << i;
  }
  const auto errors = capture.messages(LogSeverity::ERROR);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(errors[0].starts_with("Giving up after 5 attempts, the transfers kept breaking: ")) << errors[0];
  // Each wait longer than two seconds says so, once, before it starts.
  std::vector<std::string> said;
  for (const auto& line : capture.messages(LogSeverity::INFO)) {
    if (line.starts_with("Waiting ")) said.push_back(line);
  }
  const auto long_waits =
      std::count_if(waits.begin(), waits.end(), [](auto wait) { return wait > std::chrono::milliseconds(2000); });
  ASSERT_EQ(static_cast<long>(said.size()), long_waits);
  for (const auto& line : said) {
    EXPECT_TRUE(line.find(" s before signing in again: a transfer broke off (") != std::string::npos) << line;
  }
}

// A deliberate wait of the run tells the status record at least once a
// second, so that a service manager's watchdog hears the run through it.
TEST(AccountRunRetryTest, WaitsInStepsOfASecondTellingTheRecordAfterEach) {
  static const struct {
    long long millis;
    std::vector<long long> steps;
  } cases[] = {{0, {}}, {400, {400}}, {1000, {1000}}, {2500, {1000, 1000, 500}}};
  for (const auto& c : cases) {
    StatusExchange exchange;
    std::vector<long long> steps;
    int told = 0;
    exchange.set_watcher([&](RunEvent event) {
      if (event == RunEvent::STEP) ++told;
    });
    wait_telling(exchange, std::chrono::milliseconds(c.millis), [&](std::chrono::milliseconds step) {
      EXPECT_EQ(told, static_cast<int>(steps.size())) << "told after each step, not before";
      steps.push_back(step.count());
    });
    EXPECT_EQ(steps, c.steps) << c.millis;
    EXPECT_EQ(told, static_cast<int>(c.steps.size())) << c.millis;
  }
}

// The library's own pauses (a listing page asked again) go through the run's
// waits once signed in.
TEST_F(CoreSingleRunTest, TheLibrarysPausesTellTheRecordToo) {
  int told = 0;
  status_.set_watcher([&](RunEvent event) {
    if (event == RunEvent::STEP) ++told;
  });
  user_.recent = 1;
  AccountFunctions functions = build_account_functions(Logger::get("zelnor"), status_, global_, user_);
  const Downloader pausing = [&](TrelvaneService& icloud, Counter&, const PhotoAsset&) {
    icloud.session().pause(std::chrono::milliseconds(1100));
    return AssetPlan{};
  };
  user_.directory.reset();
  EXPECT_EQ(core_single_run(Logger::get("zelnor"), status_, global_, user_, functions.password_providers,
                            functions.passer, pausing, functions.notificator, functions.lp_filename_generator),
            0);
  EXPECT_EQ(told, 2);
}

// The base is 1000 ms doubled for each failure after the first, and jitter adds up to half of it.
// Three failures with jitter 1.0 give 4000 + 2000 = 6000, four with 0.5 give 8000 + 2000 = 10000.
// Jitter above 1 is capped: five failures with 2.0 give 16000 + 8000 = 24000, not 32000.
TEST(AccountRunRetryTest, PausesDoubleWithJitterOnTop) {
  static const struct {
    int failures;
    double jitter;
    long long millis;
  } cases[] = {{1, 0.0, 1000}, {2, 0.0, 2000}, {3, 1.0, 6000}, {4, 0.5, 10000}, {5, 2.0, 24000}};
  for (const auto& c : cases) EXPECT_EQ(retry_delay(c.failures, c.jitter).count(), c.millis) << c.failures;
}

TEST_F(CoreSingleRunTest, UntilFoundStopsAfterEnoughPresentFiles) {
  // Both files get the text of photo 0. The second therefore differs from what the server holds
  // but has the same length, and it must still count as already present.
  for (const char* name : {"IMG_0000.JPG", "IMG_0001.JPG"}) std::ofstream(dir_.path() / name) << "photo 0";
  user_.until_found = 2;
  LogCapture capture;
  EXPECT_EQ(run(), 0);
  const auto info = capture.messages(LogSeverity::INFO);
  // A run that may stop early cannot know its total, hence the question marks instead of 4.
  EXPECT_NE(std::find(info.begin(), info.end(),
                      "Downloading ??? original photos and videos to " + dir_.path().string() + " ..."),
            info.end());
  EXPECT_NE(std::find(info.begin(), info.end(), "Found 2 consecutive previously downloaded photos. Exiting"),
            info.end());
  EXPECT_FALSE(fs::exists(dir_.path() / "IMG_0002.JPG"));
}

TEST_F(CoreSingleRunTest, RecentZeroWalksNothing) {
  user_.recent = 0;
  LogCapture capture;
  EXPECT_EQ(run(), 0);
  const auto info = capture.messages(LogSeverity::INFO);
  EXPECT_EQ(info,
            (std::vector<std::string>{"Walking the whole library: --recent takes the newest photos of the listing",
                                      "Downloading 0 original photos and videos to " + dir_.path().string() + " ...",
                                      "All photos and videos have been downloaded",
                                      "Summary: 0 assets, 0 files downloaded, 0 already present, 0 failed, 0 "
                                      "deleted in iCloud, 0 deleted locally"}));
  for (const auto& query : standin_->requests_to("/records/query")) {
    EXPECT_EQ(query["body"].get<std::string>().find("startRank"), std::string::npos);
  }
}

TEST_F(CoreSingleRunTest, PrintOnlyModeWalksTheFirstAlbumOnly) {
  user_.albums = {"Two", "One"};
  user_.auto_delete = true;
  global_.only_print_filenames = true;
  EXPECT_EQ(run(), 0);
  EXPECT_TRUE(fs::is_empty(dir_.path()));
  EXPECT_EQ(standin_->requests_to("/content/").size(), 0u);
  // Each album holds two assets, so 2 stands for one album walked, where both together would make
  // 4.
  EXPECT_EQ(status_.get_progress().photos_counter(), 2);
}

TEST_F(CoreSingleRunTest, WrongPasswordFromTheWebPageIsShownAndAskedAgain) {
  global_.password_providers = {PasswordProvider::WEBUI};
  user_.auth_only = true;
  Logger& logger = Logger::get("zelnor");
  const PasswordProviders providers{
      {PasswordProvider::WEBUI,
       {[&](const std::string& user) {
          return get_password_from_webui(logger, status_, user, std::chrono::milliseconds(10));
        },
        [&](const std::string& user, const std::string& password) {
          update_password_status_in_webui(status_, user, password);
        }}}};
  // The person at the web page: a wrong password first, then the right one.
  std::vector<std::optional<std::string>> errors_seen;
  std::thread page([&] {
    for (const char* password : {"wrong", "password"}) {
      while (status_.get_status() != Status::NEED_PASSWORD) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      errors_seen.push_back(status_.get_error());
      status_.set_payload(password);
    }
  });
  LogCapture capture;
  const int result = core_single_run(logger, status_, global_, user_, providers, [](const PhotoAsset&) { return true; },
                                     [](TrelvaneService&, Counter&, const PhotoAsset&) { return AssetPlan{}; }, [] {},
                                     lp_filename_original);
  page.join();
  EXPECT_EQ(result, 0);
  ASSERT_EQ(errors_seen.size(), 2u);
  EXPECT_EQ(errors_seen[0], std::nullopt);
  ASSERT_TRUE(errors_seen[1].has_value());
  EXPECT_TRUE(errors_seen[1]->starts_with("Sign-in failed: Invalid email/password combination. (Apple: "))
      << *errors_seen[1];
  EXPECT_EQ(status_.get_status(), Status::NO_INPUT_NEEDED);
}

// A rejected password from a source without a person behind it is not followed by the next source
// in the list: the run returns 1 and the status never stays at NEED_PASSWORD.
TEST_F(CoreSingleRunTest, WrongStoredPasswordBeforeTheWebPageEndsTheRun) {
  global_.password_providers = {PasswordProvider::KEYRING, PasswordProvider::WEBUI};
  const PasswordProviders providers{
      {PasswordProvider::KEYRING, {[](const std::string&) { return std::optional<std::string>("wrong"); },
                                   dummy_password_writter}},
      {PasswordProvider::WEBUI,
       {[](const std::string&) -> std::optional<std::string> {
          // ADD_FAILURE records the failure and goes on, which is needed here because FAIL
          // contains a plain return and does not compile in a function that returns a value.
          ADD_FAILURE() << "the web page was asked";
          return std::nullopt;
        },
        dummy_password_writter}}};
  EXPECT_EQ(core_single_run(Logger::get("zelnor"), status_, global_, user_, providers,
                            [](const PhotoAsset&) { return true; },
                            [](TrelvaneService&, Counter&, const PhotoAsset&) { return AssetPlan{}; }, [] {},
                            lp_filename_original),
            1);
  EXPECT_EQ(status_.get_status(), Status::NO_INPUT_NEEDED);
}

}  // namespace
}  // namespace zelnor
