/*
 * Runs TrelvaneService against a local HTTP server that plays the identity and setup services, and
 * checks the two-step, two-factor and SMS code flows. A test signs in from a stored session file,
 * sets the reply for each route, calls the service, then compares the recorded requests, their
 * order and the state left behind. A wrong code answers false, while other two-step failures
 * throw. The last group of checks also covers what reaches logs, captured records and files on
 * disk.
 */
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/http_test_support.h"
#include "client/service.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace zelnor {
namespace {

using Json = nlohmann::ordered_json;
using testing::LogCapture;
using testing::TempDir;
using testing::TestServer;

// Also decides the name of the session file, through cookie_file_name, so the file written by a
// test and the service must use the same account.
constexpr const char* ACCOUNT = "me@example.com";
// Sent with status 400. The code inside the body is what marks a wrong verification code: the same
// status with -20000 makes the two-step check throw instead of answering false.
constexpr const char* WRONG_CODE_REPLY =
    R"({"service_errors": [{"code": "-21669", "message": "Incorrect verification code."}], "hasError": true})";

// Identity and setup services with replies the test sets; records every exchange.
class FakeAppleServices {
 public:
  // A copy of one request, so it stays valid after the handler has returned.
  struct Exchange {
    std::string method, path, body;
    httplib::Headers headers;
    // Header names compare without regard to case. A missing header gives nullopt rather than an
    // empty string, which lets tests assert that a header was not sent.
    [[nodiscard]] std::optional<std::string> header(const std::string& name) const {
      auto it = headers.find(name);
      if (it == headers.end()) return std::nullopt;
      return it->second;
    }
  };
  // Tests fill this by position, as in {200, body}, so the order of the fields matters and the
  // trailing ones fall back to these defaults.
  struct Reply {
    int status = 200;
    std::string body = "{}";
    std::string type = "application/json";
    httplib::Headers headers = {};
  };

  // Handlers are registered before the server starts, and the environment variable then points
  // services built later at this server. A service has to be created after this object.
  FakeAppleServices() {
    auto handler = [this](const httplib::Request& req, httplib::Response& res) {
      // Requests are handled on the server's threads while the test thread sets replies and reads
      // the record, so one mutex guards both containers.
      std::lock_guard lock(mutex_);
      // Recorded before the reply is looked up, so a request to a route without a reply also shows
      // up in routes().
      exchanges_.push_back({req.method, req.path, req.body, req.headers});
      // The key is the method, a space and the exact path. "GET /appleauth/auth" therefore does
      // not answer for "GET /appleauth/auth/2sv/trust".
      auto it = replies.find(req.method + " " + req.path);
      // A route the test did not set gets a 404, so a forgotten reply shows as a failed request
      // instead of an accidental success.
      const Reply reply = it == replies.end() ? Reply{404, "", "text/plain", {}} : it->second;
      res.status = reply.status;
      for (const auto& [name, value] : reply.headers) res.set_header(name, value);
      res.set_content(reply.body, reply.type);
    };
    // One handler serves the three methods the tests use. A request with another method, such as
    // DELETE, would not be recorded.
    server_.server().Get(".*", handler);
    server_.server().Post(".*", handler);
    server_.server().Put(".*", handler);
    server_.start();
    ::setenv("ZELNOR_SERVICE_ORIGIN", server_.url().c_str(), 1);
  }
  // The variable belongs to the whole process and is removed, not put back to a former value, so
  // two of these objects must not be alive together.
  ~FakeAppleServices() { ::unsetenv("ZELNOR_SERVICE_ORIGIN"); }

  // Replaces an earlier reply for the same route. The reply stays in force for repeated requests
  // until it is set again.
  void reply(const std::string& route, Reply value) {
    std::lock_guard lock(mutex_);
    replies[route] = std::move(value);
  }
  // Returns a copy made under the lock, so the caller can read it while the server goes on
  // recording.
  [[nodiscard]] std::vector<Exchange> exchanges() {
    std::lock_guard lock(mutex_);
    return exchanges_;
  }
  // Clears the record but keeps the replies, so a later step can count its requests from zero
  // without setting up the routes again.
  void forget() {
    std::lock_guard lock(mutex_);
    exchanges_.clear();
  }
  // Takes the lock through exchanges(). Locking here as well would deadlock, since std::mutex is
  // not recursive.
  [[nodiscard]] std::vector<std::string> routes() {
    std::vector<std::string> out;
    for (const auto& exchange : exchanges()) out.push_back(exchange.method + " " + exchange.path);
    return out;
  }

 private:
  TestServer server_;
  std::mutex mutex_;
  std::map<std::string, Reply> replies;
  std::vector<Exchange> exchanges_;
};

// Version 2 with an open challenge is what makes requires_2fa() true after sign-in.
const std::string PENDING_2FA =
    R"({"dsInfo": {"dsid": "1234", "hsaVersion": 2, "hasICloudQualifyingDevice": true},
        "hsaChallengeRequired": true, "webservices": {}})";
// Version 1 without a trusted-browser flag is what makes requires_2sa() true after sign-in.
const std::string PENDING_2SA =
    R"({"dsInfo": {"dsid": "1234", "hsaVersion": 1}, "webservices": {}})";
// The answer to accountLogin after a right code. The challenge is closed and the browser trusted,
// so the service stops asking for a second factor.
const std::string TRUSTED =
    R"({"dsInfo": {"dsid": "1234", "hsaVersion": 2, "hasICloudQualifyingDevice": true},
        "hsaChallengeRequired": false, "hsaTrustedBrowser": true, "webservices": {}})";

// A service signed in through a stored session whose account data says what is pending.
class VerificationTest : public ::testing::Test {
 protected:
  // Writes the session file, sets the validate reply, then builds the service, in that order,
  // because the constructor already uses both. Values in stored, such as scnt, are kept in the
  // file, but client_id and session_token are overwritten.
  std::unique_ptr<TrelvaneService> sign_in(const std::string& pending,
                                           Json stored = Json::object()) {
    stored["client_id"] = "auth-fixed";
    stored["session_token"] = "token";
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the service reads it.
    std::ofstream(dir_.path() / (cookie_file_name(ACCOUNT) + ".session")) << stored.dump();
    fake_.reply("POST /setup/ws/1/validate", {200, pending});
    // The password callback returns nothing, so signing in has to succeed with the stored token
    // alone.
    auto service = std::make_unique<TrelvaneService>(
        "com", ACCOUNT, [] { return std::optional<std::string>(); },
        TrelvaneService::ResponseObserver{}, dir_.path().string());
    // Drops the sign-in requests, so a test's first recorded exchange is the first one it caused
    // itself.
    fake_.forget();
    return service;
  }

  // Fixture members outlive the service a test holds as a local, so the server and the directory
  // still exist when that service is destroyed.
  FakeAppleServices fake_;
  TempDir dir_;
};

TEST_F(VerificationTest, TwoStepDevicesCodesAndValidation) {
  auto service = sign_in(PENDING_2SA);
  ASSERT_TRUE(service->requires_2sa());
  const Json device =
      Json::parse(R"({"deviceType": "SMS", "phoneNumber": "********12", "deviceId": "1"})");
  fake_.reply("GET /setup/ws/1/listDevices",
              {200, Json{{"devices", Json::array({device})}}.dump()});
  EXPECT_EQ(service->trusted_devices(), std::vector<Json>{device});
  const auto list = fake_.exchanges().back();
  EXPECT_NE(list.header("Origin"), std::nullopt);
  EXPECT_EQ(list.header("X-Apple-Widget-Key"), std::nullopt);

  // A reply without a "devices" key counts as an empty list, not as an error.
  fake_.reply("GET /setup/ws/1/listDevices", {200, "{}"});
  EXPECT_TRUE(service->trusted_devices().empty());

  // An explicit true is needed: a 200 reply whose "success" key is false or missing still means
  // the code was not sent.
  for (const auto& [reply, expected] : std::vector<std::pair<std::string, bool>>{
           {R"({"success": true})", true}, {R"({"success": false})", false}, {"{}", false}}) {
    fake_.reply("POST /setup/ws/1/sendVerificationCode", {200, reply});
    EXPECT_EQ(service->send_verification_code(device), expected) << reply;
  }
  EXPECT_EQ(fake_.exchanges().back().body,
            R"({"deviceType": "SMS", "phoneNumber": "********12", "deviceId": "1"})");

  fake_.forget();
  // validate_verification_code writes verificationCode and trustBrowser into the object it is
  // given, even when the code is wrong, so the test works on a copy.
  Json chosen = device;
  fake_.reply("POST /setup/ws/1/validateVerificationCode", {400, WRONG_CODE_REPLY});
  EXPECT_FALSE(service->validate_verification_code(chosen, "000000"));
  EXPECT_EQ(chosen["verificationCode"], "000000");
  EXPECT_EQ(chosen["trustBrowser"], true);
  EXPECT_EQ(fake_.routes(), std::vector<std::string>{"POST /setup/ws/1/validateVerificationCode"});

  // The record is cleared so that index 0 below is the validation request, and the device is
  // copied afresh so that it does not carry the earlier wrong code.
  fake_.forget();
  chosen = device;
  fake_.reply("POST /setup/ws/1/validateVerificationCode", {200, "{}"});
  // This login answer replaces the account data from sign-in, which is why requires_2sa() turns
  // false at the end.
  fake_.reply("POST /setup/ws/1/accountLogin", {200, TRUSTED});
  EXPECT_TRUE(service->validate_verification_code(chosen, "123456"));
  EXPECT_EQ(fake_.routes(), (std::vector<std::string>{"POST /setup/ws/1/validateVerificationCode",
                                                      "POST /setup/ws/1/accountLogin"}));
  const auto validate = fake_.exchanges()[0];
  // Compared as text, so key order and spacing count. The ordered JSON type keeps the device's
  // fields first and the two added ones last.
  EXPECT_EQ(
      validate.body,
      R"({"deviceType": "SMS", "phoneNumber": "********12", "deviceId": "1", "verificationCode": "123456", )"
      R"("trustBrowser": true})");
  EXPECT_FALSE(service->requires_2sa());
}

TEST_F(VerificationTest, TwoStepFailuresOtherThanAWrongCodePropagate) {
  auto service = sign_in(PENDING_2SA);
  Json device = Json::object();
  fake_.reply(
      "POST /setup/ws/1/validateVerificationCode",
      {400, R"({"service_errors": [{"code": "-20000", "message": "Other."}], "hasError": true})"});
  EXPECT_THROW(service->validate_verification_code(device, "1"), TrelvaneAPIResponseException);
  // A 503 surfaces as its own exception type, apart from the API error above.
  fake_.reply("POST /setup/ws/1/validateVerificationCode", {503, ""});
  EXPECT_THROW(service->validate_verification_code(device, "1"),
               TrelvaneServiceUnavailableException);
}

TEST_F(VerificationTest, PushTriggerAnswersFalseWhenRefused) {
  auto service = sign_in(PENDING_2FA);
  fake_.reply("PUT /appleauth/auth/verify/trusteddevice/securitycode", {202, "{}"});
  EXPECT_TRUE(service->trigger_push_notification());
  const auto push = fake_.exchanges().back();
  EXPECT_EQ(push.header("Accept"), "application/json");
  // The stored client_id comes back as the OAuth state, which is why sign_in fixes its value.
  EXPECT_EQ(push.header("X-Apple-OAuth-State"), "auth-fixed");

  // Here a service error in the body gives false instead of an exception, unlike in the two-step
  // check.
  fake_.reply(
      "PUT /appleauth/auth/verify/trusteddevice/securitycode",
      {400,
       R"({"service_errors": [{"code": "-28000", "message": "Refused."}], "hasError": true})"});
  EXPECT_FALSE(service->trigger_push_notification());
}

TEST_F(VerificationTest, WrongTwoFactorCodeAnswersFalseAndKeepsTheSessionData) {
  auto service = sign_in(PENDING_2FA);
  // Even a refusal can carry a new scnt and cookies. They have to be kept, and the files are read
  // below to show that they reached the disk.
  fake_.reply("POST /appleauth/auth/verify/trusteddevice/securitycode",
              {400,
               WRONG_CODE_REPLY,
               "application/json",
               {{"scnt", "new-scnt"}, {"Set-Cookie", "crumb=1; Path=/"}}});
  // Created after sign-in, so the exact list of errors below holds just those of the code check.
  LogCapture log;
  EXPECT_FALSE(service->validate_2fa_code("000000"));
  EXPECT_EQ(log.messages(LogSeverity::ERROR),
            (std::vector<std::string>{"Incorrect verification code. (-21669)",
                                      "Code verification failed."}));
  EXPECT_EQ(fake_.routes(),
            std::vector<std::string>{"POST /appleauth/auth/verify/trusteddevice/securitycode"});
  EXPECT_EQ(fake_.exchanges()[0].body, R"({"securityCode": {"code": "000000"}})");
  std::ifstream session(service->session_path());
  EXPECT_EQ(Json::parse(session)["scnt"], "new-scnt");
  std::ifstream cookies(service->cookiejar_path());
  // The empty braces make an end-of-stream iterator, so the whole cookie file is read into the
  // string.
  EXPECT_NE(std::string(std::istreambuf_iterator<char>(cookies), {}).find("crumb=1"),
            std::string::npos);
}

TEST_F(VerificationTest, RightTwoFactorCodeTrustsTheSessionAndLogsInAgain) {
  auto service = sign_in(PENDING_2FA);
  ASSERT_TRUE(service->requires_2fa());
  fake_.reply("POST /appleauth/auth/verify/trusteddevice/securitycode", {204, ""});
  // Both tokens arrive as headers on an empty 204 reply. The login that follows must send them, so
  // trust has to be requested before accountLogin.
  fake_.reply("GET /appleauth/auth/2sv/trust",
              {204,
               "",
               "application/json",
               {{"X-Apple-TwoSV-Trust-Token", "trust-1"}, {"X-Apple-Session-Token", "tok-2"}}});
  fake_.reply("POST /setup/ws/1/accountLogin", {200, TRUSTED});
  EXPECT_TRUE(service->validate_2fa_code("123456"));
  EXPECT_EQ(fake_.routes(), (std::vector<std::string>{
                                "POST /appleauth/auth/verify/trusteddevice/securitycode",
                                "GET /appleauth/auth/2sv/trust", "POST /setup/ws/1/accountLogin"}));
  const auto exchanges = fake_.exchanges();
  EXPECT_EQ(exchanges[1].header("Accept"), "application/json, text/javascript");
  EXPECT_EQ(Json::parse(exchanges[2].body)["trustToken"], "trust-1");
  // The new session token has replaced the "token" that sign_in stored.
  EXPECT_EQ(Json::parse(exchanges[2].body)["dsWebAuthToken"], "tok-2");
  EXPECT_FALSE(service->requires_2fa());
}

TEST_F(VerificationTest, RefusedTrustAnswersFalseWithoutLogin) {
  auto service = sign_in(PENDING_2FA);
  fake_.reply("GET /appleauth/auth/2sv/trust", {401, "", "text/plain"});
  LogCapture log;
  EXPECT_FALSE(service->trust_session());
  // Looks at the last error alone, so other errors may be logged before it.
  EXPECT_EQ(log.messages(LogSeverity::ERROR).back(), "Session trust failed.");
  EXPECT_EQ(fake_.routes(), std::vector<std::string>{"GET /appleauth/auth/2sv/trust"});
}

TEST_F(VerificationTest, PhoneRequestsCarryExactlyTheBuiltHeaders) {
  // These two values are put in the session file to show that stored session data turns into
  // request headers.
  auto service = sign_in(PENDING_2FA, {{"scnt", "sc-1"}, {"session_id", "sid-1"}});
  // The phone numbers sit in JSON inside a script element of the page. The bullets of the masked
  // number come back as asterisks, so "•••" is expected as "***".
  const std::string page =
      R"(<html><script type="application/json" class="boot_args">)"
      R"({"direct":{"twoSV":{"phoneNumberVerification":{"trustedPhoneNumbers":)"
      R"([{"id":2,"obfuscatedNumber":"(•••) •••-••12"}]}}}})"
      "</script></html>";
  fake_.reply("GET /appleauth/auth", {200, page, "text/html", {{"Set-Cookie", "phone=1; Path=/"}}});
  EXPECT_EQ(service->get_trusted_phone_numbers(),
            (std::vector<TrustedDevice>{{2, "(***) ***-**12"}}));
  const auto get = fake_.exchanges().back();
  // Builds the same request from the same session and compares header by header. The loop finds
  // missing or changed headers; the nullopt checks after it cover two that must not be added.
  const Request built = build_trusted_phone_numbers_request({"com", service->get_oauth_session()});
  for (const auto& [name, value] : built.headers) EXPECT_EQ(get.header(name), value) << name;
  EXPECT_EQ(get.header("scnt"), "sc-1");
  EXPECT_EQ(get.header("Origin"), std::nullopt);
  EXPECT_EQ(get.header("Cookie"), std::nullopt);

  fake_.reply("PUT /appleauth/auth/verify/phone", {200, "{}"});
  EXPECT_TRUE(service->send_2fa_code_sms(2));
  const auto send = fake_.exchanges().back();
  EXPECT_EQ(send.body, R"({"phoneNumber": {"id": 2}, "mode": "sms"})");
  EXPECT_EQ(send.header("Content-type"), "application/json; charset=utf-8");
  // The page's cookie went into the jar in memory, but jar cookies are not sent along.
  EXPECT_EQ(send.header("Cookie"), std::nullopt);
  // The Host header the fake received supplies the address for the lookup, so the jar is asked
  // about the very server that set the cookie.
  EXPECT_EQ(
      service->session().cookies().cookie_header(
          send.header("Host") ? "http://" + *send.header("Host") + "/" : "", std::time(nullptr)),
      "phone=1");

  fake_.reply("PUT /appleauth/auth/verify/phone", {400, "{}"});
  EXPECT_FALSE(service->send_2fa_code_sms(2));
}

TEST_F(VerificationTest, PhoneCodeCheckAsksForTrustOnlyOnSuccess) {
  auto service = sign_in(PENDING_2FA);
  fake_.reply("POST /appleauth/auth/verify/phone/securitycode", {400, WRONG_CODE_REPLY});
  EXPECT_FALSE(service->validate_2fa_code_sms(2, "000000"));
  EXPECT_EQ(fake_.routes(),
            std::vector<std::string>{"POST /appleauth/auth/verify/phone/securitycode"});
  const auto check = fake_.exchanges().back();
  EXPECT_EQ(check.body,
            R"({"phoneNumber": {"id": 2}, "securityCode": {"code": "000000"}, "mode": "sms"})");
  EXPECT_EQ(check.header("scnt"), std::nullopt);  // none stored

  fake_.forget();
  fake_.reply("POST /appleauth/auth/verify/phone/securitycode", {200, "{}"});
  // A trust reply without token headers is still a success, and the login follows.
  fake_.reply("GET /appleauth/auth/2sv/trust", {204, ""});
  fake_.reply("POST /setup/ws/1/accountLogin", {200, TRUSTED});
  EXPECT_TRUE(service->validate_2fa_code_sms(2, "123456"));
  EXPECT_EQ(fake_.routes(), (std::vector<std::string>{
                                "POST /appleauth/auth/verify/phone/securitycode",
                                "GET /appleauth/auth/2sv/trust", "POST /setup/ws/1/accountLogin"}));
}

// Captured records go to the debug log when an attempt fails, and the trace
// is written at debug level: neither may show a code, nor a checksum of it
// (a six-digit code is found again from its checksum in no time).
TEST_F(VerificationTest, CodesNeverReachTheDebugOutputOrTheCapturedRecords) {
  constexpr const char* CODE = "918273";
  // Declared before the service because its observer appends here by reference.
  std::vector<std::string> records;
  // Does the work of sign_in by hand, because this test needs a service with a response observer.
  std::ofstream(dir_.path() / (cookie_file_name(ACCOUNT) + ".session"))
      << R"({"client_id": "auth-fixed", "session_token": "token"})";
  fake_.reply("POST /setup/ws/1/validate", {200, PENDING_2SA});
  TrelvaneService service("com", ACCOUNT, [] { return std::optional<std::string>(); },
                          [&](const Json& record) { records.push_back(record.dump()); }, dir_.path().string());
  LogCapture log;
  // Without debug level there might be no trace to search, and the checks for the code would pass
  // on nothing. The levels are cleared again at the end.
  for (const char* name : {"trelvane.base", "trelvane.base.http"}) Logger::get(name).set_level(LogSeverity::DEBUG);

  // Each entry sets a wrong-code reply and makes its call when run, so the loop applies the same
  // leak checks to the three ways of sending a code.
  const struct {
    const char* call;
    std::function<void()> run;
  } calls[] = {
      {"two-step", [&] {
         Json device = Json::parse(R"({"deviceType": "SMS", "deviceId": "1"})");
         fake_.reply("POST /setup/ws/1/validateVerificationCode", {400, WRONG_CODE_REPLY});
         EXPECT_FALSE(service.validate_verification_code(device, CODE));
       }},
      {"two-factor", [&] {
         fake_.reply("POST /appleauth/auth/verify/trusteddevice/securitycode", {400, WRONG_CODE_REPLY});
         EXPECT_FALSE(service.validate_2fa_code(CODE));
       }},
      {"two-factor by SMS", [&] {
         fake_.reply("POST /appleauth/auth/verify/phone/securitycode", {400, WRONG_CODE_REPLY});
         EXPECT_FALSE(service.validate_2fa_code_sms(2, CODE));
       }},
  };
  const std::string checksum = obfuscate(CODE);
  for (const auto& call : calls) {
    SCOPED_TRACE(call.call);
    // Both captures are emptied for each call, so a leak is reported under the call that caused
    // it.
    records.clear();
    log.clear();
    call.run();
    ASSERT_EQ(fake_.exchanges().back().body.find(CODE) != std::string::npos, true);  // it was sent
    // An empty list would let the loop below pass without testing a record.
    ASSERT_FALSE(records.empty());
    for (const auto& record : records) {
      EXPECT_EQ(record.find(CODE), std::string::npos) << record;
      EXPECT_EQ(record.find(checksum), std::string::npos) << record;
    }
    for (const auto& line : log.messages()) {
      EXPECT_EQ(line.find(CODE), std::string::npos) << line;
      EXPECT_EQ(line.find(checksum), std::string::npos) << line;
    }
    EXPECT_FALSE(log.messages(LogSeverity::DEBUG).empty());
  }
  for (const char* name : {"trelvane.base", "trelvane.base.http"}) Logger::get(name).set_level(std::nullopt);
}

TEST_F(VerificationTest, FailedPhonePageGivesNoNumbers) {
  auto service = sign_in(PENDING_2FA);
  fake_.reply("GET /appleauth/auth", {404, "not here", "text/plain"});
  EXPECT_TRUE(service->get_trusted_phone_numbers().empty());
  // A success status with an empty body has no page to read, and also gives an empty list rather
  // than an exception.
  fake_.reply("GET /appleauth/auth", {204, "", "text/html"});
  EXPECT_TRUE(service->get_trusted_phone_numbers().empty());
}

}  // namespace
}  // namespace zelnor
