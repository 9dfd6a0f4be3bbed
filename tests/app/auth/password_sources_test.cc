#include "app/auth/password_sources.h"

#include <chrono>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <unistd.h>

#include "app/auth/console.h"
#include "app/web/status.h"
#include "client/keyring.h"
#include "client/log.h"
#include "support/log_capture.h"
#include "support/web_answer.h"

namespace zelnor {
namespace {

using namespace std::chrono_literals;
using testing::LogCapture;

constexpr auto FAST_POLL = 5ms;

Logger& test_logger() {
  Logger& logger = Logger::get("zelnor");
  logger.set_level(LogSeverity::DEBUG);
  return logger;
}

TEST(ConstantPasswordProviderTest, GivesTheCommandLinePassword) {
  EXPECT_EQ(create_constant_password_provider("pw")("user"), "pw");
  EXPECT_FALSE(create_constant_password_provider(std::nullopt)("user"));
}

TEST(ConsolePasswordTest, PromptsAndReadsOneLine) {
  struct Case {
    const char* typed;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"s3cret pass\nnext line\n", "s3cret pass"},
      {"\n", ""},
      {"last line without end", "last line without end"},
      {"", std::nullopt},
  };
  for (const auto& [typed, expected] : cases) {
    std::istringstream in(typed);
    std::ostringstream out;
    StreamConsole console(in, out);
    EXPECT_EQ(ask_password_in_console("jane@example.com", console), expected) << typed;
    EXPECT_EQ(out.str(), "iCloud Password for jane@example.com:");
  }
}

TEST(WebPasswordTest, TakesThePostedPassword) {
  LogCapture log;
  StatusExchange status;
  std::jthread page([&] { testing::answer_from_web(status, Status::NEED_PASSWORD, "web secret"); });
  EXPECT_EQ(get_password_from_webui(test_logger(), status, "user", FAST_POLL), "web secret");
  EXPECT_EQ(status.get_status(), Status::CHECKING_PASSWORD);

  update_password_status_in_webui(status, "user", "web secret");
  EXPECT_EQ(status.get_status(), Status::NO_INPUT_NEEDED);
  EXPECT_TRUE(log.messages().empty());
}

TEST(WebPasswordTest, EmptyPostedPasswordGivesNothing) {
  LogCapture log;
  StatusExchange status;
  std::jthread page([&] { testing::answer_from_web(status, Status::NEED_PASSWORD, ""); });
  EXPECT_FALSE(get_password_from_webui(test_logger(), status, "user", FAST_POLL));
  EXPECT_EQ(status.get_status(), Status::NO_INPUT_NEEDED);
  EXPECT_EQ(log.messages(LogSeverity::ERROR),
            std::vector<std::string>{
                "Internal error: did not get password for SUPPLIED_PASSWORD status"});
}

TEST(WebPasswordTest, RefusesWhileAnotherExchangeRuns) {
  LogCapture log;
  StatusExchange status;
  ASSERT_TRUE(status.replace_status(Status::NO_INPUT_NEEDED, Status::NEED_MFA));
  EXPECT_FALSE(get_password_from_webui(test_logger(), status, "user", FAST_POLL));
  EXPECT_EQ(status.get_status(), Status::NEED_MFA);
  EXPECT_EQ(log.messages(LogSeverity::ERROR),
            std::vector<std::string>{"Expected NO_INPUT_NEEDED, but got something else"});
}

TEST(WebPasswordTest, SaysWhileWaitingThatTheWebServerIsDown) {
  LogCapture log;
  StatusExchange status;
  status.set_server_error("Address already in use");
  std::jthread page([&] {
    // Let the reader poll a number of times before the answer comes.
    std::this_thread::sleep_for(50ms);
    testing::answer_from_web(status, Status::NEED_PASSWORD, "pw");
  });
  EXPECT_EQ(get_password_from_webui(test_logger(), status, "user", FAST_POLL), "pw");
  EXPECT_EQ(log.messages(LogSeverity::ERROR),
            std::vector<std::string>{"Waiting for a password from the web UI, but the web server "
                                     "is not running: Address already in use"});
}

TEST(WebPasswordTest, AuthErrorIsShownOnlyWhileChecking) {
  StatusExchange status;
  EXPECT_FALSE(update_auth_error_in_webui(status, "Invalid"));
  EXPECT_EQ(status.get_status(), Status::NO_INPUT_NEEDED);
  EXPECT_FALSE(status.get_error());

  ASSERT_TRUE(status.replace_status(Status::NO_INPUT_NEEDED, Status::NEED_PASSWORD));
  ASSERT_TRUE(status.set_payload("pw"));
  ASSERT_TRUE(status.replace_status(Status::SUPPLIED_PASSWORD, Status::CHECKING_PASSWORD));
  EXPECT_TRUE(update_auth_error_in_webui(status, "Invalid"));
  EXPECT_EQ(status.get_status(), Status::NO_INPUT_NEEDED);
  EXPECT_EQ(status.get_error(), "Invalid");
}

TEST(KeyringWriterTest, StoresThePassword) {
  const std::string user = "writer-" + std::to_string(getpid()) + "@example.com";
  keyring_password_writter(test_logger())(user, "stored by writer");
  EXPECT_EQ(get_password_from_keyring(user), "stored by writer");
  delete_password_in_keyring(user);
}

void write_without_secret_service() {
  setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/zelnor-test-bus", 1);
  LogCapture log;
  keyring_password_writter(test_logger())("nobody@example.com", "never-shown-secret");
  for (const auto& message : log.messages()) {
    if (message.find("never-shown-secret") != std::string::npos) std::_Exit(2);
  }
  if (log.messages(LogSeverity::WARNING) !=
      std::vector<std::string>{"Password was not saved to keyring"}) {
    std::_Exit(3);
  }
  std::_Exit(0);
}

TEST(KeyringWriterTest, FailureIsOnlyAWarning) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(write_without_secret_service(), ::testing::ExitedWithCode(0), "");
}

TEST(PasswordProvidersTest, FollowsTheConfiguredOrder) {
  GlobalConfig global;
  global.password_providers = {PasswordProvider::WEBUI, PasswordProvider::PARAMETER,
                               PasswordProvider::CONSOLE, PasswordProvider::KEYRING};
  UserConfig user;
  user.username = "jane@example.com";
  user.password = "from the command line";
  StatusExchange status;
  PasswordProviders providers = build_password_providers(global, user, test_logger(), status);

  ASSERT_EQ(providers.size(), 4U);
  for (std::size_t i = 0; i < providers.size(); ++i) {
    EXPECT_EQ(providers[i].first, global.password_providers[i]);
    EXPECT_TRUE(providers[i].second.first && providers[i].second.second);
  }
  EXPECT_EQ(providers[1].second.first(user.username), "from the command line");

  // The web pair works on the shared status record.
  ASSERT_TRUE(status.replace_status(Status::NO_INPUT_NEEDED, Status::NEED_PASSWORD));
  ASSERT_TRUE(status.set_payload("pw"));
  ASSERT_TRUE(status.replace_status(Status::SUPPLIED_PASSWORD, Status::CHECKING_PASSWORD));
  providers[0].second.second(user.username, "pw");
  EXPECT_EQ(status.get_status(), Status::NO_INPUT_NEEDED);
}

}  // namespace
}  // namespace zelnor
