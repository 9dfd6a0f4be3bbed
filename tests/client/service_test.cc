/*
 * Runs TrelvaneService against a local HTTP server that plays the setup service, and checks the
 * origin helpers beside it. The fake publishes its address in ZELNOR_SERVICE_ORIGIN, so it has to
 * exist before the service is constructed and stay alive while the service is used. Tests that
 * need a stored token write a session file into a temporary directory first, because the
 * constructor itself reads that file, validates the token or turns to the password provider. The
 * tests then compare the resulting state, the captured log and the requests that the fake
 * recorded.
 */
#include "client/service.h"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>

#include "client/http_test_support.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/test_files.h"

namespace zelnor {
namespace {

using Json = nlohmann::ordered_json;
using testing::LogCapture;
using testing::TempDir;
using testing::TestServer;

// The setup service's token calls, answered from fields the test sets.
class FakeSetupService {
 public:
  // One request as the fake received it. The path is taken from req.target, which includes a query
  // string if one was sent.
  struct Exchange {
    std::string method, path, body;
    httplib::Headers headers;
  };

  // Handlers run on the server's threads while the test runs on its own, so the recorded requests
  // are guarded by mutex_.
  FakeSetupService() {
    // Takes and releases the lock by itself. The handlers call it before they lock for the reply,
    // since std::mutex is not recursive and a nested lock would deadlock.
    auto record = [this](const httplib::Request& req) {
      std::lock_guard lock(mutex_);
      exchanges_.push_back({req.method, req.target, req.body, req.headers});
    };
    server_.server().Post("/setup/ws/1/validate", [this, record](const httplib::Request& req, httplib::Response& res) {
      record(req);
      std::lock_guard lock(mutex_);
      // Status and body are read when the request arrives, so a test can change the fields after
      // construction and the next request sees the new values.
      res.status = validate_status;
      res.set_content(validate_reply.dump(), "application/json");
    });
    server_.server().Post("/setup/ws/1/accountLogin",
                          [this, record](const httplib::Request& req, httplib::Response& res) {
                            record(req);
                            std::lock_guard lock(mutex_);
                            res.set_content(login_reply.dump(), "application/json");
                          });
    // Sign-in requests below this path are recorded and answered with 500, so a password sign-in
    // cannot succeed against this fake.
    server_.server().Post(R"(/appleauth/auth/.*)", [record](const httplib::Request& req, httplib::Response& res) {
      record(req);
      res.status = 500;
    });
    // The server is started before its address is exported. The last argument of setenv replaces a
    // value that is already in the environment.
    server_.start();
    ::setenv("ZELNOR_SERVICE_ORIGIN", server_.url().c_str(), 1);
  }
  // The environment belongs to the whole process, so a variable left behind would redirect the
  // services of later tests.
  ~FakeSetupService() { ::unsetenv("ZELNOR_SERVICE_ORIGIN"); }

  // Returns a copy made under the lock, so a caller can index the result while further requests
  // are being recorded.
  [[nodiscard]] std::vector<Exchange> exchanges() {
    std::lock_guard lock(mutex_);
    return exchanges_;
  }

  int validate_status = 200;
  // The dsid given here is what a validated service appends to its request parameters, and the one
  // webservice entry is what _get_webservice_url looks up.
  Json validate_reply = Json::parse(R"({"dsInfo": {"dsid": "1234", "hsaVersion": 2},
      "webservices": {"ckdatabasews": {"url": "https://db.example", "status": "active"}}})");
  Json login_reply = Json::parse(R"({"dsInfo": {"dsid": "1234"}, "webservices": {}})");

 private:
  TestServer server_;
  std::mutex mutex_;
  std::vector<Exchange> exchanges_;
};

// Uses the service's own naming function, so the constructor finds the file under the same
// account. The stream is a temporary and is closed at the end of the statement, before any service
// reads the file. dump() writes no spaces after colons and commas, unlike the service's own
// writer, which makes a later rewrite visible in the text.
void store_session(const TempDir& dir, const std::string& account, const Json& data) {
  const auto path = dir.path() / (cookie_file_name(account) + ".session");
  std::ofstream(path) << data.dump();
}

// Builds a provider that declines to give a password. It counts its calls through the pointer, so
// the counter has to outlive the service that holds the provider.
TrelvaneService::PasswordProvider no_password(int* asked = nullptr) {
  return [asked]() -> std::optional<std::string> {
    if (asked != nullptr) ++*asked;
    return std::nullopt;
  };
}

// Without a session file there is no token to validate, so the constructor goes straight to the
// provider. The refusal ends the sign-in before any request is sent, yet construction succeeds and
// leaves a usable, signed-out object.
TEST(ServiceConstruction, WithoutStoredSessionAsksForThePasswordAndStaysSignedOut) {
  FakeSetupService fake;
  TempDir dir;
  int asked = 0;
  LogCapture log;
  // Two of the messages checked below are logged at DEBUG. The level is reset to nullopt right
  // after construction so that the setting does not carry over to other tests.
  Logger::get("trelvane.base").set_level(LogSeverity::DEBUG);
  TrelvaneService service("com", "j.doe-1@example.com", no_password(&asked), {}, dir.path().string());
  Logger::get("trelvane.base").set_level(std::nullopt);
  EXPECT_EQ(asked, 1);
  EXPECT_TRUE(fake.exchanges().empty());
  // The generated id is "auth-" followed by a version 1 UUID, recognisable by the 1 that opens the
  // third group. That makes 5 + 36 = 41 characters, the size checked next.
  EXPECT_TRUE(std::regex_match(service.client_id(),
                               std::regex("auth-[0-9a-f]{8}-[0-9a-f]{4}-1[0-9a-f]{3}-[0-9a-f]{4}-[0-9a-f]{12}")))
      << service.client_id();
  EXPECT_EQ(service.client_id().size(), 41U);
  EXPECT_EQ(service.session_data()["client_id"], service.client_id());
  EXPECT_EQ(service.session_path(), dir.path() / "jdoe1examplecom.session");
  EXPECT_EQ(service.cookiejar_path(), dir.path() / "jdoe1examplecom");
  EXPECT_FALSE(service.requires_2fa());
  EXPECT_FALSE(service.requires_2sa());
  // There is no dsid entry yet, because no account data has arrived.
  EXPECT_EQ(service.params(), (QueryParams{{"clientBuildNumber", "2522Project44"},
                                           {"clientMasteringNumber", "2522B2"},
                                           {"clientId", service.client_id()}}));
  try {
    (void)service._get_webservice_url("ckdatabasews");
    // FAIL() returns from the test instead of throwing, so the handler below cannot swallow it.
    FAIL() << "no error";
  } catch (const TrelvaneServiceNotActivatedException& error) {
    EXPECT_EQ(std::string(error.what()), "Webservice not available (ckdatabasews)");
  }
  const auto debug = log.messages(LogSeverity::DEBUG);
  EXPECT_NE(std::find(debug.begin(), debug.end(), "Using session file " + service.session_path().string()),
            debug.end());
  EXPECT_NE(std::find(debug.begin(), debug.end(), "Password Provider did not give any data"), debug.end());
  // Compares the whole list, so an additional INFO message would fail the test too.
  EXPECT_EQ(log.messages(LogSeverity::INFO), std::vector<std::string>{"Session file does not exist"});
  EXPECT_EQ(service.to_string(), "iCloud API: j.doe-1@example.com");
  EXPECT_EQ(service.repr(), "<iCloud API: j.doe-1@example.com>");
}

// A stored token costs one validate request and the provider is not consulted.
TEST(ServiceConstruction, StoredSessionIsReusedWithoutPassword) {
  FakeSetupService fake;
  TempDir dir;
  store_session(dir, "me@example.com", {{"client_id", "auth-stored"}, {"session_token", "tok"}, {"scnt", "sc"}});
  int asked = 0;
  // The client id passed as the last argument loses to the one in the session file. It counts when
  // no stored id can be read, as the test with unreadable files shows.
  TrelvaneService service("com", "me@example.com", no_password(&asked), {}, dir.path().string(), "from-env");
  EXPECT_EQ(asked, 0);
  EXPECT_EQ(service.client_id(), "auth-stored");
  ASSERT_EQ(fake.exchanges().size(), 1U);
  // Copied by value, because exchanges() returns a temporary and a reference to its element would
  // dangle.
  const auto validate = fake.exchanges()[0];
  EXPECT_EQ(validate.path, "/setup/ws/1/validate");
  // The body is the JSON literal null, four characters, and not an empty body.
  EXPECT_EQ(validate.body, "null");
  const std::string origin = service.HOME_ENDPOINT;
  EXPECT_EQ(validate.headers.find("Origin")->second, origin);
  EXPECT_EQ(validate.headers.find("Referer")->second, origin + "/");
  EXPECT_EQ(validate.headers.find("User-Agent")->second,
            "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, like Gecko) "
            "Chrome/138.0.0.0 Safari/537.36");
  EXPECT_EQ(service._get_webservice_url("ckdatabasews"), "https://db.example");
  // The dsid from the validate reply is appended behind the three parameters that exist from the
  // start, so clientId keeps index 2.
  EXPECT_EQ(service.params().back(), (std::pair<std::string, std::string>{"dsid", "1234"}));
  EXPECT_EQ(service.params()[2].second, "auth-stored");
  // The exchange rewrote the session file in the writer's format.
  EXPECT_EQ(testing::read_all(service.session_path()), R"({"client_id": "auth-stored", "session_token": "tok", "scnt": "sc"})");
}

// A 421 on validation means the stored token is no longer accepted. The constructor logs that,
// asks for the password once and does not let the error escape.
TEST(ServiceConstruction, RejectedTokenFallsBackToThePassword) {
  FakeSetupService fake;
  fake.validate_status = 421;
  TempDir dir;
  store_session(dir, "me@example.com", {{"session_token", "old"}});
  int asked = 0;
  LogCapture log;
  TrelvaneService service("com", "me@example.com", no_password(&asked), {}, dir.path().string());
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(log.messages(LogSeverity::ERROR),
            std::vector<std::string>{"Authentication required for Account. (421)"});
}

// The session file is not JSON and the cookie file has the header of a different cookie format.
// Neither stops construction; both are treated as if nothing had been stored.
TEST(ServiceConstruction, UnreadableSessionAndCookieFilesAreReplaced) {
  FakeSetupService fake;
  TempDir dir;
  std::ofstream(dir.path() / "me.session") << "{not json";
  std::ofstream(dir.path() / "me") << "# Netscape HTTP Cookie File\n";
  LogCapture log;
  TrelvaneService service("com", "me", no_password(), {}, dir.path().string(), "cid");
  // The list holds the cookie file's warning alone, so the malformed session file must not produce
  // a second one at this level.
  EXPECT_EQ(log.messages(LogSeverity::WARNING),
            std::vector<std::string>{"Failed to read cookiejar " + (dir.path() / "me").string()});
  EXPECT_EQ(service.client_id(), "cid");
  EXPECT_EQ(service.session_data(), Json({{"client_id", "cid"}}));
}

TEST(ServiceConstruction, CookieDirectoryIsCreatedPrivateAndPathsAreNormalised) {
  FakeSetupService fake;
  TempDir dir;
  const auto wanted = dir.path() / "cookies";
  // The path reads x/../cookies/ with a trailing separator, added by the empty last component. The
  // test never creates x, and the result still has to equal the plain cookies path.
  TrelvaneService service("com", "me", no_password(), {}, (dir.path() / "x" / ".." / "cookies" / "").string());
  EXPECT_EQ(service.cookie_directory(), wanted);
  struct stat info {};
  ::stat(wanted.c_str(), &info);
  // The mask drops the file type bits, leaving the permissions: full access for the owner and none
  // for group or others.
  EXPECT_EQ(info.st_mode & 0777, 0700U);
}

TEST(ServiceConstruction, CookieDirectoryGetsItsMissingParentsOrSaysWhichFolderCannotBeMade) {
  FakeSetupService fake;
  TempDir dir;
  TrelvaneService service("com", "me", no_password(), {}, (dir.path() / "new" / "sessions").string());
  // The parent is checked as well as the requested folder, because a parent made along the way has
  // to be just as private.
  for (const auto& folder : {dir.path() / "new", dir.path() / "new" / "sessions"}) {
    struct stat info {};
    ASSERT_EQ(::stat(folder.c_str(), &info), 0) << folder;
    EXPECT_TRUE(S_ISDIR(info.st_mode)) << folder;
    EXPECT_EQ(info.st_mode & 0777, 0700U) << folder;
  }

  // A regular file now occupies the place of the parent directory. The error must name that
  // parent, the path that could not be made, and not the sessions folder below it.
  std::ofstream(dir.path() / "plain-file") << "in the way";
  try {
    TrelvaneService blocked("com", "me", no_password(), {}, (dir.path() / "plain-file" / "sessions").string());
    FAIL() << "no error";
  } catch (const CookieDirectoryError& error) {
    EXPECT_EQ(std::string(error.what()),
              "Cannot create the cookie directory " + (dir.path() / "plain-file").string() + ": File exists");
  }
}

// The constructor itself throws for a domain without known origins, so the test needs neither a
// fake server nor a directory.
TEST(ServiceConstruction, RefusesUnknownDomains) {
  try {
    TrelvaneService service("de", "me", no_password());
    FAIL() << "no error";
  } catch (const NotImplementedError& error) {
    EXPECT_EQ(std::string(error.what()), "Domain 'de' is not supported yet");
  }
}

// Clears the override first, since a value inherited from the environment would hide the origins
// that belong to the domain.
TEST(ServiceEndpoints, FollowTheDomainUnlessOverridden) {
  ::unsetenv("ZELNOR_SERVICE_ORIGIN");
  EXPECT_EQ(service_origins("com")->auth_root, "https://idmsa.apple.com");
  EXPECT_EQ(service_origins("cn")->setup, "https://setup.icloud.com.cn");
  EXPECT_EQ(service_origins("cn")->home, "https://www.icloud.com.cn");
  ::setenv("ZELNOR_SERVICE_ORIGIN", "http://127.0.0.1:8123/", 1);
  // The override wins over the domain, and its trailing slash is dropped so that a path can be
  // appended without doubling it.
  EXPECT_EQ(service_origins("cn")->auth_root, "http://127.0.0.1:8123");
  // public_origins ignores the override and keeps the domain's public address.
  EXPECT_EQ(public_origins("cn")->home, "https://www.icloud.com.cn");
  ::unsetenv("ZELNOR_SERVICE_ORIGIN");
  EXPECT_FALSE(service_origins("de"));
}

// The OAuth state is the stored client id, the redirect address is the home endpoint, and scnt and
// session_id come from the session file. Headers passed by the caller end up in the same result,
// such as X-Extra here.
TEST(ServiceAuthHeaders, CarryWidgetKeysStateAndSessionIdentifiers) {
  FakeSetupService fake;
  TempDir dir;
  store_session(dir, "me", {{"client_id", "auth-x"}, {"session_token", "t"}, {"scnt", "sc"}, {"session_id", "sid"}});
  TrelvaneService service("cn", "me", no_password(), {}, dir.path().string());
  const Headers headers = service._get_auth_headers({{"Accept", "application/json"}, {"X-Extra", "1"}});
  const Headers expected = {
      {"Accept", "application/json"},
      {"Content-Type", "application/json"},
      {"X-Apple-OAuth-Client-Id", std::string(OAUTH_WIDGET_KEY)},
      {"X-Apple-OAuth-Client-Type", "firstPartyAuth"},
      {"X-Apple-OAuth-Redirect-URI", service.HOME_ENDPOINT},
      {"X-Apple-OAuth-Require-Grant-Code", "true"},
      {"X-Apple-OAuth-Response-Mode", "web_message"},
      {"X-Apple-OAuth-Response-Type", "code"},
      {"X-Apple-OAuth-State", "auth-x"},
      {"X-Apple-Widget-Key", std::string(OAUTH_WIDGET_KEY)},
      {"scnt", "sc"},
      {"X-Apple-ID-Session-Id", "sid"},
      {"X-Extra", "1"},
  };
  EXPECT_EQ(headers, expected);
  EXPECT_EQ(OAUTH_WIDGET_KEY.size(), 64U);
  EXPECT_EQ(TrelvaneService::origin_referer_headers("https://o"), (Headers{{"Origin", "https://o"}, {"Referer", "https://o/"}}));
}

TEST(ServiceVerificationState, ComesFromTheAccountData) {
  // Two-step needs an hsaVersion of at least 1 and a session that is untrusted or challenged.
  // Two-factor needs version 2 and a qualifying device on top of that. So version 2 without such a
  // device gives two-step only, a trusted browser turns both off, and hsaChallengeRequired turns
  // both on again while the session still counts as trusted. A reply without dsInfo requires
  // neither.
  static const struct {
    const char* reply;
    bool trusted, two_step, two_factor;
  } cases[] = {
      {R"({"dsInfo": {"hsaVersion": 0}})", false, false, false},
      {R"({"dsInfo": {"hsaVersion": 1}})", false, true, false},
      {R"({"dsInfo": {"hsaVersion": 2, "hasICloudQualifyingDevice": true}})", false, true, true},
      {R"({"dsInfo": {"hsaVersion": 2, "hasICloudQualifyingDevice": false}})", false, true, false},
      {R"({"dsInfo": {"hsaVersion": 2, "hasICloudQualifyingDevice": true}, "hsaTrustedBrowser": true})", true, false,
       false},
      {R"({"dsInfo": {"hsaVersion": 2, "hasICloudQualifyingDevice": true}, "hsaTrustedBrowser": true,
          "hsaChallengeRequired": true})",
       true, true, true},
      {R"({"hsaTrustedBrowser": false})", false, false, false},
  };
  FakeSetupService fake;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    TempDir dir;
    // Without a stored token the constructor would send no validate request and the reply of this
    // case would never be read.
    store_session(dir, "me", {{"session_token", "t"}});
    // Has to be set before the service is constructed, because the constructor fetches it.
    fake.validate_reply = Json::parse(c.reply);
    TrelvaneService service("com", "me", no_password(), {}, dir.path().string());
    EXPECT_EQ(service.is_trusted_session(), c.trusted);
    EXPECT_EQ(service.requires_2sa(), c.two_step);
    EXPECT_EQ(service.requires_2fa(), c.two_factor);
  }
}

TEST(ServiceAccountLogin, SendsStoredTokensAndRefusesAnotherDomain) {
  FakeSetupService fake;
  TempDir dir;
  store_session(dir, "me", {{"session_token", "tok"}, {"trust_token", "trust"}});
  TrelvaneService service("com", "me", no_password(), {}, dir.path().string());
  // Set after construction, which used the validate reply, so it affects the accountLogin request
  // made below.
  fake.login_reply = Json::parse(R"({"dsInfo": {"dsid": "1"}, "domainToUse": "iCloud.com.cn"})");
  try {
    service.account_login();
    FAIL() << "no error";
  } catch (const TrelvaneConnectionException& error) {
    EXPECT_EQ(std::string(error.what()),
              "Apple insists on using iCloud.com.cn for your request. Please use --domain parameter");
  }
  // The constructor's validate request was recorded first, so the login is the last entry.
  const auto login = fake.exchanges().back();
  EXPECT_EQ(login.path, "/setup/ws/1/accountLogin");
  // The session file has no account country, which is sent as null and not left out. The
  // comparison is on text, so key order and spacing count too.
  EXPECT_EQ(login.body,
            R"({"accountCountryCode": null, "dsWebAuthToken": "tok", "extended_login": true, "trustToken": "trust"})");
}

TEST(ServiceCapture, HandsScrubbedRecordsToTheObserverUntilItIsCleared) {
  FakeSetupService fake;
  // The account values and the webservice entry are there to be masked or dropped from the record.
  fake.validate_reply = Json::parse(R"({"dsInfo": {"dsid": "1234", "fullName": "Me"}, "webservices": {"a": {"url": "u"}}})");
  TempDir dir;
  store_session(dir, "me", {{"session_token", "t"}});
  // Declared before the service because the observer refers to it and must not outlive it.
  std::vector<Json> records;
  TrelvaneService service("com", "me", no_password(), [&](const Json& record) { records.push_back(record); },
                          dir.path().string());
  ASSERT_EQ(records.size(), 1U);
  // Identifying values are replaced by a marker with a number, and the webservice entry is
  // dropped, which leaves an empty object.
  EXPECT_EQ(records[0]["response"]["content"],
            Json::parse(R"({"dsInfo": {"dsid": "OBFUSCATED-2615402659", "fullName": "OBFUSCATED-970372704"},
                            "webservices": {}})"));
  // Compares the complete object, so any further request header in the record would fail here.
  EXPECT_EQ(records[0]["request"]["headers"], Json({{"Origin", service.HOME_ENDPOINT},
                                                    {"Referer", service.HOME_ENDPOINT + "/"}}));
  // The rules that applied during validation are gone again once the constructor has returned.
  EXPECT_TRUE(service.observer_rules().empty());

  // After this, whatever authenticate() sends must leave the record count at 1.
  service.set_response_observer(nullptr);
  service.authenticate();
  EXPECT_EQ(records.size(), 1U);
}

TEST(ServiceRuleScope, RestoresThePreviousChainOnEveryExit) {
  FakeSetupService fake;
  TempDir dir;
  // The observer does nothing but has to be set, since call_chain returns an empty chain without
  // one, as the last check shows.
  TrelvaneService service("com", "me", no_password(), [](const Json&) {}, dir.path().string());
  const Rules outer = service.call_chain();
  {
    auto scope = service.use_rules(outer);
    EXPECT_EQ(service.observer_rules().size(), outer.size());
    try {
      // Unwinding destroys this scope before the handler is entered, so the outer chain must be
      // back without a normal exit from the block.
      auto inner = service.use_rules({});
      EXPECT_TRUE(service.observer_rules().empty());
      throw std::runtime_error("boom");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(service.observer_rules().size(), outer.size());
  }
  EXPECT_TRUE(service.observer_rules().empty());
  service.set_response_observer(nullptr);
  // Even rules passed explicitly give an empty chain once there is no observer to receive the
  // result.
  EXPECT_TRUE(service.call_chain({&service.rules().validate_response_body_drop_rules}).empty());
}

}  // namespace
}  // namespace zelnor
