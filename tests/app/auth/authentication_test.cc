// The authenticator and its dialogues against the local stand-in.
#include "app/auth/authentication.h"

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "app/auth/password_sources.h"
#include "app/status/status.h"
#include "client/exceptions.h"
#include "client/keyring.h"
#include "client/log.h"
#include "support/log_capture.h"
#include "support/standin.h"
#include "support/temp_dir.h"
#include "support/web_answer.h"

namespace zelnor {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::LogCapture;
using testing::StandinProcess;
using testing::TempDir;

constexpr const char* PASSWORD = "password";
constexpr const char* CODE = "123456";
constexpr const char* SUCCESS_2FA =
    "Great, you're all set up. The script can now be run without user interaction until 2FA "
    "expires.\n"
    "You can set up email notifications for when the two-factor authentication expires.\n"
    "(Use --help to view information about SMTP options.)";
constexpr const char* SUCCESS_2SA =
    "Great, you're all set up. The script can now be run without user interaction until 2SA "
    "expires.\n"
    "You can set up email notifications for when the two-step authentication expires.\n"
    "(Use --help to view information about SMTP options.)";

// The level is lowered to DEBUG because some tests look for debug messages, such as the one about
// the push.
Logger& program_logger() {
  Logger& logger = Logger::get("zelnor");
  logger.set_level(LogSeverity::DEBUG);
  return logger;
}

// Phones with ids 1 to `count`, whose numbers end in 10 + id: the first in 11, the third in 13.
// The masking bullets are not ASCII; the dialogue is expected to print them as asterisks.
json phones(int count) {
  json list = json::array();
  for (int i = 1; i <= count; ++i) {
    list.push_back({{"id", i},
                    {"obfuscatedNumber", "(\u2022\u2022\u2022) \u2022\u2022\u2022-\u2022\u2022" +
                                             std::to_string(10 + i)}});
  }
  return list;
}

// Parallel test processes share one keyring, so each uses its own account.
std::string unique_account(const char* what) {
  return std::string(what) + "-" + std::to_string(getpid()) + "@example.com";
}

// Records which sources were asked and what the writers were told.
struct SourceLog {
  std::vector<std::string> read;
  std::vector<std::string> written;

  // A reader and writer that note their calls under `name`. Both hold a pointer to this log, so it
  // must outlive them; the name and password are copied. A `password` of nullopt stands for a
  // source that has none.
  PasswordSource source(const std::string& name, std::optional<std::string> password) {
    return {[this, name, password](const std::string&) {
              read.push_back(name);
              return password;
            },
            [this, name](const std::string& user, const std::string& value) {
              written.push_back(name + ":" + user + ":" + value);
            }};
  }
};

class AuthenticatorTest : public ::testing::Test {
 protected:
  // Lays `account` over the first account of the basic scenario. With start({}) the value arrives
  // as null; setting apple_id turns it into an object, which update() requires. The origin goes
  // into the environment, so this must come before run().
  void start(json account) {
    json scenario = StandinProcess::basic_scenario();
    account["apple_id"] = username_;
    scenario["accounts"][0].update(account);
    standin_ = std::make_unique<StandinProcess>(StandinProcess::with_scenario(scenario));
    setenv("ZELNOR_SERVICE_ORIGIN", standin_->origin().c_str(), 1);
  }
  void TearDown() override { unsetenv("ZELNOR_SERVICE_ORIGIN"); }

  // One attempt to sign in, with `typed` as the console input. Without providers there is a single
  // source, "parameter", that knows the right password. Session files go to dir_, so a second run
  // in the same test finds what the first one stored.
  std::unique_ptr<TrelvaneService> run(const std::string& typed,
                                       MFAProvider mfa = MFAProvider::CONSOLE,
                                       PasswordProvidersByName providers = {}) {
    if (providers.empty()) providers = {{"parameter", sources_.source("parameter", PASSWORD)}};
    in_.str(typed);
    // str() replaces the text but keeps the stream's state; an end of input met by an earlier run
    // would make this one read nothing.
    in_.clear();
    return authenticator(
        program_logger(), "com", providers, mfa, status_, username_, [this] { ++notified_; }, {},
        dir_.path().string(), std::nullopt, console_, 2ms);
  }

  // The requests in the order received, each as "METHOD path", so tests can check order as well as
  // presence.
  [[nodiscard]] std::vector<std::string> paths() const {
    std::vector<std::string> out;
    for (const auto& request : standin_->requests())
      out.push_back(request["method"].get<std::string>() + " " +
                    request["path"].get<std::string>());
    return out;
  }

  std::string username_ = unique_account("auth");
  std::unique_ptr<StandinProcess> standin_;
  TempDir dir_;
  StatusExchange status_;
  SourceLog sources_;
  int notified_ = 0;
  std::istringstream in_;
  std::ostringstream out_;
  // Holds on to both streams, so it must be declared after them.
  StreamConsole console_{in_, out_};
  LogCapture log_;
};

TEST_F(AuthenticatorTest, PushedCodeAfterInvalidAnswersThenTheStoredSessionNeedsNothing) {
  start({{"verification", "2fa"}, {"codes", {CODE}}, {"trusted_phones", phones(3)}});
  // Each line meets a different check. An empty line; "z", trimmed but outside a..c; "abcdef", as
  // long as a code but not digits; "12345", neither a letter nor six long; then the right code.
  // Each bad answer brings the prompt back and none ends the dialogue.
  auto service = run("\n z \nabcdef\n12345\n" + std::string(CODE) + "\n");
  EXPECT_FALSE(service->requires_2fa());
  const std::string prompt =
      "Please enter two-factor authentication code or device index (a..c) to send SMS with a "
      "code: ";
  EXPECT_EQ(out_.str(), "  a: (***) ***-**11\n  b: (***) ***-**12\n  c: (***) ***-**13\n" + prompt +
                            "Empty string. Try again\n" + prompt +
                            "Invalid index, should be (a..c). Try again\n" + prompt +
                            "Invalid code, should be six digits. Try again\n" + prompt +
                            "Should be index (a..c) or six-digit code. Try again\n" + prompt);
  // One notice for the whole dialogue, however often the prompt was repeated.
  EXPECT_EQ(notified_, 1);
  EXPECT_EQ(sources_.read, std::vector<std::string>{"parameter"});
  EXPECT_EQ(sources_.written, std::vector<std::string>{"parameter:" + username_ + ":password"});
  const auto info = log_.messages(LogSeverity::INFO);
  EXPECT_NE(std::find(info.begin(), info.end(), "Two-factor authentication is required (2fa)"),
            info.end());
  EXPECT_EQ(info.back(), SUCCESS_2FA);
  const auto debug = log_.messages(LogSeverity::DEBUG);
  EXPECT_EQ(debug.front(), "Authenticating...");
  EXPECT_NE(std::find(debug.begin(), debug.end(), "2FA push notification triggered"), debug.end());
  // The phone page is read before the push.
  const auto sent = paths();
  const auto page = std::find(sent.begin(), sent.end(), "GET /appleauth/auth");
  const auto push =
      std::find(sent.begin(), sent.end(), "PUT /appleauth/auth/verify/trusteddevice/securitycode");
  EXPECT_LT(page, push);
  EXPECT_NE(std::find(sent.begin(), sent.end(), "GET /appleauth/auth/2sv/trust"), sent.end());

  // Next run: the stored session is valid; no source, no notice, no dialogue.
  service.reset();
  standin_->clear_requests();
  // Assigned in place, so the object that sources point to stays the same.
  sources_ = {};
  out_.str("");
  log_.clear();
  service = run("");
  EXPECT_FALSE(service->requires_2fa());
  EXPECT_TRUE(sources_.read.empty());
  EXPECT_TRUE(sources_.written.empty());
  // The counter was not reset, so 1 means that the second run sent no notice.
  EXPECT_EQ(notified_, 1);
  EXPECT_EQ(out_.str(), "");
  // Checking the stored session is the only request: no sign-in and no push.
  EXPECT_EQ(paths(), std::vector<std::string>{"POST /setup/ws/1/validate"});
}

TEST_F(AuthenticatorTest, SmsCodeToAChosenPhone) {
  start({{"verification", "2fa"}, {"codes", {CODE}}, {"trusted_phones", phones(2)}});
  // " B " is trimmed and taken without regard to case, so it picks device b. The five-digit answer
  // is turned down on the console and the last one is trimmed.
  auto service = run(" B \n12345\n " + std::string(CODE) + " \n");
  EXPECT_FALSE(service->requires_2fa());
  const std::string sms_prompt =
      "Please enter two-factor authentication code that you received over SMS: ";
  EXPECT_EQ(out_.str(),
            "  a: (***) ***-**11\n  b: (***) ***-**12\n"
            "Please enter two-factor authentication code or device index (a..b) to send SMS with a "
            "code: " +
                sms_prompt + "Invalid code, should be six digits. Try again\n" + sms_prompt);
  const auto send = standin_->requests_to("/verify/phone");
  // One request to send the SMS and one to check the code. The answer "12345" never reached the
  // service, or there would be three.
  ASSERT_EQ(send.size(), 2U);
  // Letter b is the second phone, and phones() counts ids from 1.
  EXPECT_EQ(json::parse(send[0]["body"].get<std::string>())["phoneNumber"]["id"], 2);
  EXPECT_EQ(json::parse(send[1]["body"].get<std::string>())["securityCode"]["code"], CODE);
  EXPECT_EQ(log_.messages(LogSeverity::INFO).back(), SUCCESS_2FA);
}

TEST_F(AuthenticatorTest, WrongCodeFailsTheDialogue) {
  start({{"verification", "2fa"}, {"codes", {CODE}}, {"trusted_phones", phones(1)}});
  try {
    // With one phone only "a" is valid, and the hint reads (a), not a range. "000000" has the form
    // of a code, so it goes to the service; its refusal ends the dialogue instead of asking again.
    run("b\n000000\n");
    FAIL() << "no error";
  } catch (const TrelvaneFailedMFAException& error) {
    EXPECT_EQ(std::string(error.what()), "Failed to verify two-factor authentication code");
  }
  EXPECT_NE(out_.str().find("Invalid index, should be (a). Try again\n"), std::string::npos)
      << out_.str();
  const auto errors = log_.messages(LogSeverity::ERROR);
  ASSERT_FALSE(errors.empty());
  EXPECT_EQ(errors.back(), "Code verification failed.");
}

TEST_F(AuthenticatorTest, NoPhonesAsksOnlyForTheCode) {
  start({{"verification", "2fa"}, {"codes", {CODE}}, {"trusted_phones", json::array()}});
  auto service = run(std::string(CODE) + "\n");
  // Without phones there is no list, and the prompt says nothing of an index.
  EXPECT_EQ(out_.str(), "Please enter two-factor authentication code: ");
  EXPECT_FALSE(service->requires_2fa());
}

TEST_F(AuthenticatorTest, MoreThanTwentySixPhonesFailBeforeAnythingIsPrinted) {
  // One more than the letters a to z can name. The count is checked before the list is printed, so
  // the console stays empty.
  start({{"verification", "2fa"}, {"codes", {CODE}}, {"trusted_phones", phones(27)}});
  try {
    run(std::string(CODE) + "\n");
    FAIL() << "no error";
  } catch (const TrelvaneFailedMFAException& error) {
    EXPECT_EQ(std::string(error.what()), "Too many trusted devices for authentication");
  }
  EXPECT_EQ(out_.str(), "");
}

// The first device has no name and is listed by its type and number; the second is listed by its
// name.
const json TWO_STEP_DEVICES = json::parse(R"([
  {"deviceType": "SMS", "areaCode": "", "phoneNumber": "********12", "deviceId": "1"},
  {"deviceType": "SMS", "deviceName": "Work phone", "phoneNumber": "********34", "deviceId": "2"}])");

TEST_F(AuthenticatorTest, TwoStepCodeOnTheConsole) {
  start({{"verification", "2sa"}, {"codes", {CODE}}, {"devices", TWO_STEP_DEVICES}});
  // 7 is outside 0-1 and brings the question back. Then 1 picks the second entry, as this list
  // counts from 0, unlike the lettered one for 2FA.
  auto service = run("7\n1\n" + std::string(CODE) + "\n");
  EXPECT_FALSE(service->requires_2sa());
  // Typed input is not echoed into out_, so each prompt is followed directly by what the program
  // prints next.
  EXPECT_EQ(out_.str(),
            "  0: SMS to ********12\n  1: Work phone\n"
            "Please choose an option: [0]: Invalid input: 7 is not in the range 0-1\n"
            "Please choose an option: [0]: Please enter two-step authentication code: ");
  const auto sent = standin_->requests_to("/sendVerificationCode");
  ASSERT_EQ(sent.size(), 1U);
  // Entry 1 of the list, whose own deviceId is "2": the id is sent, not the position.
  EXPECT_EQ(json::parse(sent[0]["body"].get<std::string>())["deviceId"], "2");
  const auto info = log_.messages(LogSeverity::INFO);
  EXPECT_NE(std::find(info.begin(), info.end(), "Two-step authentication is required (2sa)"),
            info.end());
  EXPECT_EQ(info.back(), SUCCESS_2SA);
  EXPECT_EQ(notified_, 1);
}

TEST_F(AuthenticatorTest, RejectedTwoStepCodeEndsTheProgram) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  start({{"verification", "2sa"}, {"codes", {CODE}}, {"devices", TWO_STEP_DEVICES}});
  // The pattern is matched against the child's stderr, so the child sends its log there. The empty
  // first line takes the default device 0, and the wrong code then ends the process with status 1
  // where the 2FA dialogue throws.
  EXPECT_EXIT(
      {
        set_log_sink(
            [](const LogRecord& record) { std::fprintf(stderr, "%s\n", record.message.c_str()); });
        run("\n000000\n");
      },
      ::testing::ExitedWithCode(1), "Failed to verify two-step authentication code");
}

TEST_F(AuthenticatorTest, WebCodeWrongThenRight) {
  start({{"verification", "2fa"}, {"codes", {CODE}}, {"trusted_phones", phones(2)}});
  std::optional<std::string> error_shown;
  // run() blocks until the status exchange delivers a code, so the web page's side has to answer
  // from a second thread.
  std::jthread page([&] {
    testing::answer_from_web(status_, Status::NEED_MFA, "000000");
    // Wait until the wrong code has been judged and the form is shown again.
    for (auto give_up = std::chrono::steady_clock::now() + 10s;
         std::chrono::steady_clock::now() < give_up;) {
      if (status_.get_status() == Status::NEED_MFA) break;
      std::this_thread::sleep_for(2ms);
    }
    // Read while the form is shown again and before the right code goes in, as this is the moment
    // a user would see the error.
    error_shown = status_.get_error();
    testing::answer_from_web(status_, Status::NEED_MFA, CODE);
  });
  auto service = run("", MFAProvider::WEBUI);
  // error_shown is written by the page thread, so it may be read only after the join.
  page.join();
  EXPECT_EQ(error_shown, "Failed to verify two-factor authentication code");
  EXPECT_EQ(status_.get_status(), Status::NO_INPUT_NEEDED);
  EXPECT_FALSE(service->requires_2fa());
  EXPECT_EQ(out_.str(), "");
  EXPECT_EQ(log_.messages(LogSeverity::INFO).back(), SUCCESS_2FA);
  EXPECT_EQ(standin_->requests_to("/verify/trusteddevice/securitycode").size(),
            3U);  // push, wrong, right
}

TEST_F(AuthenticatorTest, WebCodeDialogueResumesAPageLeftAskingForACode) {
  // An earlier attempt whose check failed with a service error left the page
  // asking for a code; the new attempt waits for it instead of failing at once.
  start({{"verification", "2fa"}, {"codes", {CODE}}});
  // Changes the status only if it is NO_INPUT_NEEDED at that moment; the assertion makes sure the
  // test really starts from a page asking for a code.
  ASSERT_TRUE(status_.replace_status(Status::NO_INPUT_NEEDED, Status::NEED_MFA));
  status_.set_server_error("bind failed");
  std::jthread page([&] { testing::answer_from_web(status_, Status::NEED_MFA, CODE); });
  auto service = run("", MFAProvider::WEBUI);
  EXPECT_EQ(status_.get_status(), Status::NO_INPUT_NEEDED);
  // The missing web server is logged once as an error, but the dialogue goes on waiting. The code
  // handed straight to the exchange still completes it.
  EXPECT_EQ(log_.messages(LogSeverity::ERROR),
            std::vector<std::string>{"Waiting for a verification code from the web UI, but the web "
                                     "server is not running: bind failed"});
  EXPECT_FALSE(service->requires_2fa());
}

TEST_F(AuthenticatorTest, WebCodeDialogueRefusesWhileAnotherExchangeRuns) {
  start({{"verification", "2fa"}, {"codes", {CODE}}});
  // The exchange is now taken by a password request. No thread answers here: run() must throw at
  // once, and would otherwise wait for a code that never comes.
  ASSERT_TRUE(status_.replace_status(Status::NO_INPUT_NEEDED, Status::NEED_PASSWORD));
  try {
    run("", MFAProvider::WEBUI);
    FAIL() << "no error";
  } catch (const TrelvaneFailedMFAException& error) {
    EXPECT_EQ(std::string(error.what()), "Expected NO_INPUT_NEEDED, but got NEED_PASSWORD");
  }
}

TEST_F(AuthenticatorTest, EveryWriterStoresThePasswordThatWorked) {
  start({});
  // "console" stands first and has the right password. The keyring entry uses the real keyring
  // functions, and "webui" holds a value that would show up in the log if it were asked.
  PasswordProvidersByName providers = {
      {"console", sources_.source("console", PASSWORD)},
      {"keyring",
       {[this](const std::string& user) {
          sources_.read.push_back("keyring");
          return get_password_from_keyring(user);
        },
        keyring_password_writter(program_logger())}},
      {"webui", sources_.source("webui", "never asked")},
  };
  auto service = run("", MFAProvider::CONSOLE, providers);
  // The first source with a password ends the search, so neither the keyring nor the web UI is
  // read.
  EXPECT_EQ(sources_.read, std::vector<std::string>{"console"});
  // Storing is not tied to the source that answered: "webui" was never asked and is still given
  // the password.
  EXPECT_EQ(sources_.written, (std::vector<std::string>{"console:" + username_ + ":password",
                                                        "webui:" + username_ + ":password"}));
  EXPECT_EQ(get_password_from_keyring(username_), PASSWORD);
  EXPECT_EQ(notified_, 0);
  // The keyring outlasts the test, and the account name differs from process to process, so an
  // entry left behind would stay there unused.
  delete_password_in_keyring(username_);
}

TEST_F(AuthenticatorTest, WrongPasswordCallsNoWriter) {
  start({});
  PasswordProvidersByName providers = {
      {"parameter", sources_.source("parameter", "wrong password")}};
  // The source does give a password, but the service refuses it. Writers run only after a
  // successful sign-in, so no source is made to remember a bad one.
  EXPECT_THROW(run("", MFAProvider::CONSOLE, providers), TrelvaneFailedLoginException);
  EXPECT_TRUE(sources_.written.empty());
}

TEST_F(AuthenticatorTest, NoPasswordFromAnySource) {
  start({});
  // An empty string counts as no password, just like nullopt; neither ends the search.
  PasswordProvidersByName providers = {{"parameter", sources_.source("parameter", std::nullopt)},
                                       {"console", sources_.source("console", "")}};
  try {
    run("", MFAProvider::CONSOLE, providers);
    FAIL() << "no error";
  } catch (const NoPasswordError& error) {
    EXPECT_EQ(std::string(error.what()), "None of providers gave password");
  }
  // Both were asked, in the order listed above and not by name, which would put "console" first.
  EXPECT_EQ(sources_.read, (std::vector<std::string>{"parameter", "console"}));
  EXPECT_TRUE(sources_.written.empty());
}

}  // namespace
}  // namespace zelnor
