/*
 * Exercises the notifier end to end: each delivery test builds it with notificator_builder, calls
 * the returned function once, then checks the log and what a local SMTP server or a shell script
 * recorded. Successful mail is driven by a table of address combinations, sent once in plain text
 * and once over STARTTLS. Failures are expected as an ERROR line followed by a DEBUG line with the
 * detail, not as exceptions. Environment variables are shared by the whole process, so tests that
 * set one also unset it.
 */
#include "app/auth/email_notifications.h"

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "client/log.h"
#include "support/log_capture.h"
#include "support/smtp_server.h"
#include "support/temp_dir.h"

namespace zelnor {
namespace {

using testing::LogCapture;
using testing::SmtpServer;
using testing::TempDir;
using testing::TestCertificate;

// The account named in the message body, not a mail address used for delivery. expected_data()
// spells it out, so the two must change together.
constexpr const char* USERNAME = "jane@example.com";
constexpr const char* FAILED = "Notification of the required MFA failed";
constexpr const char* SENDING = "Sending 'two-step expired' notification via email...";

// DEBUG has to be enabled because the reason for a failure is logged at that level.
Logger& test_logger() {
  Logger& logger = Logger::get("zelnor");
  logger.set_level(LogSeverity::DEBUG);
  return logger;
}

// Takes the header values, which may carry a display name, unlike the envelope addresses. The date
// is the placeholder that without_date() puts in.
std::string expected_data(const std::string& from, const std::string& to) {
  return "From: " + from + "\r\nTo: " + to +
         "\r\nSubject: zelnor: Two step authentication has expired\r\n"
         "Date: <date>\r\n"
         "\r\n"
         "Hello,\r\n"
         "\r\n"
         "jane@example.com's two-step authentication has expired for the zelnor script.\r\n"
         "Please log in to your server and run the script manually to update two-step "
         "authentication."
         // The SMTP client ends the last line before the closing dot.
         "\r\n";
}

// The Date line is the only part that changes from run to run.
std::string without_date(const std::string& data) {
  // A Date line in another format is not replaced, so the comparison with expected_data() fails;
  // the format is thereby checked too.
  static const std::regex date_line("\r\nDate: [0-9]{2}/[0-9]{2}/[0-9]{4} [0-9]{2}:[0-9]{2}\r\n");
  return std::regex_replace(data, date_line, "\r\nDate: <date>\r\n");
}

// One combination of settings and the mail it should give. expected_mail_from and expected_rcpt
// are envelope addresses in angle brackets; expected_from and expected_to are the message headers.
struct MailCase {
  const char* name;
  std::optional<std::string> smtp_username;
  std::optional<std::string> smtp_password;
  std::optional<std::string> notification_email;
  std::optional<std::string> notification_email_from;
  // Empty when no login is expected; it is then compared with a JSON null.
  std::optional<std::string> expected_auth_user;
  std::string expected_mail_from;
  std::string expected_rcpt;
  std::string expected_from;
  std::string expected_to;
};

// The recipient is the notification address or, without one, the SMTP user. A given sender is used
// as it stands; otherwise it is "Zelnor <user>" when there is an SMTP user, or else the recipient.
// Login needs both user and password, as the last case shows.
const MailCase MAIL_CASES[] = {
    {"only a notification address: no login, sender is the recipient", std::nullopt, std::nullopt,
     "watcher@example.org", std::nullopt, std::nullopt, "<watcher@example.org>",
     "<watcher@example.org>", "watcher@example.org", "watcher@example.org"},
    {"only SMTP login: mail to that address from Zelnor", "smtp.user@example.net", "smtp pass",
     std::nullopt, std::nullopt, "smtp.user@example.net", "<smtp.user@example.net>",
     "<smtp.user@example.net>", "Zelnor <smtp.user@example.net>", "smtp.user@example.net"},
    {"sender given: used verbatim, envelope takes its address", "smtp.user@example.net",
     "smtp pass", "watcher@example.org", "Photo Robot <robot@example.org>", "smtp.user@example.net",
     "<robot@example.org>", "<watcher@example.org>", "Photo Robot <robot@example.org>",
     "watcher@example.org"},
    {"SMTP user without password: no login", "smtp.user@example.net", std::nullopt, std::nullopt,
     std::nullopt, std::nullopt, "<smtp.user@example.net>", "<smtp.user@example.net>",
     "Zelnor <smtp.user@example.net>", "smtp.user@example.net"},
};

class EmailNotificationTest : public ::testing::Test {
 protected:
  void TearDown() override { unsetenv(SMTP_CA_FILE_ENV); }

  void check_mail(bool tls) {
    for (const MailCase& c : MAIL_CASES) {
      SCOPED_TRACE(c.name);
      TempDir dir;
      // Credentials are set up in every case, so the cases without a login show the client's
      // choice, not a server that lacks the feature.
      SmtpServer::Options options{std::nullopt, "smtp.user@example.net", "smtp pass"};
      if (tls) {
        options.certificate = TestCertificate::make(dir.path());
        // The certificate is made for this test, so the client accepts it only when told to trust
        // it here.
        setenv(SMTP_CA_FILE_ENV, options.certificate->cert.c_str(), 1);
      }
      SmtpServer server(dir.path(), options);
      LogCapture log;
      // The trailing () runs the notifier that the builder returns.
      notificator_builder(test_logger(), USERNAME, c.smtp_username, c.smtp_password, "127.0.0.1",
                          server.port(), !tls, c.notification_email, c.notification_email_from,
                          std::nullopt)();

      EXPECT_EQ(log.messages(LogSeverity::INFO), std::vector<std::string>{SENDING});
      EXPECT_TRUE(log.messages(LogSeverity::ERROR).empty()) << log.messages().back();
      // Each case starts its own server, so its mail is always session 1.
      auto session = server.session(1);
      ASSERT_TRUE(session);
      EXPECT_EQ((*session)["tls"], tls);
      EXPECT_EQ((*session)["auth_user"],
                c.expected_auth_user ? nlohmann::json(*c.expected_auth_user) : nullptr);
      if (c.expected_auth_user) {
        EXPECT_EQ((*session)["auth_password"], "smtp pass");
      }
      EXPECT_EQ((*session)["mail_from"], c.expected_mail_from);
      EXPECT_EQ((*session)["rcpt_to"], nlohmann::json::array({c.expected_rcpt}));
      EXPECT_EQ(without_date((*session)["data"].get<std::string>()),
                expected_data(c.expected_from, c.expected_to));
      EXPECT_TRUE((*session)["quit"]);
      // Checks messages of every severity, because a DEBUG trace of the SMTP dialogue could also
      // reveal the password.
      for (const auto& message : log.messages())
        EXPECT_EQ(message.find("smtp pass"), std::string::npos);
    }
  }
};

TEST_F(EmailNotificationTest, SendsPlainMail) { check_mail(false); }

TEST_F(EmailNotificationTest, SendsMailOverStartTls) { check_mail(true); }

TEST_F(EmailNotificationTest, DateLineIsLocalDayMonthYearHoursMinutes) {
  // The Date line uses local time, so the zone is pinned; tzset() makes the C library read the new
  // value.
  setenv("TZ", "UTC", 1);
  tzset();
  // 5 January tells day-first from month-first order: swapped fields would read 01/05/2025.
  const std::string message =
      build_2sa_message("a", "b", "c",
                        std::chrono::sys_days{std::chrono::January / 5 / 2025} +
                            std::chrono::hours(14) + std::chrono::minutes(30));
  unsetenv("TZ");
  tzset();
  EXPECT_NE(message.find("\r\nDate: 05/01/2025 14:30\r\n"), std::string::npos) << message;
}

// A login failure must not escape as an exception, and its detail must not repeat the password.
TEST_F(EmailNotificationTest, RefusedLoginIsLoggedAndSwallowed) {
  TempDir dir;
  SmtpServer server(dir.path(), {std::nullopt, "smtp.user@example.net", "right pass"});
  LogCapture log;
  notificator_builder(test_logger(), USERNAME, "smtp.user@example.net", "wrong pass", "127.0.0.1",
                      server.port(), true, std::nullopt, std::nullopt, std::nullopt)();
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 3U);
  EXPECT_EQ(lines[0].message, SENDING);
  EXPECT_EQ(lines[1], (LogCapture::Line{"zelnor", LogSeverity::ERROR, FAILED}));
  EXPECT_EQ(lines[2].severity, LogSeverity::DEBUG);
  EXPECT_EQ(lines[2].message.find("wrong pass"), std::string::npos);
  auto session = server.session(1);
  ASSERT_TRUE(session);
  // No message text arrived, so the client stopped after the refused login instead of sending
  // without one.
  EXPECT_TRUE((*session)["data"].is_null());
}

TEST_F(EmailNotificationTest, UntrustedCertificateIsRefused) {
  TempDir dir;
  // The certificate is generated as in the STARTTLS test, but SMTP_CA_FILE_ENV is not set, so the
  // client has no reason to trust it.
  SmtpServer server(dir.path(), {TestCertificate::make(dir.path()), std::nullopt, std::nullopt});
  LogCapture log;
  notificator_builder(test_logger(), USERNAME, std::nullopt, std::nullopt, "127.0.0.1",
                      server.port(), false, "watcher@example.org", std::nullopt, std::nullopt)();
  EXPECT_EQ(log.messages(LogSeverity::ERROR), std::vector<std::string>{FAILED});
  auto session = server.session(1);
  ASSERT_TRUE(session);
  // The client gave up before naming a sender; it did not fall back to sending in plain text.
  EXPECT_TRUE((*session)["mail_from"].is_null());
}

// The letter "ä" is the two bytes C3 A4 in UTF-8, both outside ASCII. The account name is part of
// the body, so the message cannot be built.
TEST_F(EmailNotificationTest, NonAsciiUserNameFails) {
  LogCapture log;
  // Nothing listens on port 1; the message is refused before any connection.
  notificator_builder(test_logger(), "j\xc3\xa4ne@example.com", std::nullopt, std::nullopt,
                      "127.0.0.1", 1, true, "watcher@example.org", std::nullopt, std::nullopt)();
  const auto debug = log.messages(LogSeverity::DEBUG);
  EXPECT_EQ(log.messages(LogSeverity::ERROR), std::vector<std::string>{FAILED});
  EXPECT_EQ(debug,
            std::vector<std::string>{"The notification e-mail can only hold ASCII characters"});
}

TEST_F(EmailNotificationTest, NoAddressMeansNoMail) {
  LogCapture log;
  notificator_builder(test_logger(), USERNAME, std::nullopt, "pass", "127.0.0.1", 1, true,
                      std::nullopt, std::nullopt, std::nullopt)();
  // A password alone provides no recipient. The notifier then does nothing, without even the
  // "Sending" line.
  EXPECT_TRUE(log.messages().empty());
}

class ScriptNotificationTest : public ::testing::Test {
 protected:
  std::filesystem::path write_script(const std::string& body) {
    const auto path = dir_.path() / "notify me.sh";
    // The temporary stream closes the file at the end of this statement. That matters because
    // Linux refuses to execute a file still open for writing.
    std::ofstream(path) << "#!/bin/sh\n" << body;
    chmod(path.c_str(), 0700);
    return path;
  }
  TempDir dir_;
};

TEST_F(ScriptNotificationTest, RunsTheScriptWithoutArgumentsAndWaits) {
  const auto marker = dir_.path() / "marker";
  // The script gets no arguments, so the environment tells it where to write.
  setenv("ZELNOR_TEST_MARKER", marker.c_str(), 1);
  // The path has a blank and the script sees no arguments: no shell took it apart.
  const auto script =
      write_script("sleep 0.2\necho \"args=$#\" > \"$ZELNOR_TEST_MARKER\"\nexit 3\n");
  LogCapture log;
  notificator_builder(test_logger(), USERNAME, std::nullopt, std::nullopt, "127.0.0.1", 1, true,
                      std::nullopt, std::nullopt, script.string())();
  unsetenv("ZELNOR_TEST_MARKER");
  // The script sleeps 0.2 seconds before writing, so a notifier that did not wait would leave
  // nothing to read here.
  std::ifstream in(marker);
  std::string content;
  std::getline(in, content);
  EXPECT_EQ(content, "args=0");
  // The script exits with 3, yet no failure is logged: its exit status does not count as an error.
  EXPECT_EQ(log.messages(), std::vector<std::string>{"Executing notification script..."});
}

TEST_F(ScriptNotificationTest, MissingScriptStopsTheMailToo) {
  LogCapture log;
  // A mail address is set, but the script comes first, and failing to start it ends the
  // notification. The three lines below therefore include no "Sending" message.
  notificator_builder(test_logger(), USERNAME, std::nullopt, std::nullopt, "127.0.0.1", 1, true,
                      "watcher@example.org", std::nullopt, (dir_.path() / "missing.sh").string())();
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 3U);
  EXPECT_EQ(lines[0].message, "Executing notification script...");
  EXPECT_EQ(lines[1].message, FAILED);
  EXPECT_EQ(lines[1].severity, LogSeverity::ERROR);
  EXPECT_NE(lines[2].message.find("No such file or directory"), std::string::npos)
      << lines[2].message;
}

}  // namespace
}  // namespace zelnor
