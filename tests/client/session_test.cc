/*
 * Drives TrelvaneSession against local servers and checks what one exchange does from the URL
 * check to the typed error. In the pipeline a reply goes to the observer, its headers are copied
 * into the owner's session data, both files are written, and then the status and body are mapped
 * to an exception or passed on. A 503 or a failed connection leaves that path early and writes
 * nothing. FakeOwner supplies the data, paths, timeout and policy that the session reads, so it is
 * declared before the session. Further tests cover streaming, raw requests, redirects, trace
 * logging and the text helpers.
 */
#include "client/session.h"

#include <sys/stat.h>

#include <fstream>
#include <mutex>
#include <sstream>

#include <gtest/gtest.h>

#include "client/http_test_support.h"
#include "support/log_capture.h"
#include "support/test_files.h"

namespace zelnor {
namespace {

using Json = nlohmann::ordered_json;
using testing::FakeOwner;
using testing::LogCapture;
using testing::RawServer;
using testing::RefusingPort;
using testing::TestServer;

// The mask keeps the permission bits and drops the file type.
unsigned file_mode(const std::filesystem::path& path) {
  struct stat info {};
  ::stat(path.c_str(), &info);
  return info.st_mode & 0777;
}

// A server whose single route answers what the test set last.
struct CannedServer {
  // Tests fill this by position, so the order of the fields matters: status, content type, body,
  // headers.
  struct Reply {
    int status = 200;
    std::string content_type = "application/json";
    std::string body = "{}";
    httplib::Headers headers;
  };

  // GET and POST share one answer, so a test can use either method against the same route.
  CannedServer() {
    server.server().Post("/canned", [this](const httplib::Request&, httplib::Response& res) { answer(res); });
    server.server().Get("/canned", [this](const httplib::Request&, httplib::Response& res) { answer(res); });
    server.start();
  }
  // The handler reads the reply on a server thread, so the exchange of the whole value happens
  // under the lock.
  void set(Reply next) {
    std::lock_guard lock(mutex);
    reply = std::move(next);
  }
  void answer(httplib::Response& res) {
    std::lock_guard lock(mutex);
    res.status = reply.status;
    for (const auto& [name, value] : reply.headers) res.set_header(name, value);
    // A 204 reply has no body, so neither content nor a content type is set for it.
    if (reply.status != 204) res.set_content(reply.body, reply.content_type);
  }

  TestServer server;
  std::mutex mutex;
  Reply reply;
};

enum class Outcome { PASSES, API_ERROR, NOT_ACTIVATED, TWO_STEP };

TEST(SessionErrorMapping, MapsStatusesAndBodyFieldsToTypedErrors) {
  // Statuses 421, 450 and 500 give a fixed text whatever the body says, even with "success": true.
  // In a JSON body {"success": false, "error": 1} gives "Unknown reason (1)", while the string
  // "Nope" serves as both reason and code. A bare "success": false passes, even with status 409.
  // When both are present, reason is preferred to errorReason. The content type is compared with
  // regard to case, so "Application/JSON" is not examined, but a charset parameter does no harm.
  static const struct {
    int status;
    const char* content_type;
    const char* body;
    // What the owner reports about two-step authentication. It decides how the missing token
    // cookie is mapped: the same body gives the two-step error when true and a plain API error
    // when false.
    bool two_step;
    Outcome outcome;
    // The expected message, which is not looked at for cases that pass.
    const char* text;
  } cases[] = {
      {401, "text/plain", "nope", false, Outcome::API_ERROR, "Unauthorized (401)"},
      {421, "application/json", "{}", false, Outcome::API_ERROR, "Authentication required for Account. (421)"},
      {450, "text/html", "<p>", false, Outcome::API_ERROR, "Authentication required for Account. (450)"},
      {500, "application/json", R"({"success": true})", false, Outcome::API_ERROR,
       "Authentication required for Account. (500)"},
      {200, "application/json", R"({"hasError": true})", false, Outcome::API_ERROR, "Unknown (Unknown)"},
      {200, "application/json", R"({"success": false})", false, Outcome::PASSES, ""},
      {200, "application/json", R"({"success": false, "error": 1})", false, Outcome::API_ERROR,
       "Unknown reason (1)"},
      {200, "application/json", R"({"error": "Nope"})", false, Outcome::API_ERROR, "Nope (Nope)"},
      {200, "application/json", R"({"errorCode": "ACCESS_DENIED", "errorMessage": "Denied"})", false,
       Outcome::API_ERROR,
       "Denied.  Please wait a few minutes then try again.The remote servers might be trying to throttle "
       "requests. (ACCESS_DENIED)"},
      {200, "application/json", R"({"hasError": true, "service_errors": [{"code": "ZONE_NOT_FOUND", "message": "x"}]})",
       false, Outcome::NOT_ACTIVATED,
       "Apple iCloud setup is not complete. Please log into https://www.icloud.com/ to manually finish setting "
       "up your iCloud service (ZONE_NOT_FOUND)"},
      {200, "application/json", R"({"hasError": true, "service_errors": [{"code": 421, "message": "m"}]})", false,
       Outcome::API_ERROR, "m (421)"},
      {409, "application/json", R"({"errorMessage": "Bad", "serverErrorCode": -21669})", false, Outcome::API_ERROR,
       "Bad (-21669)"},
      {200, "application/json", R"({"reason": "R", "errorReason": "E"})", false, Outcome::API_ERROR, "R (Unknown)"},
      {200, "application/json", "[1, 2]", false, Outcome::PASSES, ""},
      {204, "application/json", "", false, Outcome::PASSES, ""},
      {200, "application/json", "not json", false, Outcome::PASSES, ""},
      {200, "Application/JSON", R"({"error": "x"})", false, Outcome::PASSES, ""},
      {200, "application/json; charset=UTF-8", R"({"error": "x"})", false, Outcome::API_ERROR, "x (x)"},
      {409, "application/json", R"({"success": false})", false, Outcome::PASSES, ""},
      {200, "application/json", R"({"reason": "Missing X-APPLE-WEBAUTH-TOKEN cookie"})", true, Outcome::TWO_STEP,
       "Two-step authentication required for account: user@example.com"},
      {200, "application/json", R"({"reason": "Missing X-APPLE-WEBAUTH-TOKEN cookie"})", false,
       Outcome::API_ERROR, "Missing X-APPLE-WEBAUTH-TOKEN cookie (Unknown)"},
  };
  CannedServer canned;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.body) + " " + std::to_string(c.status));
    // A new owner for each case keeps stored values and files of one reply from affecting the
    // next.
    FakeOwner owner;
    owner.two_step = c.two_step;
    TrelvaneSession session(owner, nullptr);
    canned.set({c.status, c.content_type, c.body, {}});
    LogCapture log;
    try {
      Response response = session.post(canned.server.url("/canned"));
      // Reached only if the request did not throw, so the case must be one that passes.
      EXPECT_EQ(c.outcome, Outcome::PASSES);
      EXPECT_EQ(response.status_code(), c.status);
    } catch (const TrelvaneServiceNotActivatedException& error) {
      EXPECT_EQ(c.outcome, Outcome::NOT_ACTIVATED);
      EXPECT_EQ(std::string(error.what()), c.text);
    } catch (const TrelvaneAPIResponseException& error) {
      EXPECT_EQ(c.outcome, Outcome::API_ERROR);
      EXPECT_EQ(std::string(error.what()), c.text);
      // An API error is logged once, with the same text that the exception carries.
      EXPECT_EQ(log.messages(LogSeverity::ERROR), std::vector<std::string>{c.text});
    } catch (const Trelvane2SARequiredException& error) {
      EXPECT_EQ(c.outcome, Outcome::TWO_STEP);
      EXPECT_EQ(std::string(error.what()), c.text);
      // The two-step error is a demand for further input and leaves no ERROR message.
      EXPECT_TRUE(log.messages(LogSeverity::ERROR).empty());
    }
    // Files are written before errors are mapped.
    EXPECT_TRUE(std::filesystem::exists(owner.session_path()));
  }
}

// A body that claims to be JSON but is not reaches the caller unchanged, with a warning instead of
// an exception.
TEST(SessionErrorMapping, WarnsAboutJsonTypedBodiesThatDoNotParse) {
  CannedServer canned;
  canned.set({200, "application/json", "not json", {}});
  FakeOwner owner;
  TrelvaneSession session(owner, nullptr);
  LogCapture log;
  Response response = session.get(canned.server.url("/canned"));
  EXPECT_EQ(response.text(), "not json");
  EXPECT_EQ(log.messages(LogSeverity::WARNING), std::vector<std::string>{"Failed to parse response with JSON mimetype"});
}

// The X-Apple-I-Rscd header is remembered between replies. A remembered 401 turns a non-JSON reply
// into a sign-in error even though its HTTP status is 200, so the outcome of a request can depend
// on an earlier one.
TEST(SessionErrorMapping, StoredRscd401FailsNonJsonReplies) {
  CannedServer canned;
  FakeOwner owner;
  TrelvaneSession session(owner, nullptr);

  canned.set({200, "text/html", "<html>", {}});
  EXPECT_NO_THROW(session.get(canned.server.url("/canned")));

  // The status stays 200 here, so the failure can come from the header alone.
  canned.set({200, "text/html", "<html>", {{"X-Apple-I-Rscd", "401"}}});
  try {
    session.get(canned.server.url("/canned"));
    FAIL() << "no error";
  } catch (const TrelvaneAPIResponseException& error) {
    EXPECT_EQ(std::string(error.what()), "Invalid username/password combination. (401)");
  }
  // The value stays, so a later reply without the header fails the same way.
  canned.set({200, "text/html", "<html>", {}});
  EXPECT_THROW(session.get(canned.server.url("/canned")), TrelvaneAPIResponseException);
  // JSON replies are not subject to it.
  canned.set({200, "application/json", "{}", {}});
  EXPECT_NO_THROW(session.get(canned.server.url("/canned")));
}

// The 401 reply makes the request throw, yet its headers must already be in the session data and
// both files on disk. The empty trust token header is not stored, which is why it is absent from
// the expected text.
TEST(SessionPipeline, CopiesHeadersIntoSessionDataAndWritesBothFiles) {
  CannedServer canned;
  canned.set({401, "text/plain", "no", {{"scnt", "scnt-1"}, {"X-Apple-ID-Session-Id", "sess-1"},
                                         {"X-Apple-Session-Token", "tok\xc3\xa9"}, {"X-Apple-ID-Account-Country", "USA"},
                                         {"X-Apple-TwoSV-Trust-Token", ""}, {"Set-Cookie", "X_APPLE_WEB_KB=k; Path=/"}}});
  FakeOwner owner;
  // Present before the exchange, so it keeps the first place in the ordered session data.
  owner.data["client_id"] = "auth-1";
  TrelvaneSession session(owner, nullptr);
  LogCapture log;
  Logger::get("trelvane.session").set_level(LogSeverity::DEBUG);
  EXPECT_THROW(session.post(canned.server.url("/canned")), TrelvaneAPIResponseException);
  Logger::get("trelvane.session").set_level(std::nullopt);

  EXPECT_EQ(testing::read_all(owner.session_path()),
            R"({"client_id": "auth-1", "account_country": "USA", "session_id": "sess-1", )"
            R"("session_token": "tok\u00e9", "scnt": "scnt-1"})");
  // path_spec records that the cookie named its path itself, and discard that it came without an
  // expiry date.
  EXPECT_EQ(testing::read_all(owner.cookiejar_path()),
            "#LWP-Cookies-2.0\nSet-Cookie3: X_APPLE_WEB_KB=k; path=\"/\"; domain=\"127.0.0.1\"; path_spec; "
            "discard; version=0\n");
  // Both files hold credentials, so only their owner may read or write them.
  EXPECT_EQ(file_mode(owner.session_path()), 0600U);
  EXPECT_EQ(file_mode(owner.cookiejar_path()), 0600U);
  const auto debug = log.messages(LogSeverity::DEBUG);
  EXPECT_NE(std::find(debug.begin(), debug.end(), "Saved session data to file"), debug.end());
  EXPECT_NE(std::find(debug.begin(), debug.end(), "Cookies saved to " + owner.cookiejar_path().string()),
            debug.end());
}

// A 503 is raised after the observer has run but before headers are copied, so scnt must not reach
// the owner's data.
TEST(SessionPipeline, Status503ReachesTheObserverButWritesNothing) {
  CannedServer canned;
  canned.set({503, "text/plain", "busy", {{"scnt", "s"}}});
  FakeOwner owner;
  int observed = 0;
  TrelvaneSession session(owner, [&](const Response& response) {
    ++observed;
    EXPECT_EQ(response.status_code(), 503);
  });
  try {
    session.get(canned.server.url("/canned"));
    FAIL() << "no error";
  } catch (const TrelvaneServiceUnavailableException& error) {
    EXPECT_EQ(std::string(error.what()), "Apple iCloud is temporary refusing to serve zelnor");
  }
  // The counter proves that the observer ran; its own check on the status would pass unnoticed if
  // it were never called.
  EXPECT_EQ(observed, 1);
  EXPECT_FALSE(owner.data.contains("scnt"));
  EXPECT_FALSE(std::filesystem::exists(owner.session_path()));
  EXPECT_FALSE(std::filesystem::exists(owner.cookiejar_path()));
}

// Without a response there is nothing to observe or store, so the observer stays at zero and no
// file appears.
TEST(SessionPipeline, RefusedConnectionRaisesConnectionErrorAndWritesNothing) {
  RefusingPort port;
  FakeOwner owner;
  int observed = 0;
  TrelvaneSession session(owner, [&](const Response&) { ++observed; });
  try {
    session.get(port.url("/"));
    FAIL() << "no error";
  } catch (const TrelvaneConnectionErrorException& error) {
    EXPECT_EQ(std::string(error.what()),
              "Cannot connect to Apple iCloud service: the connection was refused or the server is unreachable; "
              "check the network, a firewall or proxy");
    // The transport error that led to this one stays attached to it.
    EXPECT_TRUE(error.cause());
  }
  EXPECT_EQ(observed, 0);
  EXPECT_FALSE(std::filesystem::exists(owner.session_path()));
  EXPECT_FALSE(std::filesystem::exists(owner.cookiejar_path()));
}

TEST(SessionPipeline, SilentServerTimesOutAsConnectionError) {
  // An empty reply on a connection that is kept open means that not even a status line arrives.
  RawServer silent("", /*hold_open=*/true);
  FakeOwner owner;
  // Shortened so that the test does not wait for an ordinary timeout. Running out of time before
  // the response head counts as a connection error; the stalled body test below shows the other
  // case.
  owner.timeout = 0.3;
  TrelvaneSession session(owner, nullptr);
  try {
    session.get(silent.url());
    FAIL() << "no error";
  } catch (const TrelvaneConnectionErrorException& error) {
    EXPECT_EQ(std::string(error.what()),
              "Cannot connect to Apple iCloud service: no answer in time; the network or the service is slow or "
              "down, try again later");
  }
}

TEST(SessionPipeline, ConnectionFailuresSayWhyInWordsAUserCanActOn) {
  // Known kinds of failure get an explanation of their own, and OTHER falls back to the text of
  // the transport error.
  const struct {
    ConnectFailure failure;
    std::string explanation;
  } cases[] = {
      {ConnectFailure::NAME_NOT_RESOLVED, "the server name could not be resolved; check that the network is up and DNS works"},
      {ConnectFailure::CERTIFICATE, "the server's certificate was not accepted; check the system clock, the CA "
                                    "certificates, or a proxy that intercepts HTTPS"},
      {ConnectFailure::TLS, "the secure connection could not be set up; check a proxy that intercepts HTTPS"},
      {ConnectFailure::NO_ANSWER, "the connection closed without an answer; try again later"},
      {ConnectFailure::OTHER, "libcurl's own words"},
  };
  for (const auto& c : cases) {
    try {
      // The return type is spelled out because the lambda only throws, and it would otherwise be
      // deduced as void.
      handle_connection_error([&]() -> int { throw TransportConnectError("libcurl's own words", c.failure); });
      FAIL() << "no error";
    } catch (const TrelvaneConnectionErrorException& error) {
      EXPECT_EQ(std::string(error.what()), "Cannot connect to Apple iCloud service: " + c.explanation);
      EXPECT_TRUE(error.cause());
    }
  }
}

TEST(SessionPipeline, SendsDefaultsOverlaidHeadersParamsAndJsonBody) {
  TestServer server;
  Json seen;
  // Runs on a server thread and fills seen by reference. The test reads it after post() has
  // returned, when the handler has done its work.
  server.server().Post("/echo", [&](const httplib::Request& req, httplib::Response& res) {
    seen = {{"ua", req.get_header_value("User-Agent")},
            {"origin", req.get_header_value("Origin")},
            {"content_type", req.get_header_value("Content-Type")},
            {"query", req.target},
            {"body", req.body}};
    res.set_content("{}", "application/json");
  });
  server.start();
  FakeOwner owner;
  TrelvaneSession session(owner, nullptr);
  // A session-wide default. The request below gives the same header in lower case and must replace
  // it, so names are matched without regard to case.
  set_header(session.headers(), "Origin", "https://www.icloud.com");
  RequestOptions options;
  // The space becomes a plus sign and the ampersand %26, giving clientId=a+b%26c. An unescaped
  // ampersand would start a new parameter.
  options.params = {{"clientId", "a b&c"}, {"dsid", "1"}};
  options.headers = {{"origin", "https://idmsa.apple.com"}};
  options.json = Json{{"name", "Zo\xc3\xab"}, {"list", {1, 2}}};
  session.post(server.url("/echo"), options);
  EXPECT_EQ(seen["ua"], "trelvane/1.0");
  EXPECT_EQ(seen["origin"], "https://idmsa.apple.com");
  EXPECT_EQ(seen["content_type"], "application/json");
  EXPECT_EQ(seen["query"], "/echo?clientId=a+b%26c&dsid=1");
  EXPECT_EQ(seen["body"], R"({"name": "Zo\u00eb", "list": [1, 2]})");
}

TEST(SessionPipeline, ReusesOneConnectionAcrossExchanges) {
  TestServer server;
  server.server().Get("/port", [](const httplib::Request& req, httplib::Response& res) {
    // Reports the client's port. Two requests over one connection show the same port, while a
    // second connection open beside the first would have another.
    res.set_content(std::to_string(req.remote_port), "text/plain");
  });
  server.start();
  FakeOwner owner;
  TrelvaneSession session(owner, nullptr);
  const std::string first = session.get(server.url("/port")).text();
  const std::string second = session.get(server.url("/port")).text();
  EXPECT_EQ(first, second);
}

// After a 302 the POST continues as a GET without its body, and the cookie set by the redirect
// itself is already sent with the next hop.
TEST(SessionPipeline, FollowsRedirectsWithCookiesSetOnTheWay) {
  TestServer server;
  server.server().Post("/start", [](const httplib::Request&, httplib::Response& res) {
    res.set_header("Set-Cookie", "hop=1; Path=/");
    res.set_redirect("/next", 302);
  });
  server.server().Get("/next", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(Json{{"cookie", req.get_header_value("Cookie")}}.dump(), "application/json");
  });
  server.start();
  FakeOwner owner;
  TrelvaneSession session(owner, nullptr);
  RequestOptions options;
  options.data = "{}";
  Response response = session.post(server.url("/start"), options);
  // The response describes the last hop, not the request that the caller made.
  EXPECT_EQ(response.url(), server.url("/next"));
  EXPECT_EQ(response.request().method, "GET");
  EXPECT_FALSE(response.request().body);
  EXPECT_EQ(response.json()["cookie"], "hop=1");
}

TEST(SessionUrlPolicy, RefusesEveryUrlButHttpsAndTheLocalServiceBeforeSendingAnything) {
  CannedServer canned;
  canned.set({200, "application/json", "{}", {{"scnt", "s"}}});
  // The URLs point at the port of a running server, so a refusal is due to the scheme and not to
  // an unreachable target.
  const std::string local_port = std::to_string(canned.server.port());
  // The scheme is reported in lower case even when it was given as FILE, and the message for plain
  // http names the port, 80 when the URL has none.
  const struct {
    std::string url;
    std::string message;
  } cases[] = {
      {"file:///etc/hostname", R"(Refusing to fetch a URL with the scheme "file": only https is allowed)"},
      {"FILE:///etc/hostname", R"(Refusing to fetch a URL with the scheme "file": only https is allowed)"},
      {"ftp://127.0.0.1:" + local_port + "/canned", R"(Refusing to fetch a URL with the scheme "ftp": only https is allowed)"},
      {"gopher://127.0.0.1:" + local_port + "/", R"(Refusing to fetch a URL with the scheme "gopher": only https is allowed)"},
      {"dict://127.0.0.1:" + local_port + "/d:x", R"(Refusing to fetch a URL with the scheme "dict": only https is allowed)"},
      {"/canned", "Refusing to fetch a URL without a scheme"},
      {"http://10.0.0.1/canned", "Refusing to fetch a plain http URL from http://10.0.0.1:80: only https is allowed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    FakeOwner owner;
    int observed = 0;
    TrelvaneSession session(owner, [&](const Response&) { ++observed; });
    try {
      session.get(c.url);
      FAIL() << "no error";
    } catch (const RefusedUrlError& error) {
      EXPECT_EQ(std::string(error.what()), c.message);
    }
    // The refusal comes before any exchange, so there is no observer call, no copied header and no
    // file.
    EXPECT_EQ(observed, 0);
    EXPECT_FALSE(owner.data.contains("scnt"));
    EXPECT_FALSE(std::filesystem::exists(owner.session_path()));
    EXPECT_FALSE(std::filesystem::exists(owner.cookiejar_path()));
  }

  // Plain http to the stand-in only with the owner's leave.
  FakeOwner strict;
  strict.plain_http_to_loopback = false;
  TrelvaneSession session(strict, nullptr);
  EXPECT_THROW(session.get(canned.server.url("/canned")), RefusedUrlError);
  // raw_request leaves out the error mapping and the files, but the URL check applies to it as
  // well.
  EXPECT_THROW(session.raw_request("GET", canned.server.url("/canned"), {}, std::nullopt), RefusedUrlError);
}

// The target of a redirect passes the same check as the first URL, so a server cannot lead the
// session to a scheme that it would refuse when asked directly.
TEST(SessionUrlPolicy, RedirectToARefusedSchemeFailsWithoutFollowingIt) {
  TestServer server;
  server.server().Get("/start", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("file:///etc/hostname", 302);
  });
  server.start();
  FakeOwner owner;
  TrelvaneSession session(owner, nullptr);
  try {
    session.get(server.url("/start"));
    FAIL() << "no error";
  } catch (const RefusedUrlError& error) {
    EXPECT_EQ(std::string(error.what()), R"(Refusing to fetch a URL with the scheme "file": only https is allowed)");
  }
}

// Both redirects lead to the same echo server and differ only in the host name used. Headers of
// the request must survive the first and be dropped on the second.
TEST(SessionUrlPolicy, RedirectToAnotherHostCarriesNoSessionHeaders) {
  TestServer target;
  target.server().Get("/echo", [](const httplib::Request& req, httplib::Response& res) {
    Json headers = Json::object();
    // Sends the received headers back as an object, which lets the test see what arrived at the
    // final hop.
    for (const auto& [name, value] : req.headers) headers[name] = value;
    res.set_content(headers.dump(), "application/json");
  });
  target.start();
  TestServer origin;
  const std::string same_host = target.url("/echo");  // 127.0.0.1, as the origin
  // Reaches the same listener as the address above, but under a different host name. The other
  // redirect changes the port as well, so a change of port alone does not cost the request its
  // headers.
  const std::string other_host = "http://localhost:" + std::to_string(target.port()) + "/echo";
  origin.server().Get("/same", [&](const httplib::Request&, httplib::Response& res) { res.set_redirect(same_host, 302); });
  origin.server().Get("/other", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(other_host, 302);
  });
  origin.start();

  // Includes a Cookie header given by hand, which has to be held back like the others and is not
  // the same as a cookie from the jar.
  const Headers secrets = {{"scnt", "scnt-secret"},
                           {"X-Apple-ID-Session-Id", "session-secret"},
                           {"X-Apple-Session-Token", "token-secret"},
                           {"X-Apple-OAuth-State", "state-secret"},
                           {"Cookie", "mine=cookie-secret"}};
  const struct {
    const char* path;
    bool keeps_secrets;
  } cases[] = {{"/same", true}, {"/other", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    FakeOwner owner;
    TrelvaneSession session(owner, nullptr);
    // A jar cookie of the other host still goes there, by the cookie rules.
    session.cookies().extract({"jar=for-localhost; Path=/"}, other_host, std::time(nullptr));
    RequestOptions options;
    options.headers = secrets;
    const Json seen = session.get(origin.url(c.path), options).json();
    for (const auto& [name, value] : secrets) {
      // Looks for the value inside the header instead of comparing it whole, since a Cookie header
      // can carry several cookies.
      const bool arrived = seen.contains(name) && seen[name].get<std::string>().find(value) != std::string::npos;
      EXPECT_EQ(arrived, c.keeps_secrets) << name;
    }
    // Ordinary headers still travel to the other host.
    EXPECT_TRUE(seen.contains("User-Agent"));
    if (!c.keeps_secrets) {
      // The complete header must be the jar's cookie, so nothing of the handwritten one may be
      // left in it.
      EXPECT_EQ(seen.value("Cookie", ""), "jar=for-localhost");
    }
  }

  // Exact headers given outside the pipeline are held back from another host too.
  FakeOwner owner;
  TrelvaneSession session(owner, nullptr);
  Response raw = session.raw_request("GET", origin.url("/other"), secrets, std::nullopt);
  const Json seen = raw.json();
  for (const auto& [name, value] : secrets) EXPECT_FALSE(seen.contains(name)) << name;
}

TEST(SessionStreaming, ReadsALargeBodyInPieces) {
  TestServer server;
  // 3 MiB and 17 bytes is not a multiple of the 1024-byte buffer, so the loop also has to cope
  // with a piece that does not fill it.
  const std::string body(3 * 1024 * 1024 + 17, 'x');
  server.server().Get("/big", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(body, "application/octet-stream");
  });
  server.start();
  FakeOwner owner;
  TrelvaneSession session(owner, nullptr);
  RequestOptions options;
  options.stream = true;
  Response response = session.get(server.url("/big"), options);
  // True while body data is outstanding. Reading to the end turns it false, and a further read
  // then returns 0 again instead of failing.
  EXPECT_TRUE(response.is_streaming());
  std::string received;
  char chunk[1024];
  while (const std::size_t n = response.read(chunk, sizeof chunk)) received.append(chunk, n);
  EXPECT_EQ(received.size(), body.size());
  EXPECT_EQ(received, body);
  EXPECT_FALSE(response.is_streaming());
  EXPECT_EQ(response.read(chunk, sizeof chunk), 0U);
}

TEST(SessionStreaming, BrokenBodiesRaiseTransferErrors) {
  // The first reply announces 100 bytes and sends 5, the second gives "zz" where a hexadecimal
  // chunk size belongs, and the third calls plain text gzip.
  static const struct {
    const char* name;
    const char* reply;
  } cases[] = {
      {"closed early", "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 100\r\n\r\nshort"},
      {"bad chunking", "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nab\r\n"},
      {"bad encoding", "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Encoding: gzip\r\nContent-Length: 5\r\n\r\nhello"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawServer raw(c.reply);
    FakeOwner owner;
    TrelvaneSession session(owner, nullptr);
    // Without streaming the body is read inside get(), so the error appears there.
    EXPECT_THROW(session.get(raw.url()), HttpTransferError);

    RequestOptions options;
    // With streaming the error may come from read() instead. Opening the response can also fail
    // first, which the outer handler accepts.
    options.stream = true;
    try {
      Response response = session.get(raw.url(), options);
      char chunk[1024];
      EXPECT_THROW(
          {
            while (response.read(chunk, sizeof chunk) != 0) {
            }
          },
          HttpTransferError);
    } catch (const HttpTransferError&) {
      // Broken before the head was complete enough to hand over: also fine.
    }
  }
}

TEST(SessionStreaming, StalledBodyTimesOutAsTransferError) {
  // Sends 3 of the 100 announced bytes and then keeps the connection open without sending more.
  RawServer stalled("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 100\r\n\r\nabc", true);
  FakeOwner owner;
  owner.timeout = 0.3;
  TrelvaneSession session(owner, nullptr);
  RequestOptions options;
  options.stream = true;
  Response response = session.get(stalled.url(), options);
  char chunk[16];
  // Returns the 3 bytes that are there and does not wait to fill the buffer of 16.
  EXPECT_EQ(response.read(chunk, sizeof chunk), 3U);
  // The response head has already arrived, so running out of time is now a transfer error and not
  // a connection error.
  EXPECT_THROW(response.read(chunk, sizeof chunk), HttpTransferError);
}

// A raw request sends no default headers and no cookies from the jar, and does not map errors. It
// still calls the observer and still takes cookies from the reply.
TEST(SessionRawRequest, SendsExactlyTheGivenHeadersAndSkipsThePipeline) {
  TestServer server;
  Json seen;
  server.server().Put("/raw", [&](const httplib::Request& req, httplib::Response& res) {
    seen = {{"has_ua", req.has_header("User-Agent")},
            {"has_cookie", req.has_header("Cookie")},
            {"has_accept", req.has_header("Accept")},
            {"content_type", req.get_header_value("Content-type")},
            {"body", req.body}};
    res.set_header("Set-Cookie", "fresh=1; Path=/");
    res.set_header("scnt", "new");
    res.status = 500;
    // In the pipeline this status and body would raise an error; here the response is simply
    // returned.
    res.set_content(R"({"hasError": true})", "application/json");
  });
  server.start();
  FakeOwner owner;
  TrelvaneSession session(owner, nullptr);
  // Puts a matching cookie into the jar, since the check for a missing Cookie header would prove
  // nothing with an empty one.
  session.cookies().extract({"old=1; Path=/"}, server.url("/"), std::time(nullptr));
  int observed = 0;
  session.set_response_observer([&](const Response&) { ++observed; });
  Response response = session.raw_request("PUT", server.url("/raw"),
                                          {{"Content-type", "application/json; charset=utf-8"}}, R"({"a": 1})");
  EXPECT_EQ(response.status_code(), 500);
  EXPECT_EQ(seen["has_ua"], false);
  EXPECT_EQ(seen["has_cookie"], false);
  EXPECT_EQ(seen["has_accept"], false);
  EXPECT_EQ(seen["content_type"], "application/json; charset=utf-8");
  EXPECT_EQ(seen["body"], R"({"a": 1})");
  EXPECT_EQ(observed, 1);
  // The reply's scnt header stays out of the session data, and no file is written either.
  EXPECT_FALSE(owner.data.contains("scnt"));
  EXPECT_FALSE(std::filesystem::exists(owner.session_path()));
  // The jar did take the cookie from the reply, in memory only.
  EXPECT_NE(session.cookies().cookie_header(server.url("/"), std::time(nullptr)).find("fresh=1"), std::string::npos);
}

// Secrets are placed in the request body, the reply headers and the reply body, and the trace of
// the exchange is searched for each of them.
TEST(SessionTrace, NeverShowsSecretsOrThePassword) {
  CannedServer canned;
  canned.set({200, "application/json", R"({"dsInfo": {"dsid": "12345", "primaryEmail": "me@example.com"}})",
              {{"X-Apple-Session-Token", "session-secret"}, {"Set-Cookie", "X_APPLE_WEB_KB=cookie-secret"}}});
  FakeOwner owner;
  owner.filter = std::make_shared<TrelvanePasswordFilter>("hunter2");
  TrelvaneSession session(owner, nullptr);
  // The trace goes to the child named "http" of the logger that the request options name, so the
  // level is raised on that child.
  Logger& trace = Logger::get("trelvane.tracetest").child("http");
  trace.set_level(LogSeverity::DEBUG);
  LogCapture log;
  RequestOptions options;
  // The password sits in a field whose name gives no hint of a secret, so it has to be found by
  // its value, which is the job of the owner's filter.
  options.data = R"({"dsWebAuthToken": "token-secret", "trustToken": "trust-secret", "note": "hunter2"})";
  options.logger_name = "trelvane.tracetest";
  session.post(canned.server.url("/canned"), options);
  trace.set_level(std::nullopt);
  std::string all;
  for (const auto& line : log.lines()) {
    // Keeps the lines of the trace logger and leaves messages from other loggers out of the check.
    if (line.logger == "trelvane.tracetest.http") all += line.message + "\n";
  }
  // Proves that a trace was written at all; the searches below would also succeed on empty text.
  EXPECT_NE(all.find("POST " + canned.server.url("/canned")), std::string::npos) << all;
  for (const char* secret : {"token-secret", "trust-secret", "hunter2", "session-secret", "cookie-secret",
                             "12345", "me@example.com"}) {
    EXPECT_EQ(all.find(secret), std::string::npos) << secret << " in " << all;
  }
  EXPECT_NE(all.find("********"), std::string::npos);
}

TEST(PasswordFilter, MasksEveryOccurrenceAndKeepsTheRecord) {
  TrelvanePasswordFilter filter("pw");
  LogRecord record{"x", LogSeverity::INFO, "pw and pw, not p w", {}};
  // The filter edits the message in place and returns true, so the record is still logged.
  EXPECT_TRUE(filter.filter(record));
  // Both occurrences are masked, while "p w" does not match because the password is compared as a
  // whole.
  EXPECT_EQ(record.message, "******** and ********, not p w");
}

TEST(JsonDumps, WritesLikeTheServicesWebClients) {
  const Json value = Json::parse(R"({"b": 1, "a": [true, null, 1.5, "\u00e9\ud83d\ude00\n"], "e": {}, "l": []})");
  EXPECT_EQ(json_dumps(value), R"({"b": 1, "a": [true, null, 1.5, "\u00e9\ud83d\ude00\n"], "e": {}, "l": []})");
}

TEST(UrlWithParams, AppendsAFormEncodedQuery) {
  // In names and values a space becomes a plus sign and a slash %2F, while the tilde stays as it
  // is.
  EXPECT_EQ(url_with_params("https://h/p", {{"a", "1"}, {"b c", "d/e~"}}), "https://h/p?a=1&b+c=d%2Fe~");
  // A URL that already has a query is continued with an ampersand instead of a second question
  // mark.
  EXPECT_EQ(url_with_params("https://h/p?x=1", {{"a", "1"}}), "https://h/p?x=1&a=1");
  // Without parameters the URL stays unchanged and gains no trailing question mark.
  EXPECT_EQ(url_with_params("https://h/p", {}), "https://h/p");
}

}  // namespace
}  // namespace zelnor
