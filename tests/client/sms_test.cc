/*
 * Checks both halves of the trusted phone exchange: reading the phone list out of a sign-in page,
 * and building the requests that list phones, send a code and verify it. The page tests wrap JSON
 * in a small HTML document and compare the parsed devices, with an empty list as the result when
 * nothing usable is found. The request tests compare method, address, headers and JSON text
 * exactly, but send nothing. The addresses depend on an environment variable, so these tests share
 * a fixture that clears it.
 */
#include "client/sms.h"

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zelnor {
namespace {

// Puts the JSON, unescaped, into a script element with the two attributes the parser looks for.
// Rows that test the markup itself write their own elements instead, or append a second one after
// the closing html tag.
std::string page(const std::string& boot_args) {
  return "<!DOCTYPE html><html><head><title>Verify</title></head><body>"
         "<script type=\"application/json\" class=\"boot_args\">" +
         boot_args + "</script></body></html>";
}

TEST(TrustedPhonePageTest, ReadsNumbersFromThePage) {
  struct Case {
    const char* name;
    std::string html;
    std::vector<TrustedDevice> expected;
  };
  // Each row gives a page and the devices expected in page order. A bullet takes several bytes in
  // UTF-8 but becomes a single asterisk, so "••07" is read as "**07". The direct list is preferred
  // and the bridge list is used when the direct one is missing or empty; the two are not merged.
  // Tag and attribute names match in either case, while attribute values must match exactly, so
  // "Application/JSON" and "boot_args other" both find nothing.
  const std::vector<Case> cases = {
      {"direct list, bullets unmasked",
       page(
           R"({"direct":{"twoSV":{"phoneNumberVerification":{"trustedPhoneNumbers":[)"
           R"({"id":1,"obfuscatedNumber":"(•••) •••-••12"},{"id":2,"obfuscatedNumber":"+44 •••• ••••34"}]}}}})"),
       {{1, "(***) ***-**12"}, {2, "+44 **** ****34"}}},
      {"only under bridgeInitiateData",
       page(R"({"direct":{"twoSV":{"bridgeInitiateData":{"phoneNumberVerification":)"
            R"({"trustedPhoneNumbers":[{"id":7,"obfuscatedNumber":"••07"}]}}}}})"),
       {{7, "**07"}}},
      {"empty direct list falls back to the bridge",
       page(
           R"({"direct":{"twoSV":{"phoneNumberVerification":{"trustedPhoneNumbers":[]},)"
           R"("bridgeInitiateData":{"phoneNumberVerification":{"trustedPhoneNumbers":[{"id":3,"obfuscatedNumber":"3"}]}}}}})"),
       {{3, "3"}}},
      {"non-empty direct list wins over the bridge",
       page(
           R"({"direct":{"twoSV":{"phoneNumberVerification":{"trustedPhoneNumbers":[{"id":1,"obfuscatedNumber":"1"}]},)"
           R"("bridgeInitiateData":{"phoneNumberVerification":{"trustedPhoneNumbers":[{"id":3,"obfuscatedNumber":"3"}]}}}}})"),
       {{1, "1"}}},
      {"elements without id or number, or with null, are skipped",
       page(R"({"direct":{"twoSV":{"phoneNumberVerification":{"trustedPhoneNumbers":[)"
            R"({"id":1},{"obfuscatedNumber":"x"},{"id":null,"obfuscatedNumber":"y"},)"
            R"({"id":4,"obfuscatedNumber":null},{"id":5,"obfuscatedNumber":"••55"}]}}}})"),
       {{5, "**55"}}},
      {"last boot-args section wins",
       page(
           R"({"direct":{"twoSV":{"phoneNumberVerification":{"trustedPhoneNumbers":[{"id":1,"obfuscatedNumber":"1"}]}}}})") +
           "<script type=\"application/json\" class=\"boot_args\">"
           R"({"direct":{"twoSV":{"phoneNumberVerification":{"trustedPhoneNumbers":[{"id":2,"obfuscatedNumber":"2"}]}}}})"
           "</script>",
       {{2, "2"}}},
      {"tag and attribute names in capitals still count",
       "<HTML><BODY><SCRIPT TYPE=\"application/json\" CLASS=\"boot_args\">"
       R"({"direct":{"twoSV":{"phoneNumberVerification":{"trustedPhoneNumbers":[{"id":9,"obfuscatedNumber":"9"}]}}}})"
       "</SCRIPT></BODY></HTML>",
       {{9, "9"}}},
      {"attribute values are compared whole",
       "<script type=\"application/json\" class=\"boot_args other\">"
       R"({"direct":{"twoSV":{"phoneNumberVerification":{"trustedPhoneNumbers":[{"id":9,"obfuscatedNumber":"9"}]}}}})"
       "</script><script type=\"Application/JSON\" class=\"boot_args\">"
       R"({"direct":{"twoSV":{"phoneNumberVerification":{"trustedPhoneNumbers":[{"id":8,"obfuscatedNumber":"8"}]}}}})"
       "</script>",
       {}},
      {"a section must carry both attributes",
       "<script type=\"application/json\">"
       R"({"direct":{"twoSV":{"phoneNumberVerification":{"trustedPhoneNumbers":[{"id":9,"obfuscatedNumber":"9"}]}}}})"
       "</script>",
       {}},
      {"markup inside the script is its text",
       page(
           R"({"direct":{"twoSV":{"phoneNumberVerification":{"trustedPhoneNumbers":[{"id":6,"obfuscatedNumber":"<b>6</b>"}]}}}})"),
       {{6, "<b>6</b>"}}},
      {"missing levels give nothing", page(R"({"direct":{}})"), {}},
      {"no section at all", "<html><body><p>Nothing here</p></body></html>", {}},
      {"empty text", "", {}},
  };
  // EXPECT_EQ lets the remaining rows run after a mismatch, and the row's name tells which one
  // failed.
  for (const auto& [name, html, expected] : cases) {
    EXPECT_EQ(parse_trusted_phone_numbers_payload(html), expected) << name;
  }
}

TEST(TrustedPhonePageTest, ReadsTheBodyOnlyForSuccess) {
  const std::string body = page(
      R"({"direct":{"twoSV":{"phoneNumberVerification":{"trustedPhoneNumbers":[{"id":1,"obfuscatedNumber":"1"}]}}}})");
  EXPECT_EQ(parse_trusted_phone_numbers_response(200, body),
            (std::vector<TrustedDevice>{{1, "1"}}));
  // This is the same page that gave a device under status 200, so the empty result comes from the
  // status alone.
  EXPECT_TRUE(parse_trusted_phone_numbers_response(404, body).empty());
  EXPECT_TRUE(parse_trusted_phone_numbers_response(204, "").empty());
}

// The variable is cleared before each test because a value set in the developer's shell would
// change the hosts expected below. It is cleared again afterwards so that the value set by the
// override test does not reach later tests in the same process.
class SmsRequestTest : public ::testing::Test {
 protected:
  void SetUp() override { unsetenv("ZELNOR_SERVICE_ORIGIN"); }
  void TearDown() override { unsetenv("ZELNOR_SERVICE_ORIGIN"); }

  // Builds the headers in the order the requests must have them: the fixed ones, the redirect
  // address, the session identifiers, then those of the single request. The lists are compared
  // element by element, so a header that moves fails the test as surely as one that is missing.
  static HeaderList expected_headers(const std::string& web_origin, HeaderList session,
                                     HeaderList tail) {
    // The key is read from the client's own first constant header, so that header must stay first.
    // The tests therefore check that both key headers carry the same value, not what the value is.
    const std::string key = _oauth_const_headers()[0].second;
    HeaderList headers = {
        {"X-Apple-OAuth-Client-Id", key},
        {"X-Apple-OAuth-Client-Type", "firstPartyAuth"},
        {"X-Apple-OAuth-Require-Grant-Code", "true"},
        {"X-Apple-Widget-Key", key},
        {"X-Apple-OAuth-Redirect-URI", web_origin},
    };
    headers.insert(headers.end(), session.begin(), session.end());
    headers.insert(headers.end(), tail.begin(), tail.end());
    return headers;
  }
};

TEST_F(SmsRequestTest, BuildsTheThreeRequests) {
  // The three identifiers are given in the order state, scnt, session id, which is also the order
  // of their headers.
  const TrustedPhoneContextProvider com{"com", {"auth-1", "SCNT", "SID"}};
  const HeaderList session = {
      {"X-Apple-OAuth-State", "auth-1"}, {"scnt", "SCNT"}, {"X-Apple-ID-Session-Id", "SID"}};

  Request list = build_trusted_phone_numbers_request(com);
  EXPECT_EQ(list.method, "GET");
  EXPECT_EQ(list.url, "https://idmsa.apple.com/appleauth/auth");
  EXPECT_EQ(list.headers, expected_headers("https://www.icloud.com", session, {}));
  // The list request carries no body in either form.
  EXPECT_FALSE(list.json);
  EXPECT_FALSE(list.data);

  Request send = build_send_sms_code_request(com, 3);
  EXPECT_EQ(send.method, "PUT");
  EXPECT_EQ(send.url, "https://idmsa.apple.com/appleauth/auth/verify/phone");
  EXPECT_EQ(send.headers, expected_headers("https://www.icloud.com", session,
                                           {{"Content-type", "application/json; charset=utf-8"}}));
  // An ASSERT, because the next line dereferences the value and must not run without it.
  ASSERT_TRUE(send.json);
  // Comparing the dumped text fixes the key order too: phoneNumber comes before mode, which a JSON
  // object that sorts its keys would reverse.
  EXPECT_EQ(send.json->dump(), R"({"phoneNumber":{"id":3},"mode":"sms"})");

  // The phone id goes out as a number but the code as a string, so a code such as "012345" would
  // keep its leading zero. This request also adds an Accept header that the sending one lacks.
  Request verify = build_verify_sms_code_request(com, 3, "123456");
  EXPECT_EQ(verify.method, "POST");
  EXPECT_EQ(verify.url, "https://idmsa.apple.com/appleauth/auth/verify/phone/securitycode");
  EXPECT_EQ(verify.headers, expected_headers("https://www.icloud.com", session,
                                             {{"Content-type", "application/json; charset=utf-8"},
                                              {"Accept", "application/json; charset=utf-8"}}));
  ASSERT_TRUE(verify.json);
  EXPECT_EQ(verify.json->dump(),
            R"({"phoneNumber":{"id":3},"securityCode":{"code":"123456"},"mode":"sms"})");
}

TEST_F(SmsRequestTest, ChinaDomainUsesItsHosts) {
  // With only the state present, the expected session part shrinks to one header, while the domain
  // changes both the request host and the redirect address.
  const TrustedPhoneContextProvider cn{"cn", {"auth-1", std::nullopt, std::nullopt}};
  Request list = build_trusted_phone_numbers_request(cn);
  EXPECT_EQ(list.url, "https://idmsa.apple.com.cn/appleauth/auth");
  EXPECT_EQ(list.headers,
            expected_headers("https://www.icloud.com.cn", {{"X-Apple-OAuth-State", "auth-1"}}, {}));
}

TEST_F(SmsRequestTest, AbsentIdentifiersAreLeftOut) {
  // The middle identifier is absent, and the two around it keep their order with no empty header
  // between them.
  EXPECT_EQ(_oauth_headers({"c", std::nullopt, "s"}),
            (HeaderList{{"X-Apple-OAuth-State", "c"}, {"X-Apple-ID-Session-Id", "s"}}));
  EXPECT_TRUE(_oauth_headers({}).empty());
}

TEST_F(SmsRequestTest, ServiceOriginOverrideReplacesBothHosts) {
  // The last argument makes setenv replace an existing value. The override supplies scheme, host
  // and port, the path is still appended, and "com" and "cn" then give the same address.
  setenv("ZELNOR_SERVICE_ORIGIN", "http://127.0.0.1:4567", 1);
  EXPECT_EQ(_auth_url("com"), "http://127.0.0.1:4567/appleauth/auth");
  EXPECT_EQ(_auth_url("cn"), "http://127.0.0.1:4567/appleauth/auth");
  EXPECT_EQ(_oauth_redirect_header("cn"),
            (HeaderList{{"X-Apple-OAuth-Redirect-URI", "http://127.0.0.1:4567"}}));
}

}  // namespace
}  // namespace zelnor
