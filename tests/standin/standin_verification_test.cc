// Two-factor and two-step verification and session trust, over HTTP.
#include <gtest/gtest.h>

#include <string>

#include "standin/test_client.h"
#include "support/standin.h"
#include "support/temp_dir.h"

namespace zelnor::testing {
namespace {

using namespace standin_client;
using nlohmann::json;

// Changes only the first account of the basic scenario. 654321 is its one listed code, so the
// other codes sent in these tests count as wrong.
json account_with(const std::string& verification) {
  json scenario = StandinProcess::basic_scenario();
  scenario["accounts"][0]["verification"] = verification;
  scenario["accounts"][0]["codes"] = {"654321"};
  return scenario;
}

// Uses a small photos query as a probe for access. Any status but 200 reads as refused, so a
// malformed query would look like a locked session.
bool photos_allowed(const StandinProcess& standin, const SignedIn& who) {
  json body = {{"query", {{"recordType", "CheckIndexingState"}}}, {"zoneID", primary_zone()}};
  return photos(standin, who, "/records/query", body).status == 200;
}

// The device, SMS and two-step routes share this one error shape. The service code is compared as
// a string, not as a number.
void expect_wrong_code(const HttpReply& reply) {
  EXPECT_EQ(reply.status, 400);
  json body = json::parse(reply.body);
  EXPECT_EQ(body["hasError"], true);
  EXPECT_EQ(body["service_errors"][0]["code"], "-21669");
}

// Two logins frame this test: the first, with the token from the password step, leaves a challenge
// open, and the second, with the tokens from the trust call, is free of it.
TEST(StandinTwoFactor, TrustedDeviceCodeThenTrustGivesATrustedSession) {
  auto standin = StandinProcess::with_scenario(account_with("2fa"));
  Completed completed = password_sign_in(standin, "user@example.com", "password");
  // 409 means the password was accepted but a code is still due. The reply still carries a session
  // token, which the next call needs.
  ASSERT_EQ(completed.status, 409);
  SignedIn pending = account_login(standin, completed.session_token);
  EXPECT_EQ(pending.data["hsaChallengeRequired"], true);
  EXPECT_EQ(pending.data["hsaTrustedBrowser"], false);
  EXPECT_EQ(pending.data["dsInfo"]["hsaVersion"], 2);
  // A successful account login is not enough for photos while the challenge is open.
  EXPECT_FALSE(photos_allowed(standin, pending));

  const std::string code_path = "/appleauth/auth/verify/trusteddevice/securitycode";
  Headers headers = session_headers(completed);
  // Without scnt and the session id the request belongs to no sign-in, hence 401 even though the
  // identity headers are there.
  EXPECT_EQ(standin.request("PUT", code_path, "", identity_headers()).status, 401);
  EXPECT_EQ(standin.request("PUT", code_path, "", headers).status, 202);
  // This must run before the right code is sent: the same request answers 204 further down, once
  // the code has been accepted.
  EXPECT_EQ(standin.request("GET", "/appleauth/auth/2sv/trust", "", headers).status, 400);
  // A wrong code does not end the sign-in, since the next request succeeds with the same headers.
  expect_wrong_code(standin.request("POST", code_path, R"({"securityCode":{"code":"123456"}})", headers));
  EXPECT_EQ(standin.request("POST", code_path, R"({"securityCode":{"code":"654321"}})", headers).status, 204);

  HttpReply trust = standin.request("GET", "/appleauth/auth/2sv/trust", "", headers);
  ASSERT_EQ(trust.status, 204);
  std::string trust_token = trust.header("X-Apple-TwoSV-Trust-Token");
  ASSERT_FALSE(trust_token.empty());
  // The trust reply brings a new session token beside the trust token, and this login sends both,
  // not the token from the password step.
  SignedIn trusted = account_login(standin, trust.header("X-Apple-Session-Token"), trust_token);
  EXPECT_EQ(trusted.data["hsaChallengeRequired"], false);
  EXPECT_EQ(trusted.data["hsaTrustedBrowser"], true);
  EXPECT_TRUE(photos_allowed(standin, trusted));

  // A later sign-in that sends the trust token needs no code.
  EXPECT_EQ(password_sign_in(standin, "user@example.com", "password", json::array({trust_token})).status, 200);
  // An unknown token still leads to 409, so it is the token's value that counts and not just its
  // presence.
  EXPECT_EQ(password_sign_in(standin, "user@example.com", "password", json::array({"forged"})).status, 409);
}

// Takes the other route to the same trust step: the phone's id is read from the sign-in page, then
// used to request and submit a code.
TEST(StandinTwoFactor, SmsCodeForATrustedPhone) {
  auto standin = StandinProcess::with_scenario(account_with("2fa"));
  Completed completed = password_sign_in(standin, "user@example.com", "password");
  Headers headers = session_headers(completed);

  HttpReply page = standin.request("GET", "/appleauth/auth", "", headers);
  ASSERT_EQ(page.status, 200);
  EXPECT_EQ(page.header("Content-Type").rfind("text/html", 0), 0u);
  // The phone list is JSON inside a script element. The search finds the tag's first character, so
  // its length of 50 is added: a tag at 200 puts the JSON at 250, and it runs up to the next
  // closing tag.
  const std::string open = R"(<script type="application/json" class="boot_args">)";
  auto start = page.body.find(open);
  ASSERT_NE(start, std::string::npos);
  start += open.size();
  json boot = json::parse(page.body.substr(start, page.body.find("</script>", start) - start));
  EXPECT_EQ(boot["direct"]["twoSV"]["phoneNumberVerification"]["trustedPhoneNumbers"],
            json::parse(R"([{"id": 1, "obfuscatedNumber": "(•••) •••-••12"}])"));

  // Id 7 is not among the phones listed above, so it is refused, while id 1 is accepted.
  EXPECT_EQ(standin.request("PUT", "/appleauth/auth/verify/phone", R"({"phoneNumber":{"id":7},"mode":"sms"})", headers)
                .status,
            400);
  EXPECT_EQ(standin.request("PUT", "/appleauth/auth/verify/phone", R"({"phoneNumber":{"id":1},"mode":"sms"})", headers)
                .status,
            200);
  const std::string check = "/appleauth/auth/verify/phone/securitycode";
  expect_wrong_code(standin.request(
      "POST", check, R"({"phoneNumber":{"id":1},"securityCode":{"code":"000000"},"mode":"sms"})", headers));
  // Success is 200 here, where the trusted-device route answers 204.
  EXPECT_EQ(standin.request("POST", check, R"({"phoneNumber":{"id":1},"securityCode":{"code":"654321"},"mode":"sms"})",
                            headers)
                .status,
            200);
  EXPECT_EQ(standin.request("GET", "/appleauth/auth/2sv/trust", "", headers).status, 204);
}

// Two-step verification runs on the web session, so its calls carry the login's cookies and not
// the scnt and session id headers.
TEST(StandinTwoStep, DeviceCodeTrustsTheWebSession) {
  auto standin = StandinProcess::with_scenario(account_with("2sa"));
  Completed completed = password_sign_in(standin, "user@example.com", "password");
  ASSERT_EQ(completed.status, 409);
  SignedIn pending = account_login(standin, completed.session_token);
  EXPECT_EQ(pending.data["dsInfo"]["hsaVersion"], 1);
  EXPECT_EQ(pending.data["hsaChallengeRequired"], true);

  std::string query = photos_query_string(pending.dsid);
  Headers cookies = {{"Cookie", pending.cookies}};
  HttpReply devices = standin.request("GET", "/setup/ws/1/listDevices" + query, "", cookies);
  ASSERT_EQ(devices.status, 200);
  // This object is sent back whole in each later call, with the code and the trust flag added to
  // it as the steps go on.
  json device = json::parse(devices.body)["devices"][0];
  EXPECT_EQ(device["deviceId"], "1");
  // The query string names the account, but without cookies the answer is 421.
  EXPECT_EQ(standin.request("GET", "/setup/ws/1/listDevices" + query).status, 421);

  HttpReply sent = standin.request("POST", "/setup/ws/1/sendVerificationCode" + query, device.dump(), cookies);
  EXPECT_EQ(json::parse(sent.body)["success"], true);
  device["verificationCode"] = "111111";
  device["trustBrowser"] = true;
  expect_wrong_code(standin.request("POST", "/setup/ws/1/validateVerificationCode" + query, device.dump(), cookies));
  // Only the code changes between the two tries, so the different results can come from nothing
  // else.
  device["verificationCode"] = "654321";
  EXPECT_EQ(standin.request("POST", "/setup/ws/1/validateVerificationCode" + query, device.dump(), cookies).status, 200);

  SignedIn trusted = account_login(standin, completed.session_token);
  EXPECT_EQ(trusted.data["hsaChallengeRequired"], false);
  EXPECT_TRUE(photos_allowed(standin, trusted));
}

TEST(StandinDataDir, SessionsAndDeletionsSurviveARestart) {
  TempDir data;
  json scenario = StandinProcess::basic_scenario();
  scenario["accounts"][0]["libraries"][0]["assets"] = {{{"id", "M1"}}, {{"id", "M2"}}};
  SignedIn who;
  {
    auto standin = StandinProcess::with_scenario(scenario, {data.path(), std::nullopt});
    who = sign_in(standin, "user@example.com", "password");
    // Deletion is an update that sets isDeleted to 1 on the asset record. Asset M1 of the scenario
    // has the record name M1-A.
    json body = {{"operations",
                  {{{"operationType", "update"},
                    {"record",
                     {{"fields", {{"isDeleted", {{"value", 1}}}}},
                      {"recordChangeTag", "ct1"},
                      {"recordName", "M1-A"},
                      {"recordType", "CPLAsset"}}}}}},
                 {"zoneID", primary_zone()}};
    ASSERT_EQ(photos(standin, who, "/records/modify", body).status, 200);
  }
  // The scenario is passed unchanged and still lists both assets, so the deletion seen below has
  // to come from the data directory.
  auto restarted = StandinProcess::with_scenario(scenario, {data.path(), std::nullopt});
  // The old cookies are sent without a new sign-in, which shows that the session itself was kept.
  EXPECT_EQ(restarted.request("POST", "/setup/ws/1/validate", "null", {{"Cookie", who.cookies}}).status, 200);
  EXPECT_EQ(restarted.state()["accounts"][0]["libraries"][0]["deleted_by_client"], json({"M1-A"}));
}

}  // namespace
}  // namespace zelnor::testing
