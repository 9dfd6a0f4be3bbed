/*
 * Checks how a password is taken from the command line, the console, the keyring or the web page,
 * what is said when none gives one, and how the sources are put in the configured order. The web
 * tests share one StatusExchange between the reader and a page thread. The reader moves it from
 * NO_INPUT_NEEDED to NEED_PASSWORD, the posted payload makes it SUPPLIED_PASSWORD, and the reader
 * leaves CHECKING_PASSWORD behind until the password is accepted or refused.
 */
#include "app/auth/password_sources.h"

#include <chrono>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <unistd.h>

#include "app/terminal/console.h"
#include "app/status/status.h"
#include "client/keyring.h"
#include "client/log.h"
#include "support/log_capture.h"
#include "support/web_answer.h"

namespace zelnor {
namespace {

using namespace std::chrono_literals;
using testing::LogCapture;

// The pause between two looks at the status. Against the 50 ms the page waits below, it lets the
// reader poll about ten times before an answer comes.
constexpr auto FAST_POLL = 5ms;

// The level is set on each call, so a stricter level left on this shared logger cannot hide the
// messages the tests look for.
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
  // An empty line is an answer and gives an empty string; only the end of input with nothing read
  // gives nullopt. A last line without a line end still counts.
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
    // At the end of input the prompt's line is ended, so the next line stands on its own.
    EXPECT_EQ(out.str(), std::string("iCloud Password for jane@example.com:") + (expected ? "" : "\n")) << typed;
  }
}

// Without a terminal nobody reads a prompt: a piped line is taken as it is.
TEST(ConsolePasswordTest, PipedInputIsReadWithoutAPrompt) {
  class PipedConsole : public StreamConsole {
   public:
    using StreamConsole::StreamConsole;
    // The one difference from StreamConsole, so the missing prompt can only come from this answer.
    [[nodiscard]] bool interactive() const override { return false; }
  };
  // The first row spells out the pair type because the list's type cannot be deduced from the bare
  // braces of the second.
  for (const auto& [typed, expected] : {std::pair<const char*, std::optional<std::string>>{"piped\n", "piped"},
                                        {"", std::nullopt}}) {
    std::istringstream in(typed);
    std::ostringstream out;
    PipedConsole console(in, out);
    EXPECT_EQ(ask_password_in_console("jane@example.com", console), expected) << typed;
    EXPECT_EQ(out.str(), "") << typed;
  }
}

// Which sources were asked, why each had nothing, and how to give a password, on one line.
TEST(NoPasswordMessageTest, NamesTheSourcesTriedAndTheWaysToGiveOne) {
  // The advice depends on what was tried. With a terminal and nothing typed, typing is not
  // suggested again; when the web page was a source, it is not suggested either. If the parameter
  // source was not configured, the advice adds "--password-provider parameter" to -p. An empty
  // password is told apart from a missing one: "-p was empty" against "no -p given".
  const struct {
    std::vector<PasswordProvider> sources;
    std::optional<std::string> password;
    bool terminal;
    std::string expected;
  } cases[] = {
      {{PasswordProvider::PARAMETER, PasswordProvider::KEYRING, PasswordProvider::CONSOLE},
       std::nullopt,
       false,
       "None of providers gave password for jane@example.com: tried parameter (no -p given), keyring (no password "
       "stored), console (no terminal). Give it with -p PASSWORD, type it when zelnor runs on a terminal or enter it "
       "on the web page with --password-provider webui"},
      {{PasswordProvider::CONSOLE},
       std::nullopt,
       true,
       "None of providers gave password for jane@example.com: tried console (nothing typed). Give it with "
       "--password-provider parameter -p PASSWORD or enter it on the web page with --password-provider webui"},
      {{PasswordProvider::KEYRING, PasswordProvider::WEBUI, PasswordProvider::PARAMETER},
       "",
       false,
       "None of providers gave password for jane@example.com: tried keyring (no password stored), webui (no password "
       "from the web page), parameter (-p was empty). Give it with -p PASSWORD"},
  };
  for (const auto& c : cases) {
    GlobalConfig global;
    global.password_providers = c.sources;
    UserConfig user;
    user.username = "jane@example.com";
    user.password = c.password;
    const std::string message = no_password_message(global, user, c.terminal);
    EXPECT_EQ(message, c.expected);
    EXPECT_EQ(message.find('\n'), std::string::npos);
  }
}

// What the web page does while the run waits for a password, and what the
// run gets, which status it leaves and what it logs.
TEST(WebPasswordTest, TakesWhatThePagePostsOnlyWhenItMayAsk) {
  static const struct {
    const char* name;
    std::optional<std::string> posted;       // nothing: the page never answers
    std::optional<Status> other_exchange;    // an exchange already running
    // A server that is down is logged as an error but does not stop the wait: the last row still
    // gets "pw".
    const char* server_error;
    std::optional<std::string> expected;
    Status status_after;
    std::vector<std::string> errors;
  } cases[] = {
      {"a posted password", "web secret", {}, nullptr, "web secret", Status::CHECKING_PASSWORD, {}},
      {"an empty one", "", {}, nullptr, {}, Status::NO_INPUT_NEEDED,
       {"Internal error: did not get password for SUPPLIED_PASSWORD status"}},
      {"a code exchange running", {}, Status::NEED_MFA, nullptr, {}, Status::NEED_MFA,
       {"Expected NO_INPUT_NEEDED, but got something else"}},
      {"the web server down", "pw", {}, "Address already in use", "pw", Status::CHECKING_PASSWORD,
       {"Waiting for a password from the web UI, but the web server is not running: Address already in use"}},
  };
  for (const auto& c : cases) {
    LogCapture log;
    StatusExchange status;
    if (c.other_exchange) {
      // Starts from NEED_MFA, so the reader must give up at once and leave that state alone. This
      // row has no page thread, so a reader that waited would never return.
      ASSERT_TRUE(status.replace_status(Status::NO_INPUT_NEEDED, *c.other_exchange)) << c.name;
    }
    if (c.server_error) status.set_server_error(c.server_error);
    // Declared after status, so it is joined before the status its lambda refers to is destroyed.
    // Without a posted value it stays empty and there is nothing to join.
    std::jthread page;
    if (c.posted) {
      page = std::jthread([&] {
        // Let the reader poll a number of times before the answer comes.
        std::this_thread::sleep_for(50ms);
        testing::answer_from_web(status, Status::NEED_PASSWORD, *c.posted);
      });
    }
    EXPECT_EQ(get_password_from_webui(test_logger(), status, "user", FAST_POLL), c.expected) << c.name;
    EXPECT_EQ(status.get_status(), c.status_after) << c.name;
    EXPECT_EQ(log.messages(LogSeverity::ERROR), c.errors) << c.name;
  }
}

// Acceptance brings CHECKING_PASSWORD back to NO_INPUT_NEEDED, the state the reader demands before
// it asks again.
TEST(WebPasswordTest, AcceptedPasswordEndsTheExchange) {
  StatusExchange status;
  std::jthread page([&] { testing::answer_from_web(status, Status::NEED_PASSWORD, "web secret"); });
  ASSERT_EQ(get_password_from_webui(test_logger(), status, "user", FAST_POLL), "web secret");
  update_password_status_in_webui(status, "user", "web secret");
  EXPECT_EQ(status.get_status(), Status::NO_INPUT_NEEDED);
}

TEST(WebPasswordTest, AuthErrorIsShownOnlyWhileChecking) {
  StatusExchange status;
  // With no password being checked the error is refused, and neither the status nor the stored
  // error changes.
  EXPECT_FALSE(update_auth_error_in_webui(status, "Invalid"));
  EXPECT_EQ(status.get_status(), Status::NO_INPUT_NEEDED);
  EXPECT_FALSE(status.get_error());

  // Walks the exchange by hand to CHECKING_PASSWORD: ask, post, take. set_payload itself makes the
  // move to SUPPLIED_PASSWORD, which the next replace_status needs as its starting state.
  ASSERT_TRUE(status.replace_status(Status::NO_INPUT_NEEDED, Status::NEED_PASSWORD));
  ASSERT_TRUE(status.set_payload("pw"));
  ASSERT_TRUE(status.replace_status(Status::SUPPLIED_PASSWORD, Status::CHECKING_PASSWORD));
  EXPECT_TRUE(update_auth_error_in_webui(status, "Invalid"));
  EXPECT_EQ(status.get_status(), Status::NO_INPUT_NEEDED);
  EXPECT_EQ(status.get_error(), "Invalid");
}

TEST(KeyringWriterTest, StoresThePassword) {
  // The process id keeps test processes running at the same time from sharing one keyring entry.
  const std::string user = "writer-" + std::to_string(getpid()) + "@example.com";
  keyring_password_writter(test_logger())(user, "stored by writer");
  // EXPECT rather than ASSERT, so the entry is still deleted when the comparison fails.
  EXPECT_EQ(get_password_from_keyring(user), "stored by writer");
  delete_password_in_keyring(user);
}

// Runs in the child process of the death test and reports by exit status: 2 when the password
// shows up in a log message, 3 when the warnings differ from the single expected one, 0 when both
// checks hold.
void write_without_secret_service() {
  // Points the session bus at a socket that does not exist, so the keyring cannot be reached. The
  // change stays within the child process.
  setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/zelnor-test-bus", 1);
  LogCapture log;
  keyring_password_writter(test_logger())("nobody@example.com", "never-shown-secret");
  // Looks through messages of all severities, not just the warning, since a debug line could give
  // the password away too.
  for (const auto& message : log.messages()) {
    if (message.find("never-shown-secret") != std::string::npos) std::_Exit(2);
  }
  if (log.messages(LogSeverity::WARNING) !=
      std::vector<std::string>{"Password was not saved to keyring"}) {
    std::_Exit(3);
  }
  // The child has to exit by itself: a plain return would count as a failed death test.
  std::_Exit(0);
}

TEST(KeyringWriterTest, FailureIsOnlyAWarning) {
  // In this style the child starts the test program afresh instead of only forking, so it inherits
  // no threads and no bus connection from earlier tests.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(write_without_secret_service(), ::testing::ExitedWithCode(0), "");
}

TEST(PasswordProvidersTest, FollowsTheConfiguredOrder) {
  GlobalConfig global;
  // Differs from the default order of parameter, keyring, console, so a list built in a fixed
  // order would fail.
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
    // The pair holds the function that gets a password and the one called with a password that
    // worked; both must be set for each source.
    EXPECT_TRUE(providers[i].second.first && providers[i].second.second);
  }
  EXPECT_EQ(providers[1].second.first(user.username), "from the command line");

  // The web pair works on the shared status record.
  ASSERT_TRUE(status.replace_status(Status::NO_INPUT_NEEDED, Status::NEED_PASSWORD));
  ASSERT_TRUE(status.set_payload("pw"));
  ASSERT_TRUE(status.replace_status(Status::SUPPLIED_PASSWORD, Status::CHECKING_PASSWORD));
  // Entry 0 is the web page. Its second function gets no status here, so it must work on the one
  // given to build_password_providers.
  providers[0].second.second(user.username, "pw");
  EXPECT_EQ(status.get_status(), Status::NO_INPUT_NEEDED);
}

}  // namespace
}  // namespace zelnor
