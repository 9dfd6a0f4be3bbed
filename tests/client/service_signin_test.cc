// Password sign-in, stored sessions and verification needs against the local
// stand-in of Apple's identity and setup services.

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "client/service.h"
#include "client/url_policy.h"
#include "support/log_capture.h"
#include "support/standin.h"
#include "support/temp_dir.h"
#include "support/test_files.h"

namespace zelnor {
namespace {

using Json = nlohmann::ordered_json;
using testing::StandinProcess;
using testing::TempDir;

// Points the library at the stand-in for the test's lifetime.
class StandinOrigin {
 public:
  // The variable is read from the process environment, so this object has to be built before the
  // service and must outlive it. Each test declares it ahead of the service for that reason.
  explicit StandinOrigin(const StandinProcess& standin) {
    ::setenv("ZELNOR_SERVICE_ORIGIN", standin.origin().c_str(), 1);
  }
  ~StandinOrigin() { ::unsetenv("ZELNOR_SERVICE_ORIGIN"); }
  // A copy would clear the variable when it went away, while the first object was still meant to
  // hold it.
  StandinOrigin(const StandinOrigin&) = delete;
  StandinOrigin& operator=(const StandinOrigin&) = delete;
};

// The provider counts its calls through `asked`, so a test can tell whether the password was
// needed at all. The counter must outlive the service; with a null pointer nothing is counted.
TrelvaneService::PasswordProvider password(const std::string& text, int* asked = nullptr) {
  return [text, asked]() -> std::optional<std::string> {
    if (asked != nullptr) ++*asked;
    return text;
  };
}

// Finds a logged header whatever the case of its letters, since header names do not distinguish
// it. The sizes are compared first because std::equal reads as many characters of `name` as the
// key has.
std::optional<std::string> header_of(const nlohmann::json& logged, std::string_view name) {
  for (const auto& [key, value] : logged["headers"].items()) {
    if (key.size() == name.size() &&
        std::equal(key.begin(), key.end(), name.begin(), [](char a, char b) { return std::tolower(a) == std::tolower(b); })) {
      return value.get<std::string>();
    }
  }
  return std::nullopt;
}

TEST(ServiceSignIn, SignsInWithThePasswordUnderBothProtocols) {
  for (const char* protocol : {"s2k", "s2k_fo"}) {
    SCOPED_TRACE(protocol);
    auto scenario = StandinProcess::basic_scenario();
    scenario["accounts"][0]["protocol"] = protocol;
    auto standin = StandinProcess::with_scenario(scenario);
    StandinOrigin origin(standin);
    TempDir dir;
    int asked = 0;
    std::vector<Json> records;
    TrelvaneService service("com", "user@example.com", password("password", &asked),
                            [&](const Json& record) { records.push_back(record); }, dir.path().string(), "auth-test");
    // The password is asked for once, during construction. By then the sign-in is complete: there
    // is a session token and the service addresses are known.
    EXPECT_EQ(asked, 1);
    EXPECT_FALSE(service.requires_2fa());
    EXPECT_FALSE(service.requires_2sa());
    EXPECT_TRUE(service.session_value("session_token"));
    EXPECT_FALSE(service._get_webservice_url("ckdatabasews").empty());
    EXPECT_EQ(service.params().back().first, "dsid");

    const auto init = standin.requests_to("/signin/init");
    ASSERT_EQ(init.size(), 1U);
    const Json init_body = Json::parse(init[0]["body"].get<std::string>());
    EXPECT_EQ(init_body["accountName"], "user@example.com");
    // Both protocols are offered every time, whichever one the account then uses.
    EXPECT_EQ(init_body["protocols"], Json::parse(R"(["s2k", "s2k_fo"])"));
    // The client id given to the constructor travels as the OAuth state.
    EXPECT_EQ(header_of(init[0], "X-Apple-OAuth-State"), "auth-test");
    EXPECT_EQ(header_of(init[0], "Origin"), standin.origin());
    EXPECT_EQ(header_of(init[0], "Referer"), standin.origin() + "/");
    EXPECT_EQ(header_of(init[0], "X-Apple-Widget-Key"), std::string(OAUTH_WIDGET_KEY));

    const auto complete = standin.requests_to("/signin/complete");
    ASSERT_EQ(complete.size(), 1U);
    EXPECT_EQ(testing::query_value(complete[0], "isRememberMeEnabled"), "true");
    const Json complete_body = Json::parse(complete[0]["body"].get<std::string>());
    std::vector<std::string> keys;
    for (const auto& item : complete_body.items()) keys.push_back(item.key());
    // Parsing keeps the order of the keys, so this also fixes the order in which they are sent.
    EXPECT_EQ(keys, (std::vector<std::string>{"accountName", "c", "m1", "m2", "rememberMe", "trustTokens"}));
    // The directory is new and holds no trust token. The key is sent all the same, with an empty
    // list.
    EXPECT_EQ(complete_body["trustTokens"], Json::array());
    // Built before the init exchange: no identifiers that its reply brought.
    EXPECT_FALSE(header_of(complete[0], "scnt"));
    EXPECT_FALSE(header_of(complete[0], "X-Apple-ID-Session-Id"));

    const auto login = standin.requests_to("/accountLogin");
    ASSERT_EQ(login.size(), 1U);
    const Json login_body = Json::parse(login[0]["body"].get<std::string>());
    // The login exchanges the token won by the password proof, so it can only come after the
    // sign-in is complete.
    EXPECT_EQ(login_body["dsWebAuthToken"], service.session_data()["session_token"]);
    EXPECT_EQ(login_body["extended_login"], true);

    // The sign-in records reached the observer scrubbed.
    ASSERT_GE(records.size(), 3U);
    // The first record is the init request. The account name is masked, while harmless fields such
    // as the protocols come through unchanged.
    EXPECT_EQ(records[0]["request"]["content"]["accountName"], obfuscate("user@example.com"));
    EXPECT_EQ(records[0]["request"]["content"]["protocols"], Json::parse(R"(["s2k", "s2k_fo"])"));
    // Searching the text of all records together catches the session token wherever it might turn
    // up, in a header, a body or a reply.
    const std::string everything = Json(records).dump();
    EXPECT_EQ(everything.find(service.session_data()["session_token"].get<std::string>()), std::string::npos);
  }
}

TEST(ServiceSignIn, SigningInAgainKeepsOnePasswordFilterAndOnlyTheStandInGetsPlainHttp) {
  auto standin = StandinProcess::with_scenario(StandinProcess::basic_scenario());
  StandinOrigin origin(standin);
  TempDir dir;
  TrelvaneService service("com", "user@example.com", password("password"), {}, dir.path().string());
  const auto filter = service.password_filter();
  ASSERT_TRUE(filter);
  // Forces a complete new sign-in on the same object, which must reuse the filter from the first
  // one instead of adding another.
  service.authenticate(/*force_refresh=*/true);
  EXPECT_EQ(service.password_filter(), filter);

  EXPECT_TRUE(service.allows_plain_http(*http_origin(standin.origin())));
  // Same host, different port. The exception for plain HTTP is tied to the whole origin, so this
  // address is refused and get() throws.
  const std::string other_port = "http://127.0.0.1:1/";
  EXPECT_FALSE(service.allows_plain_http(*http_origin(other_port)));
  EXPECT_THROW(service.session().get(other_port), RefusedUrlError);
}

TEST(ServiceSignIn, SecondConstructionReusesTheStoredSession) {
  auto standin = StandinProcess::with_scenario(StandinProcess::basic_scenario());
  StandinOrigin origin(standin);
  TempDir dir;
  // Kept outside the block, because the first service is destroyed before the second is built. The
  // second can then learn about the session only from the files.
  std::string first_client_id;
  {
    TrelvaneService first("com", "user@example.com", password("password"), {}, dir.path().string());
    first_client_id = first.client_id();
  }
  const std::string stored = testing::read_all(dir.path() / "userexamplecom.session");
  EXPECT_NE(stored.find("\"session_token\": "), std::string::npos) << stored;
  // rfind with position 0 can only match at the start, so this tests that the cookie file begins
  // with that header line.
  EXPECT_EQ(testing::read_all(dir.path() / "userexamplecom").rfind("#LWP-Cookies-2.0\n", 0), 0U);
  standin.clear_requests();

  int asked = 0;
  TrelvaneService second("com", "user@example.com", password("password", &asked), {}, dir.path().string(),
                         "ignored-client-id");
  // The stored session is enough: the password is not asked for, no sign-in request is sent and a
  // single validate call confirms the session. The client id passed in gives way to the stored
  // one.
  EXPECT_EQ(asked, 0);
  EXPECT_EQ(second.client_id(), first_client_id);
  EXPECT_TRUE(standin.requests_to("/appleauth").empty());
  const auto validate = standin.requests_to("/validate");
  ASSERT_EQ(validate.size(), 1U);
  EXPECT_TRUE(header_of(validate[0], "Cookie"));  // the stored session travels in the cookies
  EXPECT_FALSE(second._get_webservice_url("ckdatabasews").empty());
}

// A 409 reply to the password proof does not make the constructor throw. The service comes into
// being, and the caller learns from these flags that a code is still needed; a 2fa account raises
// both.
TEST(ServiceSignIn, VerificationNeedStaysVisibleAfter409) {
  auto scenario = StandinProcess::basic_scenario();
  scenario["accounts"][0]["verification"] = "2fa";
  auto standin = StandinProcess::with_scenario(scenario);
  StandinOrigin origin(standin);
  TempDir dir;
  TrelvaneService service("com", "user@example.com", password("password"), {}, dir.path().string());
  ASSERT_EQ(standin.requests_to("/signin/complete").at(0)["status"], 409);
  EXPECT_TRUE(service.requires_2fa());
  EXPECT_TRUE(service.requires_2sa());
}

// A 412 reply leads to one extra request with an empty object, after which the login goes on as
// usual and the service addresses arrive.
TEST(ServiceSignIn, Reply412AddsTheRepairExchange) {
  auto scenario = StandinProcess::basic_scenario();
  scenario["accounts"][0]["signin_reply"] = 412;
  auto standin = StandinProcess::with_scenario(scenario);
  StandinOrigin origin(standin);
  TempDir dir;
  TrelvaneService service("com", "user@example.com", password("password"), {}, dir.path().string());
  // Unlike the completing request, which carries no session identifiers, this one has to repeat
  // those that the earlier replies brought.
  const auto repair = standin.requests_to("/repair/complete");
  ASSERT_EQ(repair.size(), 1U);
  EXPECT_EQ(repair[0]["body"], "{}");
  // A fresh header map: the identifiers of the sign-in replies go along.
  EXPECT_EQ(header_of(repair[0], "scnt"), service.session_value("scnt"));
  EXPECT_EQ(header_of(repair[0], "X-Apple-ID-Session-Id"), service.session_value("session_id"));
  EXPECT_EQ(header_of(repair[0], "Origin"), standin.origin());
  EXPECT_EQ(standin.requests_to("/accountLogin").size(), 1U);
  EXPECT_FALSE(service._get_webservice_url("ckdatabasews").empty());
}

TEST(ServiceSignIn, WrongPasswordFailsWithThePairFormText) {
  auto standin = StandinProcess::with_scenario(StandinProcess::basic_scenario());
  StandinOrigin origin(standin);
  TempDir dir;
  try {
    TrelvaneService service("com", "user@example.com", password("wrong"), {}, dir.path().string());
    FAIL() << "no error";
  } catch (const TrelvaneFailedLoginException& error) {
    // The stand-in answers a wrong proof with 401 and a JSON body that names
    // no error field the session maps, so the body text becomes the reason.
    EXPECT_STREQ(error.what(),
                 "('Invalid email/password combination.', TrelvaneAPIResponseException('{\"serviceErrors\":[{"
                 "\"code\":\"-20101\",\"message\":\"Your Apple ID or password was incorrect.\","
                 "\"suppressDismissal\":false}]} (401)'))");
    // The underlying error stays reachable, so callers can read the 401 without taking the text
    // apart.
    EXPECT_EQ(error.error().code_as_text(), "401");
  }
  // A refused proof ends the sign-in, so no login is attempted.
  EXPECT_TRUE(standin.requests_to("/accountLogin").empty());
}

TEST(ServiceSignIn, UnusableChallengeFailsTheSignInWithoutSendingAProof) {
  // The first challenge has an iteration count of 0, the second has no "b" value. Both must be
  // turned down before a proof is computed.
  const Json challenges[] = {
      {{"salt", "c2FsdA=="}, {"b", "AQ=="}, {"c", "x"}, {"iteration", 0}, {"protocol", "s2k"}},
      {{"salt", "c2FsdA=="}, {"c", "x"}, {"iteration", 1000}, {"protocol", "s2k"}},
  };
  for (const Json& challenge : challenges) {
    SCOPED_TRACE(challenge.dump());
    auto standin = StandinProcess::with_scenario(StandinProcess::basic_scenario());
    StandinOrigin origin(standin);
    // The reply has status 200, so the sign-in fails over the content of the challenge and not
    // over an HTTP error.
    standin.add_fault({{"path", "/signin/init"}, {"kind", "status"}, {"status", 200}, {"body", challenge}});
    TempDir dir;
    try {
      TrelvaneService service("com", "user@example.com", password("secret"), {}, dir.path().string());
      // ADD_FAILURE does not leave the function, unlike FAIL, so the second challenge is still
      // tried when the first one brings no error.
      ADD_FAILURE() << "no error";
    } catch (const TrelvaneFailedLoginException& error) {
      EXPECT_STREQ(error.what(),
                   "('Failed to initiate srp authentication.', "
                   "TrelvaneAPIResponseException('Invalid sign-in challenge'))");
    }
    EXPECT_TRUE(standin.requests_to("/signin/complete").empty());
  }
}

TEST(ServiceSignIn, StoredTrustTokenTravelsWithThePasswordSignIn) {
  auto standin = StandinProcess::with_scenario(StandinProcess::basic_scenario());
  StandinOrigin origin(standin);
  TempDir dir;
  // The stream is a temporary and closes at the end of the statement, so the file is complete when
  // the service reads it. It holds a trust token but no session token, so a password sign-in is
  // still needed.
  std::ofstream(dir.path() / "userexamplecom.session") << R"({"trust_token": "stored-trust"})";
  TrelvaneService service("com", "user@example.com", password("password"), {}, dir.path().string());
  const auto complete = standin.requests_to("/signin/complete");
  ASSERT_EQ(complete.size(), 1U);
  // The stored token takes its place in the list that is empty on a first sign-in.
  EXPECT_EQ(Json::parse(complete[0]["body"].get<std::string>())["trustTokens"], Json::parse(R"(["stored-trust"])"));
  const auto login = standin.requests_to("/accountLogin");
  ASSERT_EQ(login.size(), 1U);
  // Compared with the token the session holds now, so the check also fits if the sign-in replaced
  // the stored one.
  EXPECT_EQ(Json::parse(login[0]["body"].get<std::string>())["trustToken"], service.session_data()["trust_token"]);
}

}  // namespace
}  // namespace zelnor
