/*
 * Runs the status web server on a loopback port and talks to it over real HTTP, while the test
 * plays the part of the run. Both sides share a StatusExchange: the test moves it into a state,
 * requests a page or posts an answer, then checks the reply and what the exchange holds
 * afterwards. The order matters, because a posted code or password is accepted only while one is
 * awaited. Tests with many cases start a new server and exchange for each, so that no state
 * carries over. The tests towards the end cover starting errors, the parsing of addresses and host
 * names, and the search for the data folder.
 */
#include "app/web/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "app/web/config_fields.h"
#include "app/web/data_dir.h"
#include "app/status/status.h"
#include "client/log.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace zelnor {
namespace {

// The templates and static files of the source tree, so the tests see the real pages whatever
// folder they are run from.
const std::filesystem::path DATA_DIR = std::filesystem::path(ZELNOR_SOURCE_DIR) / "data";

// Text that only the named template produces.
constexpr struct {
  std::string_view name;
  std::string_view marker;
} TEMPLATE_MARKERS[] = {
    {"index.html", "<!doctype html>"},
    {"no_input.html", "Progress</h2>"},
    {"code.html", "name=\"code\""},
    {"password.html", "name=\"password\""},
    {"status.html", "Checking&hellip;"},
    {"code_submitted.html", "Code submitted"},
    {"password_submitted.html", "Password submitted"},
    {"auth_error.html", "was not accepted"},
};

// Which of the templates rendered this body.
std::string template_of(const std::string& body) {
  // No match gives an empty string and several are joined, as in "code.html+password.html".
  // Neither equals a single template name, so a page made of two templates fails the comparison
  // instead of passing for the first one found.
  std::string found;
  for (const auto& [name, marker] : TEMPLATE_MARKERS) {
    if (body.find(marker) != std::string::npos)
      found += (found.empty() ? "" : "+") + std::string(name);
  }
  return found;
}

// Drives the exchange along the run's legal transitions into `target`.
void enter(StatusExchange& exchange, Status target) {
  // Passwords and codes go through parallel chains of states; this picks the chain that leads to
  // the target.
  bool password = target == Status::NEED_PASSWORD || target == Status::SUPPLIED_PASSWORD ||
                  target == Status::CHECKING_PASSWORD;
  // A new exchange is already in this state, so there is nothing to do. The function counts on
  // being given a new one: its first step below starts from here.
  if (target == Status::NO_INPUT_NEEDED) return;
  ASSERT_TRUE(exchange.replace_status(Status::NO_INPUT_NEEDED,
                                      password ? Status::NEED_PASSWORD : Status::NEED_MFA));
  if (target == Status::NEED_PASSWORD || target == Status::NEED_MFA) return;
  // Handing in a payload is itself the step from NEED to SUPPLIED, so no replace_status comes
  // between. The text "earlier" stays behind for cases that check that a refused post did not
  // overwrite it.
  ASSERT_TRUE(exchange.set_payload("earlier"));
  if (target == Status::SUPPLIED_PASSWORD || target == Status::SUPPLIED_MFA) return;
  // Only the two CHECKING states are left by now, and each is reached from the SUPPLIED state of
  // its own chain.
  ASSERT_TRUE(
      exchange.replace_status(password ? Status::SUPPLIED_PASSWORD : Status::SUPPLIED_MFA, target));
}

// Gives each test a running server, an exchange in its first state and a client bound to the
// server's port. The members are declared in the order they depend on each other and are destroyed
// in reverse, so the server is gone before the exchange and the logger capture it works with.
class WebServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logger_.set_level(LogSeverity::DEBUG);
    // Port 0 lets the system pick a free port, so tests can run side by side. The real number is
    // known only after the start, which is why the client is made afterwards.
    auto error = server_.start({"127.0.0.1", 0});
    ASSERT_FALSE(error) << *error;
    client_ = std::make_unique<httplib::Client>("127.0.0.1", server_.port());
  }

  void TearDown() override { server_.stop(); }

  // The body goes out as it is, so callers have to URL-encode it themselves.
  httplib::Result post_form(const std::string& path, const std::string& body) {
    return client_->Post(path, body, "application/x-www-form-urlencoded");
  }

  testing::LogCapture log_;
  Logger& logger_ = Logger::get("zelnor").child("webtest");
  StatusExchange exchange_;
  WebServer server_{logger_, exchange_, DATA_DIR};
  std::unique_ptr<httplib::Client> client_;
};

TEST_F(WebServerTest, StatusPageFollowsTheExchange) {
  static const struct {
    Status status;
    std::string_view page;
    std::string_view shown;  // what the person reads on the status page
  } cases[] = {
      {Status::NO_INPUT_NEEDED, "no_input.html", ">Nothing needed from you<"},
      {Status::NEED_MFA, "code.html", ""},
      {Status::SUPPLIED_MFA, "status.html", ">Code received<"},
      {Status::CHECKING_MFA, "status.html", ">Checking the code<"},
      {Status::NEED_PASSWORD, "password.html", ""},
      {Status::SUPPLIED_PASSWORD, "status.html", ">Password received<"},
      {Status::CHECKING_PASSWORD, "status.html", ">Checking the password<"},
  };
  for (const auto& [status, page, shown] : cases) {
    // These hide the fixture's exchange and server on purpose in each round, because enter needs
    // an exchange that has not moved yet.
    StatusExchange exchange;
    WebServer server(logger_, exchange, DATA_DIR);
    ASSERT_FALSE(server.start({"127.0.0.1", 0}));
    enter(exchange, status);
    httplib::Client client("127.0.0.1", server.port());
    auto result = client.Get("/status");
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 200) << enum_name(status);
    EXPECT_EQ(template_of(result->body), page) << enum_name(status);
    EXPECT_EQ(result->get_header_value("Content-Type"), "text/html; charset=utf-8");
    // Three states in each chain share two pages, so the template alone does not tell which state
    // was rendered; the attribute does.
    if (page == "status.html") {
      // The status's name stays in the page for scripts; a person reads what it means.
      EXPECT_NE(result->body.find(fmt::format("data-status=\"{}\"", enum_name(status))), std::string::npos)
          << result->body;
      EXPECT_EQ(result->body.find(fmt::format(">{}<", enum_name(status))), std::string::npos) << result->body;
    }
    // An empty text marks the two form pages, which have no status line to look for.
    if (!shown.empty()) {
      EXPECT_NE(result->body.find(shown), std::string::npos) << result->body;
      EXPECT_EQ(result->body.find(fmt::format(">{}<", enum_name(status))), std::string::npos) << result->body;
    }
  }
}

TEST_F(WebServerTest, IndexIsTheShellThatLoadsTheStatus) {
  auto result = client_->Get("/");
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, 200);
  EXPECT_EQ(template_of(result->body), "index.html");
  // The index holds no status of its own; htmx fetches it from this address once the page has
  // loaded.
  EXPECT_NE(result->body.find("hx-get=\"/status\""), std::string::npos);
}

TEST_F(WebServerTest, FreshExchangeShowsNoConfigurationAndNoAccounts) {
  auto result = client_->Get("/status");
  ASSERT_TRUE(result);
  EXPECT_NE(result->body.find("Not known yet"), std::string::npos);
  // No account has been given to the exchange, so no account table may appear, not even an empty
  // one.
  EXPECT_EQ(result->body.find("user-config"), std::string::npos);
  EXPECT_NE(result->body.find("data-status=\"NO_INPUT_NEEDED\">Nothing needed from you<"), std::string::npos);
  EXPECT_NE(result->body.find("id=\"current-user\"><span class=\"text-body-secondary\">no account is being processed "
                              "now</span>"),
            std::string::npos)
      << result->body;
  EXPECT_NE(result->body.find("hx-trigger=\"every 1s\""),
            std::string::npos);  // the page refreshes itself
}

TEST_F(WebServerTest, StatusPageShowsProgressAccountAndConfigurationsWithoutPasswords) {
  GlobalConfig global;
  global.mfa_provider = MFAProvider::WEBUI;
  UserConfig alice;
  alice.username = "alice@example.com";
  alice.password = "hunter2";
  alice.smtp_password = "mail-secret";
  UserConfig bob;
  bob.username = "bob@example.com";
  exchange_.set_global_config(global);
  exchange_.set_user_configs({alice, bob});
  exchange_.set_current_user("alice@example.com");
  Progress& progress = exchange_.get_progress();
  // One of 8 is 12.5 percent, which the page is expected to show cut down to 12%.
  progress.set_photos_count(8);
  progress.set_photos_counter(1);
  // 90061 seconds are 86400 for the day plus 3661, that is 1 hour, 1 minute and 1 second, hence "1
  // day, 1:01:01" below.
  progress.set_waiting(90061);
  progress.set_photos_last_message("All photos have been downloaded");

  auto result = client_->Get("/status");
  ASSERT_TRUE(result);
  const std::string& body = result->body;
  for (std::string_view expected :
       {"id=\"current-user\">alice@example.com<", "width: 12%", "1 of 8", "1 day, 1:01:01",
        "All photos have been downloaded", "Account alice@example.com", "Account bob@example.com",
        "********"}) {
    EXPECT_NE(body.find(expected), std::string::npos) << expected;
  }
  EXPECT_NE(body.find("1 of 8 items handled in this album"), std::string::npos);
  // Searching the whole body, not just the password rows, catches a secret that slipped into any
  // other part of the page.
  EXPECT_EQ(body.find("hunter2"), std::string::npos);
  EXPECT_EQ(body.find("mail-secret"), std::string::npos);

  // The album folders' pass counts albums, and says so.
  progress.set_counting_albums(true);
  // The page is rendered anew for each request, so the changed flag shows without a restart. The
  // first reply is kept, because the table checks below still read it.
  auto albums = client_->Get("/status");
  ASSERT_TRUE(albums);
  EXPECT_NE(albums->body.find("1 of 8 album folders updated"), std::string::npos) << albums->body;
  EXPECT_EQ(albums->body.find("items handled"), std::string::npos);

  // Every table lists its record's fields in declaration order, each with
  // its label and option, and its value as given or defaulted.
  std::regex row("<tr data-field=\"([a-z_]+)\"><th scope=\"row\">([^<]*) <code class=\"small "
                 "text-body-secondary\">([^<]*)</code></th><td>([^<]*)");
  // The groups of the pattern are the field's name, its label, its option and its value. The names
  // go into a vector, since the order across all tables is part of what is checked.
  std::vector<std::string> shown;
  std::map<std::string, std::string> labels;
  std::map<std::string, std::string> values;
  for (auto it = std::sregex_iterator(body.begin(), body.end(), row); it != std::sregex_iterator();
       ++it) {
    shown.push_back((*it)[1]);
    // Later tables overwrite the label of the same field, while the values below keep the first
    // one seen.
    labels[(*it)[1]] = std::string((*it)[2]) + " " + std::string((*it)[3]);
    values.emplace((*it)[1], (*it)[4]);  // the global table's, then the first account's
  }
  std::vector<std::string> expected;
  // The page lists the global table first and then the accounts in the order they were given, so
  // the expected names are strung together the same way.
  for (const auto& fields : {config_fields(global), config_fields(alice), config_fields(bob)}) {
    for (const auto& field : fields) expected.push_back(field.name);
  }
  EXPECT_EQ(shown, expected);
  EXPECT_EQ(labels["mfa_provider"], "Verification code source --mfa-provider");
  EXPECT_EQ(labels["folder_structure"], "Folder structure --folder-structure");
  EXPECT_EQ(values["mfa_provider"], "webui");
  EXPECT_EQ(values["password_providers"], "parameter, keyring, console");
  EXPECT_EQ(values["album_folders_directory"], "Albums");
  EXPECT_EQ(values["dry_run"], "no");
  // count is used because the index operator would add the missing key.
  EXPECT_EQ(labels.count("help"), 0u);
}

TEST_F(WebServerTest, ErrorsAndNamesAreEscaped) {
  // An error can be set while a code is being checked. That sends the exchange back to waiting for
  // a code, so the next page is the code form with the error on it.
  enter(exchange_, Status::CHECKING_MFA);
  ASSERT_TRUE(exchange_.set_error("<script>alert('x')</script> & more"));
  exchange_.set_current_user("<b>eve</b>");
  auto code_page = client_->Get("/status");
  ASSERT_TRUE(code_page);
  EXPECT_EQ(template_of(code_page->body), "code.html");
  // Angle brackets, apostrophes and the ampersand each turn into their entity, so the text shows
  // as typed and does not run as a script.
  EXPECT_NE(code_page->body.find("&lt;script&gt;alert(&apos;x&apos;)&lt;/script&gt; &amp; more"),
            std::string::npos)
      << code_page->body;
  EXPECT_EQ(code_page->body.find("<script>alert"), std::string::npos);
  EXPECT_EQ(code_page->body.find("<b>eve"), std::string::npos);

  UserConfig user;
  user.username = "mallory";
  user.albums = {"<img src=x onerror=alert(1)>"};
  exchange_.set_user_configs({user});
  // The form page does not show the configurations. The exchange is walked on from waiting for a
  // code to needing nothing, so that the next request renders the page with the album names.
  ASSERT_TRUE(exchange_.set_payload("111111"));
  ASSERT_TRUE(exchange_.replace_status(Status::SUPPLIED_MFA, Status::NO_INPUT_NEEDED));
  auto status_page = client_->Get("/status");
  ASSERT_TRUE(status_page);
  // The escaped text still contains the word img, so the check looks for the opening bracket
  // together with it.
  EXPECT_EQ(status_page->body.find("<img"), std::string::npos);
  EXPECT_NE(status_page->body.find("&lt;img src=x onerror=alert(1)&gt;"), std::string::npos);
}

// Reads the template files themselves, so pages and branches that no other test renders are
// covered too. Triple braces and a brace pair with an ampersand are the Mustache forms that print
// a value without escaping it.
TEST_F(WebServerTest, TemplatesNeverPrintUnescaped) {
  for (const auto& entry : std::filesystem::directory_iterator(DATA_DIR / "templates")) {
    std::ifstream in(entry.path());
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text.find("{{{"), std::string::npos) << entry.path();
    EXPECT_EQ(text.find("{{&"), std::string::npos) << entry.path();
  }
}

TEST_F(WebServerTest, WrongCodeIsShownOnTheNextCodeForm) {
  exchange_.set_current_user("alice@example.com");
  ASSERT_TRUE(exchange_.replace_status(Status::NO_INPUT_NEEDED, Status::NEED_MFA));
  // The post alone takes the exchange from NEED_MFA to SUPPLIED_MFA; the replace_status further
  // down is the run picking the code up.
  auto posted = post_form("/code", "code=123456");
  ASSERT_TRUE(posted);
  EXPECT_EQ(posted->status, 200);
  EXPECT_EQ(template_of(posted->body), "code_submitted.html");
  EXPECT_NE(posted->body.find("alice@example.com"), std::string::npos);
  ASSERT_TRUE(exchange_.replace_status(Status::SUPPLIED_MFA, Status::CHECKING_MFA));
  // The payload can still be read after the step to CHECKING_MFA, so the run may change the state
  // first and read the code next.
  EXPECT_EQ(exchange_.get_payload(), "123456");
  // A failed check reopens the question: the exchange waits for a code again and the message
  // travels with it to the next form.
  ASSERT_TRUE(exchange_.set_error("Failed to verify two-factor authentication code"));
  auto page = client_->Get("/status");
  ASSERT_TRUE(page);
  EXPECT_EQ(template_of(page->body), "code.html");
  EXPECT_NE(page->body.find("Failed to verify two-factor authentication code"), std::string::npos);
}

// One posted form and all that it should cause: the reply, the state afterwards, the stored
// payload and the log. A payload of nullopt means that nothing was handed in, while an empty
// string means that an empty answer was accepted. The log must match in full, so an empty list
// demands silence.
struct AnswerCase {
  std::string_view label;
  Status before;
  std::string path;
  std::string body;  // URL-encoded form
  int http_status;
  std::string_view page;
  Status after;
  std::optional<std::string> payload;
  std::vector<std::string> log;
};

TEST_F(WebServerTest, PostedAnswers) {
  // In the password case %40 becomes @, the plus a space and %C3%B6 the two UTF-8 bytes of one
  // letter; the last % has no hex digits after it and stays as it is. Either route answers
  // whatever is awaited, so a code posted to /password ends in SUPPLIED_MFA. A field without a
  // value counts as empty, but a missing one is refused. A line break in a field name is logged as
  // \x0a, which keeps the message on one line.
  const AnswerCase cases[] = {
      {"code while nothing is awaited",
       Status::NO_INPUT_NEEDED,
       "/code",
       "code=123456",
       400,
       "auth_error.html",
       Status::NO_INPUT_NEEDED,
       std::nullopt,
       {}},
      {"second code while checking",
       Status::CHECKING_MFA,
       "/code",
       "code=222222",
       400,
       "auth_error.html",
       Status::CHECKING_MFA,
       "earlier",
       {}},
      {"password while a password is being checked",
       Status::CHECKING_PASSWORD,
       "/password",
       "password=x",
       400,
       "auth_error.html",
       Status::CHECKING_PASSWORD,
       "earlier",
       {}},
      {"password",
       Status::NEED_PASSWORD,
       "/password",
       "password=p%40ss+w%C3%B6rd%",
       200,
       "password_submitted.html",
       Status::SUPPLIED_PASSWORD,
       "p@ss w\xC3\xB6rd%",
       {}},
      {"code on the password route",
       Status::NEED_MFA,
       "/password",
       "password=654321",
       200,
       "password_submitted.html",
       Status::SUPPLIED_MFA,
       "654321",
       {}},
      {"empty code",
       Status::NEED_MFA,
       "/code",
       "code=",
       200,
       "code_submitted.html",
       Status::SUPPLIED_MFA,
       "",
       {}},
      {"field without value",
       Status::NEED_MFA,
       "/code",
       "other=1&code",
       200,
       "code_submitted.html",
       Status::SUPPLIED_MFA,
       "",
       {}},
      {"first of repeated fields",
       Status::NEED_MFA,
       "/code",
       "code=111111&code=222222",
       200,
       "code_submitted.html",
       Status::SUPPLIED_MFA,
       "111111",
       {}},
      {"missing password",
       Status::NEED_PASSWORD,
       "/password",
       "pass=hunter2&code=1",
       400,
       "auth_error.html",
       Status::NEED_PASSWORD,
       std::nullopt,
       {"cannot find password in request ['pass', 'code']"}},
      {"missing code",
       Status::NEED_MFA,
       "/code",
       "",
       400,
       "auth_error.html",
       Status::NEED_MFA,
       std::nullopt,
       {"cannot find code in request []"}},
      {"field name with a line break",
       Status::NEED_MFA,
       "/code",
       "co%0Ade=1",
       400,
       "auth_error.html",
       Status::NEED_MFA,
       std::nullopt,
       {"cannot find code in request ['co\\x0ade']"}},
  };
  for (const auto& c : cases) {
    StatusExchange exchange;
    WebServer server(logger_, exchange, DATA_DIR);
    ASSERT_FALSE(server.start({"127.0.0.1", 0}));
    enter(exchange, c.before);
    // Cleared after the start and the walk to the state, so that what remains comes from the post
    // alone.
    log_.clear();
    httplib::Client client("127.0.0.1", server.port());
    auto result = client.Post(c.path, c.body, "application/x-www-form-urlencoded");
    // Stopping the server first means that no request is still being handled when the exchange and
    // the log are read.
    server.stop();
    ASSERT_TRUE(result) << c.label;
    EXPECT_EQ(result->status, c.http_status) << c.label;
    EXPECT_EQ(template_of(result->body), c.page) << c.label;
    EXPECT_EQ(exchange.get_status(), c.after) << c.label;
    EXPECT_EQ(exchange.get_payload(), c.payload) << c.label;
    EXPECT_EQ(log_.messages(), c.log) << c.label;
    // The same template serves both routes, so its title has to be checked to see that it names
    // the right kind of answer. The route decides the title, not the state.
    if (c.page == "auth_error.html") {
      auto type = c.path == "/code" ? "The Two-Factor Code was not accepted"
                                    : "The password was not accepted";
      EXPECT_NE(result->body.find(type), std::string::npos) << c.label;
    }
  }
}

TEST_F(WebServerTest, MultipartFormsCountTheirFirstValueAndIgnoreUploads) {
  enter(exchange_, Status::NEED_MFA);
  // The third entry is a file name, which makes this part an upload. It does not count as the
  // field code, and the log shows that its name is not listed among the fields either.
  httplib::MultipartFormDataItems upload{{"code", "999999", "code.txt", "text/plain"}};
  auto refused = client_->Post("/code", upload);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 400);
  EXPECT_EQ(log_.messages(LogSeverity::ERROR),
            std::vector<std::string>{"cannot find code in request []"});

  // Without a file name the parts are plain fields, and the first of two equal names wins, as in
  // URL-encoded forms.
  httplib::MultipartFormDataItems items{{"code", "111111", "", ""}, {"code", "222222", "", ""}};
  auto accepted = client_->Post("/code", items);
  ASSERT_TRUE(accepted);
  EXPECT_EQ(accepted->status, 200);
  EXPECT_EQ(exchange_.get_payload(), "111111");
}

TEST_F(WebServerTest, QueryStringIsNotAPostedField) {
  enter(exchange_, Status::NEED_MFA);
  // The code is in the address and the body is empty. Accepting it would let a mere link carry an
  // answer, and addresses tend to end up in histories and logs.
  auto result = post_form("/code?code=123456", "");
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, 400);
  EXPECT_EQ(exchange_.get_status(), Status::NEED_MFA);
}

TEST_F(WebServerTest, PostsFromOtherSitesAreRefused) {
  enter(exchange_, Status::NEED_PASSWORD);
  // Browsers set this header themselves and page scripts cannot change it. The value same-site
  // also covers a sibling subdomain or another port on the same host, so it is refused like a
  // foreign site.
  for (const char* site : {"cross-site", "same-site"}) {
    httplib::Headers headers{{"Sec-Fetch-Site", site}};
    for (const char* path : {"/password", "/resume", "/cancel"}) {
      auto result = client_->Post(path, headers, "password=x", "application/x-www-form-urlencoded");
      ASSERT_TRUE(result);
      EXPECT_EQ(result->status, 403) << site << " " << path;
    }
  }
  // The reply alone would not prove that the handlers were kept from running, so the state and
  // both flags are read as well.
  EXPECT_EQ(exchange_.get_status(), Status::NEED_PASSWORD);
  EXPECT_FALSE(exchange_.get_progress().resume());
  EXPECT_FALSE(exchange_.get_progress().cancel());
  // The server's own page sends same-origin and gets through. The other tests send no such header
  // at all and are accepted too, as a command-line client would be.
  httplib::Headers same_origin{{"Sec-Fetch-Site", "same-origin"}};
  auto result =
      client_->Post("/password", same_origin, "password=x", "application/x-www-form-urlencoded");
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, 200);
}

// DNS rebinding: another site's name pointed at 127.0.0.1 reaches the port,
// but its name stays in the Host header.
TEST_F(WebServerTest, RequestsForOtherHostNamesAreRefused) {
  // In this state the status page holds a password form and the account's name, so a refused reply
  // that contains neither shows that the page was not sent.
  enter(exchange_, Status::NEED_PASSWORD);
  exchange_.set_current_user("secret-apple-id@example.com");
  const std::string port = std::to_string(server_.port());
  // The name decides, not the port: another port number is fine, but one that is not a number is
  // refused. Case does not matter. An IPv6 address needs both of its brackets, and a name that
  // merely begins with an allowed one is not enough.
  static const struct {
    std::string host;
    int status;
  } cases[] = {
      {"127.0.0.1:" + port, 200},
      {"localhost:" + port, 200},
      {"LocalHost", 200},
      {"[::1]:" + port, 200},
      {"localhost:9999", 200},  // a forwarded port
      {"evil.example:" + port, 421},
      {"evil.example", 421},
      {"localhost.evil.example", 421},
      {"127.0.0.1.nip.io:" + port, 421},
      {"", 421},
      {"localhost:80x", 421},
      {"[::1", 421},
      {"::1", 421},
  };
  for (const auto& [host, status] : cases) {
    // A rendered page, the shell and a static file, so the check is seen to stand in front of all
    // three kinds of content.
    for (const char* path : {"/status", "/", "/static/style/style.css"}) {
      auto result = client_->Get(path, httplib::Headers{{"Host", host}});
      ASSERT_TRUE(result) << host;
      EXPECT_EQ(result->status, status) << host << " " << path;
      if (status != 200) {
        EXPECT_EQ(result->body.find("secret-apple-id"), std::string::npos);
        EXPECT_EQ(result->body.find("password"), std::string::npos);
      }
    }
  }
  // The posts name a foreign host but carry no Sec-Fetch-Site header, so it is the host check that
  // has to stop them.
  for (const char* path : {"/password", "/resume", "/cancel"}) {
    auto result = client_->Post(path, httplib::Headers{{"Host", "evil.example:" + port}},
                                "password=x", "application/x-www-form-urlencoded");
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 421) << path;
  }
  EXPECT_EQ(exchange_.get_status(), Status::NEED_PASSWORD);
  EXPECT_FALSE(exchange_.get_progress().resume());
  EXPECT_FALSE(exchange_.get_progress().cancel());
}

// "curl -X POST" sends neither Content-Length nor Transfer-Encoding: the body
// is empty, and the answer comes at once.
TEST_F(WebServerTest, PostsWithoutALengthHaveAnEmptyBody) {
  enter(exchange_, Status::NEED_PASSWORD);
  // Writes the request by hand over a socket, because an HTTP client library would add a
  // Content-Length of its own. Returns what arrived until the server closed the connection or the
  // time limit ran out.
  auto raw_post = [&](const std::string& path) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(server_.port()));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // Asking for the connection to be closed is what ends the receive loop below; on a connection
    // kept open it would wait until the limit.
    const std::string request = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    EXPECT_EQ(::send(fd, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
    // The server's own wait for a body would end after 5 seconds with an
    // empty 400; a shorter limit here tells the two apart.
    timeval limit{2, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::string answer;
    char buffer[4096];
    // recv gives 0 when the server has closed and -1 when the limit is reached. Both end the loop,
    // and after a timeout the answer is empty, so the checks on its first words fail.
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
    return answer;
  };
  const std::string resumed = raw_post("/resume");
  EXPECT_TRUE(resumed.starts_with("HTTP/1.1 200")) << resumed;
  EXPECT_TRUE(resumed.ends_with("Ok")) << resumed;
  EXPECT_TRUE(exchange_.get_progress().resume());
  // Starts only now, so that the log holds what the second request caused.
  testing::LogCapture capture;
  const std::string refused = raw_post("/password");
  EXPECT_TRUE(refused.starts_with("HTTP/1.1 400")) << refused;
  // The page of the refusal speaks of the password, which an empty 400 would not.
  EXPECT_NE(refused.find("password"), std::string::npos) << refused;
  EXPECT_EQ(capture.messages(LogSeverity::ERROR), std::vector<std::string>{"cannot find password in request []"});
}

TEST_F(WebServerTest, ResumeAndCancelSetTheirFlags) {
  Progress& progress = exchange_.get_progress();
  auto resume = client_->Post("/resume");
  ASSERT_TRUE(resume);
  EXPECT_EQ(resume->status, 200);
  EXPECT_EQ(resume->body, "Ok");
  EXPECT_TRUE(progress.resume());
  // Read between the two posts to show that resuming does not touch the cancel flag.
  EXPECT_FALSE(progress.cancel());
  auto cancel = client_->Post("/cancel");
  ASSERT_TRUE(cancel);
  EXPECT_EQ(cancel->status, 200);
  EXPECT_EQ(cancel->body, "Ok");
  EXPECT_TRUE(progress.cancel());
  auto page = client_->Get("/status");
  ASSERT_TRUE(page);
  // Both flags stay set until the run acts on them, and the page shows them as pending requests
  // meanwhile.
  EXPECT_NE(page->body.find("resume requested"), std::string::npos);
  EXPECT_NE(page->body.find("cancel requested"), std::string::npos);
}

TEST_F(WebServerTest, UnknownPathsAndWrongMethods) {
  // A path that exists but not for this method gives 405, and an unknown path gives 404 whatever
  // the method. The GET cases for /resume and /cancel matter most: following a link must not steer
  // the run.
  static const struct {
    std::string_view method;
    std::string path;
    int status;
  } cases[] = {
      {"GET", "/nothing", 404},
      {"POST", "/nothing", 404},
      {"GET", "/resume", 405},
      {"GET", "/cancel", 405},
      {"GET", "/code", 405},
      {"POST", "/status", 405},
      {"POST", "/", 405},
      {"DELETE", "/status", 405},
      {"POST", "/static/js/toast.js", 405},
      {"GET", "/static/nothing.js", 404},
  };
  for (const auto& [method, path, status] : cases) {
    // Whatever is neither GET nor POST in the table is sent as DELETE, so a new method needs its
    // own branch here.
    httplib::Result result = method == "GET"    ? client_->Get(path)
                             : method == "POST" ? client_->Post(path)
                                                : client_->Delete(path);
    ASSERT_TRUE(result) << method << " " << path;
    EXPECT_EQ(result->status, status) << method << " " << path;
  }
  // None of the requests above may have moved the exchange.
  EXPECT_EQ(exchange_.get_status(), Status::NO_INPUT_NEEDED);
}

TEST_F(WebServerTest, StaticFilesAreServedAndTraversalIsRefused) {
  static const struct {
    std::string_view path;
    std::string_view content_type;
  } served[] = {
      {"/static/js/toast.js", "javascript"},
      {"/static/style/style.css", "text/css"},
      {"/static/manifest.json", "json"},
      {"/static/bootstrap/5.3.3/css/bootstrap.min.css", "text/css"},
      {"/static/bootstrap/5.3.3/css/bootstrap.rtl.min.css", "text/css"},
      {"/static/bootstrap/5.3.3/js/bootstrap.min.js", "javascript"},
      {"/static/htmx/v2.0.0/htmx.min.js", "javascript"},
      {"/static/htmx/extensions/response-targets.min.js", "javascript"},
  };
  for (const auto& [path, type] : served) {
    auto result = client_->Get(std::string(path));
    ASSERT_TRUE(result) << path;
    EXPECT_EQ(result->status, 200) << path;
    // Only a part of the type is compared, since the full value may carry a charset or use another
    // prefix for the same format.
    EXPECT_NE(result->get_header_value("Content-Type").find(type), std::string::npos) << path;
    // A lower bound on the size keeps an empty or cut-off file from passing on its status and type
    // alone.
    EXPECT_GT(result->body.size(), 100u) << path;
  }
  // The same step out of the folder in several spellings: plain dots, encoded dots, encoded
  // slashes, and a double slash that could be read as an absolute path.
  for (const char* path :
       {"/static/../templates/index.html", "/static/%2e%2e/templates/index.html",
        "/static/js/../../templates/code.html", "/static/..%2ftemplates%2fcode.html",
        "/static/%2e%2e/%2e%2e/src/app/web/server.cc", "/static//etc/passwd"}) {
    auto result = client_->Get(path);
    ASSERT_TRUE(result) << path;
    // The exact status is left open, because a path may be refused as malformed or simply not be
    // found. The two searches below make sure that no template text and no system file came back.
    EXPECT_NE(result->status, 200) << path;
    EXPECT_EQ(result->body.find("hx-"), std::string::npos) << path;
    EXPECT_EQ(result->body.find("root:"), std::string::npos) << path;
  }
}

TEST_F(WebServerTest, ConcurrentRequestsWhileTheRunChangesTheStatus) {
  std::atomic<bool> done{false};
  // Plays the run: 200 rounds that change the progress and ask for a code, while the browsers read
  // and post at the same time.
  std::thread run([&] {
    Progress& progress = exchange_.get_progress();
    for (int round = 0; round < 200; ++round) {
      exchange_.set_current_user("user" + std::to_string(round));
      progress.set_photos_count(round + 1);
      progress.set_photos_counter(round);
      progress.set_waiting(round);
      progress.set_photos_last_message("message " + std::to_string(round));
      // replace_status names the state it expects and reports whether it was there, so a round
      // whose state was changed by a browser skips the question and goes on.
      if (exchange_.replace_status(Status::NO_INPUT_NEEDED, Status::NEED_MFA)) {
        // Gives the browsers a chance to post before the state is looked at.
        std::this_thread::yield();
        if (exchange_.get_status() == Status::SUPPLIED_MFA) {
          exchange_.replace_status(Status::SUPPLIED_MFA, Status::CHECKING_MFA);
          exchange_.set_error("try again");
        }
        // Withdraws the question if nobody has answered it. After an answer the state is another
        // one and this call leaves it alone.
        exchange_.replace_status(Status::NEED_MFA, Status::NO_INPUT_NEEDED);
      }
      progress.reset();
    }
    done = true;
  });
  std::vector<std::thread> browsers;
  std::atomic<int> failures{0};
  for (int i = 0; i < 4; ++i) {
    // The index is captured by value because the loop goes on changing it while the thread runs.
    // Each thread also has a client of its own.
    browsers.emplace_back([&, i] {
      httplib::Client client("127.0.0.1", server_.port());
      while (!done) {
        auto page = client.Get("/status");
        // A plus sign in the result means that the markers of two templates met in one body.
        if (!page || page->status != 200 || template_of(page->body).find('+') != std::string::npos)
          ++failures;
        // Browsers 0 and 2 also post, while 1 and 3 only read, so there are readers whose requests
        // run alongside the posts.
        if (i % 2 == 0) {
          auto posted = client.Post("/code", "code=123456", "application/x-www-form-urlencoded");
          // Both replies are right: whether a code is awaited at that very moment depends on the
          // timing, so only other statuses count as failures.
          if (!posted || (posted->status != 200 && posted->status != 400)) ++failures;
        }
      }
    });
  }
  // The run thread sets done as its last step, and that is what lets the browsers leave their
  // loops.
  run.join();
  for (auto& browser : browsers) browser.join();
  // Counted in an atomic and checked here once, after all threads have ended, rather than asserted
  // within them.
  EXPECT_EQ(failures, 0);
}

TEST(WebServerStartTest, TakenPortIsReportedWithAddressAndReason) {
  Logger& logger = Logger::get("zelnor").child("webtest");
  StatusExchange exchange;
  WebServer first(logger, exchange, DATA_DIR);
  ASSERT_FALSE(first.start({"127.0.0.1", 0}));
  WebServer second(logger, exchange, DATA_DIR);
  // The first server is still listening, so its port is certain to be taken.
  auto error = second.start({"127.0.0.1", first.port()});
  ASSERT_TRUE(error);
  EXPECT_EQ(*error, fmt::format("Cannot start web server on 127.0.0.1:{}: Address already in use",
                                first.port()));
}

TEST(WebServerStartTest, MissingTemplatesAreReported) {
  testing::TempDir dir;
  // The folder exists but is empty, so the error has to come from the missing file; it names the
  // full path, which tells the user where to look.
  std::filesystem::create_directories(dir.path() / "templates");
  StatusExchange exchange;
  WebServer server(Logger::get("zelnor").child("webtest"), exchange, dir.path());
  auto error = server.start({"127.0.0.1", 0});
  ASSERT_TRUE(error);
  EXPECT_EQ(*error, "Cannot start web server: cannot read template " +
                        (dir.path() / "templates" / "index.html").string());
}

TEST(WebServerStartTest, ServeAppReportsAnAddressItCannotUse) {
  Logger& logger = Logger::get("zelnor").child("webtest");
  logger.set_level(LogSeverity::DEBUG);
  testing::LogCapture log;
  StatusExchange busy_exchange;
  WebServer busy(logger, busy_exchange, DATA_DIR);
  ASSERT_FALSE(busy.start({"127.0.0.1", 0}));
  // The busy server lives until the end of the test and keeps this address taken for the first
  // case.
  std::string taken = fmt::format("127.0.0.1:{}", busy.port());

  // One address is well formed but in use, the other cannot be parsed because its port is a
  // service name instead of a number. The second message quotes the variable, so the user sees
  // which setting to correct.
  static const struct {
    std::string value;
    std::string error;
  } cases[] = {
      {taken, fmt::format("Cannot start web server on {}: Address already in use", taken)},
      {"localhost:http-alt",
       "Cannot start web server: ZELNOR_WEBUI_ADDRESS=\"localhost:http-alt\" is not an address of "
       "the form "
       "host:port"},
  };
  for (const auto& [value, error] : cases) {
    log.clear();
    ::setenv("ZELNOR_WEBUI_ADDRESS", value.c_str(), 1);
    // A new exchange for each case, so an error left by the case before cannot satisfy the check.
    StatusExchange exchange;
    serve_app(logger, exchange);  // returns only because it cannot serve
    // The failure is reported in two places: in the exchange, where the rest of the program can
    // read it, and in the log for the user.
    EXPECT_EQ(exchange.get_server_error(), error);
    EXPECT_EQ(log.messages(LogSeverity::ERROR), std::vector<std::string>{error});
    // The start is announced before the address is looked at, so this line comes first even when
    // the address is malformed.
    EXPECT_EQ(log.messages(LogSeverity::DEBUG).front(), "Starting web server...");
  }
  ::unsetenv("ZELNOR_WEBUI_ADDRESS");
}

TEST(ListenAddressTest, ParsesHostAndPort) {
  // The last column is the address written back as text. A missing port becomes 8080, and an IPv6
  // host gains brackets even if it was given without them. A bare "fe80::1" is taken whole as a
  // host, since its colons cannot mark a port. Port 0 is valid, 65536 is one too many, and a colon
  // with nothing after it is an error rather than the default.
  static const struct {
    std::string_view text;
    std::optional<ListenAddress> address;
    std::string_view shown;
  } cases[] = {
      {"127.0.0.1:8080", ListenAddress{"127.0.0.1", 8080}, "127.0.0.1:8080"},
      {"0.0.0.0:80", ListenAddress{"0.0.0.0", 80}, "0.0.0.0:80"},
      {"myhost", ListenAddress{"myhost", 8080}, "myhost:8080"},
      {"localhost:0", ListenAddress{"localhost", 0}, "localhost:0"},
      {"[::1]:9000", ListenAddress{"::1", 9000}, "[::1]:9000"},
      {"[::]", ListenAddress{"::", 8080}, "[::]:8080"},
      {"fe80::1", ListenAddress{"fe80::1", 8080}, "[fe80::1]:8080"},
      {"", std::nullopt, ""},
      {":8080", std::nullopt, ""},
      {"host:", std::nullopt, ""},
      {"host:65536", std::nullopt, ""},
      {"host:-1", std::nullopt, ""},
      {"host:80a", std::nullopt, ""},
      {"[::1", std::nullopt, ""},
      {"[]:80", std::nullopt, ""},
      {"[::1]x", std::nullopt, ""},
      {"[::1]:", std::nullopt, ""},
      {"http://host:80", std::nullopt, ""},
      {"my host:80", std::nullopt, ""},
  };
  for (const auto& [text, address, shown] : cases) {
    auto parsed = parse_listen_address(text);
    EXPECT_EQ(parsed, address) << text;
    // Texts that do not parse have nothing to write back, so their last column stays empty and
    // unused.
    if (parsed) {
      EXPECT_EQ(parsed->text(), shown) << text;
    }
  }
}

TEST(HostNamesTest, OnlyAnAddressBeyondLoopbackIsWarnedAbout) {
  // No warning is an empty result. The loopback addresses and localhost can be reached from this
  // machine alone, so there is nothing to warn about.
  EXPECT_FALSE(exposure_warning({"127.0.0.1", 8080}));
  EXPECT_FALSE(exposure_warning({"localhost", 0}));
  EXPECT_FALSE(exposure_warning({"::1", 8080}));
  // The two wildcard addresses listen on all interfaces, and the third is a private network
  // address, which other machines can still reach.
  for (std::string_view host : {"0.0.0.0", "::", "192.168.1.5"}) {
    auto warning = exposure_warning({std::string(host), 8080});
    ASSERT_TRUE(warning) << host;
    EXPECT_NE(warning->find("no login"), std::string::npos) << *warning;
    // The address is expected as text() writes it, so "::" has to appear as "[::]:8080".
    EXPECT_NE(warning->find(ListenAddress{std::string(host), 8080}.text()), std::string::npos);
  }
}

TEST(HostNamesTest, ListeningAddressAndExtraNamesAreAllowed) {
  // The extra names are a list split at commas: spaces around a name are dropped, the empty entry
  // in the middle is ignored, and an IPv6 address comes in brackets. The address listened on is
  // allowed without being listed.
  auto names = allowed_host_names({"192.168.1.5", 8080}, " NAS.local, ,photos.example.org,[fe80::1]");
  // localhost and [::1] pass although neither was given here. Case is ignored on both sides, so
  // "NAS.local" in the list matches "nas.local" in a header. A port must be a number in range,
  // which rules out both "nas.local:" and 99999, and a trailing dot makes another name.
  static const struct {
    std::string_view header;
    bool allowed;
  } cases[] = {
      {"192.168.1.5:8080", true},  {"nas.local", true},         {"Nas.Local:443", true},
      {"photos.example.org", true}, {"[fe80::1]:8080", true},   {"localhost:8080", true},
      {"[::1]", true},              {"other.example", false},    {"192.168.1.6:8080", false},
      {"nas.local.", false},        {"", false},                 {":8080", false},
      {"nas.local:", false},         {"nas.local:99999", false},
  };
  for (const auto& [header, allowed] : cases)
    EXPECT_EQ(host_header_allowed(header, names), allowed) << header;
}

TEST(DataDirectoryTest, SourceTreeIsAFallback) {
  auto candidates = data_directory_candidates();
  ASSERT_FALSE(candidates.empty());
  // The source tree comes last, so a data folder found at an earlier place is preferred to it.
  EXPECT_EQ(candidates.back(), DATA_DIR);
  auto found = find_data_directory();
  ASSERT_TRUE(found);
  // The folder found may be any of the candidates, so the test looks for a template in it instead
  // of comparing paths.
  EXPECT_TRUE(std::filesystem::exists(*found / "templates" / "no_input.html"));
}

}  // namespace
}  // namespace zelnor
