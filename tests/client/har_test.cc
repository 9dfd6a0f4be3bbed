#include "client/har.h"

#include <gtest/gtest.h>

#include "client/http_test_support.h"

namespace zelnor {
namespace {

using Json = nlohmann::ordered_json;
using testing::FakeOwner;
using testing::TestServer;

TEST(HarRecord, RecordsBothSidesOfAnExchange) {
  TestServer server;
  server.server().Post("/login", [](const httplib::Request&, httplib::Response& res) {
    res.set_header("Set-Cookie", "X_APPLE_WEB_KB-abc=\"k1\"; Path=/");
    res.set_header("X-Apple-Session-Token", "tok");
    res.set_content(R"({"ok": true, "gone": null})", "application/json");
  });
  server.server().Get("/text", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("", "text/plain");
  });
  server.start();
  FakeOwner owner;
  // Optional, so that the assertion after the request can tell an observer that never ran from an
  // empty record.
  std::optional<Json> record;
  TrelvaneSession session(owner, [&](const Response& response) { record = response_to_har_entry(response); });
  // Fills the jar before the request, so the client has cookies of its own to send; one value is
  // quoted to show how quotes are recorded.
  session.cookies().extract({"lang=en; Path=/", "other=\"q\"; Path=/"}, server.url("/"), std::time(nullptr));

  RequestOptions options;
  options.data = "null";
  options.params = {{"p", "1"}};
  session.post(server.url("/login"), options);
  ASSERT_TRUE(record);
  const Json& request = (*record)["request"];
  EXPECT_EQ(request["method"], "POST");
  // The recorded URL is the final one, with the parameters from the options already joined to it.
  EXPECT_EQ(request["url"], server.url("/login?p=1"));
  // Cookies have an object of their own in the record, so the raw header must not repeat them.
  EXPECT_FALSE(request["headers"].contains("Cookie"));
  // On the request side the quotes around a value are removed: other="q" is recorded as q.
  EXPECT_EQ(request["cookies"], Json::parse(R"({"lang": "en", "other": "q"})"));
  EXPECT_FALSE(request.contains("content"));  // the body "null" parses to null, which is left out
  const Json& reply = (*record)["response"];
  EXPECT_EQ(reply["status_code"], 200);
  EXPECT_FALSE(reply["headers"].contains("Set-Cookie"));
  EXPECT_EQ(reply["headers"]["X-Apple-Session-Token"], "tok");
  // On the response side the quotes stay part of the value, and attributes such as Path are left
  // out.
  EXPECT_EQ(reply["cookies"], Json::parse(R"({"X_APPLE_WEB_KB-abc": "\"k1\""})"));
  // A null member inside the body is still recorded; it disappears when the rules are applied
  // below.
  EXPECT_EQ(reply["content"], Json::parse(R"({"ok": true, "gone": null})"));
  // Compares the keys as a list because their order counts: the request comes before the response.
  EXPECT_EQ(Json(std::vector<std::string>{"request", "response"}),
            Json([&] {
              std::vector<std::string> keys;
              for (const auto& item : record->items()) keys.push_back(item.key());
              return keys;
            }()));

  const Json scrubbed = apply_rules(Context(), build_scrubbing_rules().validate_chain(), *record);
  EXPECT_FALSE(scrubbed["request"].contains("content"));
  EXPECT_EQ(scrubbed["request"]["cookies"]["lang"], "en");
  // Applying the rules drops the null member and leaves the true one.
  EXPECT_EQ(scrubbed["response"]["content"], Json::parse(R"({"ok": true})"));

  // This exchange overwrites the same record, so the references request and reply taken above must
  // not be used from here on.
  session.get(server.url("/text"));
  EXPECT_EQ((*record)["response"]["content"], "");  // an empty body gives an empty text
  EXPECT_FALSE((*record)["request"].contains("content"));
}

TEST(HarRecord, StreamedResponsesHaveNoContent) {
  TestServer server;
  server.server().Get("/file", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(100000, 'z'), "image/jpeg");
  });
  server.start();
  FakeOwner owner;
  std::optional<Json> record;
  TrelvaneSession session(owner, [&](const Response& response) {
    // The observer runs before the caller has read the body. Reading it here would use up the
    // stream, so the record goes without content.
    EXPECT_TRUE(is_streaming_response(response));
    record = response_to_har_entry(response);
  });
  RequestOptions options;
  options.stream = true;
  options.headers = {{"Range", "bytes=0-"}};
  Response response = session.get(server.url("/file"), options);
  ASSERT_TRUE(record);
  EXPECT_FALSE((*record)["response"].contains("content"));
  // All 100000 bytes must still arrive after the observer has made its record.
  EXPECT_EQ(response.content().size(), 100000U);  // the stream was left for the caller
}

TEST(ScrubbingRules, GenericChainScrubsCookiesAndHeaders) {
  const Json record = Json::parse(R"({
    "request": {"method": "POST", "url": "https://x/", "headers": {"Origin": "o", "Referer": "r",
                "User-Agent": "ua", "scnt": "s", "X-Apple-ID-Session-Id": "sid"},
                "cookies": {"X_APPLE_WEB_KB-abc": "k", "lang": "en", "DES123": "d", "acn01": "a", "aasp": "p"},
                "content": {"deliveryModes": "m", "ab": "keep"}},
    "response": {"status_code": 200, "headers": {"X-Apple-Session-Token": "t", "Content-Type": "application/json",
                 "Date": "today", "Location": "l"}, "cookies": {}}})");
  const Json scrubbed = apply_rules(Context(), build_scrubbing_rules().generic_chain(), record);
  EXPECT_EQ(scrubbed["request"]["headers"], Json({{"Origin", "o"},
                                                  {"Referer", "r"},
                                                  {"scnt", obfuscate("s")},
                                                  {"X-Apple-ID-Session-Id", obfuscate("sid")}}));
  EXPECT_EQ(scrubbed["request"]["cookies"]["X_APPLE_WEB_KB-abc"], obfuscate("k"));
  EXPECT_EQ(scrubbed["request"]["cookies"]["lang"], "en");
  EXPECT_EQ(scrubbed["request"]["cookies"]["DES123"], obfuscate("d"));
  EXPECT_EQ(scrubbed["request"]["cookies"]["acn01"], obfuscate("a"));
  EXPECT_EQ(scrubbed["request"]["cookies"]["aasp"], obfuscate("p"));
  EXPECT_EQ(scrubbed["request"]["content"]["deliveryModes"], obfuscate("m"));
  EXPECT_EQ(scrubbed["request"]["content"]["ab"], "keep");
  EXPECT_EQ(scrubbed["response"]["headers"],
            Json({{"X-Apple-Session-Token", obfuscate("t")}, {"Content-Type", "application/json"}, {"Location", "l"}}));
  EXPECT_EQ(scrubbed["response"]["status_code"], 200);
}

TEST(ScrubbingRules, CallChainsScrubTheirBodies) {
  const ScrubbingRules rules = build_scrubbing_rules();
  // Each row names a chain through a member pointer and gives a record before and after. The
  // expected replacements are written out, which also fixes their form: equal inputs give equal
  // results, as "me" does in both srp rows. Rows hold just the parts they need, so a chain must
  // accept a record without a request or a response. In the srp init row "a" is replaced and "ab"
  // is kept, because names match as a whole. A numeric dsid passes unchanged, while a string one
  // is replaced.
  static const struct {
    const char* name;
    Rules (ScrubbingRules::*chain)() const;
    const char* record;
    const char* expected;
  } cases[] = {
      {"validation", &ScrubbingRules::validate_chain,
       R"({"response": {"status_code": 200, "content": {
           "dsInfo": {"dsid": "123", "appleIdEntries": [{"type": "EMAIL", "value": "me@x"}],
                      "fullName": "Full", "mailFlags": {"a": 1}, "hsaVersion": 2},
           "webservices": {"ckdatabasews": {"url": "https://db"}}, "apps": {"a": {}},
           "configBag": {"urls": {"x": "y"}, "other": "kept"}}}})",
       R"({"response": {"status_code": 200, "content": {
           "dsInfo": {"dsid": "OBFUSCATED-2286445522", "appleIdEntries": [{"type": "EMAIL", "value": "OBFUSCATED-145968898"}],
                      "fullName": "OBFUSCATED-1078819742", "hsaVersion": 2},
           "webservices": {}, "configBag": {"urls": {}, "other": "kept"}}}})"},
      {"numeric dsid", &ScrubbingRules::validate_chain,
       R"({"response": {"content": {"dsInfo": {"dsid": 123}}}})",
       R"({"response": {"content": {"dsInfo": {"dsid": 123}}}})"},
      {"account login", &ScrubbingRules::account_login_chain,
       R"({"request": {"content": {"accountCountryCode": "USA", "dsWebAuthToken": "t", "extended_login": true,
                                   "trustToken": ""}}})",
       R"({"request": {"content": {"accountCountryCode": "USA", "dsWebAuthToken": "OBFUSCATED-2238339752",
                                   "extended_login": true, "trustToken": "OBFUSCATED-0"}}})"},
      {"srp init", &ScrubbingRules::srp_init_chain,
       R"({"request": {"content": {"a": "A", "ab": "B", "accountName": "me", "protocols": ["s2k", "s2k_fo"]}},
           "response": {"content": {"salt": "s", "b": "b", "c": "c", "iteration": 1000, "protocol": "s2k"}}})",
       R"({"request": {"content": {"a": "OBFUSCATED-3554254475", "ab": "B", "accountName": "OBFUSCATED-2891092674",
                                   "protocols": ["s2k", "s2k_fo"]}},
           "response": {"content": {"salt": "OBFUSCATED-453955339", "b": "OBFUSCATED-1908338681",
                                    "c": "OBFUSCATED-112844655", "iteration": 1000, "protocol": "s2k"}}})"},
      {"srp complete", &ScrubbingRules::srp_complete_chain,
       R"({"request": {"content": {"accountName": "me", "c": "c", "m1": "1", "m2": "2", "rememberMe": true,
                                   "trustTokens": ["t1", "t2"]}}})",
       R"({"request": {"content": {"accountName": "OBFUSCATED-2891092674", "c": "OBFUSCATED-112844655",
                                   "m1": "OBFUSCATED-2212294583", "m2": "OBFUSCATED-450215437", "rememberMe": true,
                                   "trustTokens": ["OBFUSCATED-1532276279", "OBFUSCATED-3260940173"]}}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The chain is built anew from the shared rules for each row, then applied to the parsed
    // record.
    const Json scrubbed = apply_rules(Context(), (rules.*c.chain)(), Json::parse(c.record));
    EXPECT_EQ(scrubbed, Json::parse(c.expected)) << scrubbed.dump();
  }
}

}  // namespace
}  // namespace zelnor
