/*
 * Tests the cookie jar from two sides: the rules for accepting, sending and expiring cookies, and
 * the LWP text format in which it is stored. The rule tests feed Set-Cookie values to extract()
 * and compare the header that cookie_header() builds, both at a time the test passes in. The file
 * tests fill a jar through extract() or set_cookie(), then compare its text, reload it, or
 * exchange files with Python's http.cookiejar. That last test needs a python3 command on the path.
 */
#include "client/cookie_jar.h"

#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/temp_dir.h"
#include "support/test_files.h"

namespace zelnor {
namespace {

// Handed to the jar as the current time, so expiry in the rule tests does not depend on the real
// clock.
constexpr std::int64_t NOW = 1700000000;  // 2023-11-14 22:13:20 UTC

// The stream is a temporary that closes at the end of the statement, so the text is on file before
// anything reads it. Binary mode keeps line ends as given.
void write_file(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// The script finds the folder in sys.argv[1], and its standard output is the return value. Error
// output is not captured and goes to the test's own error stream.
std::string run_python(const std::string& script, const std::filesystem::path& folder) {
  const auto script_path = folder / "script.py";
  write_file(script_path, script);
  const std::string command = "python3 '" + script_path.string() + "' '" + folder.string() + "'";
  FILE* pipe = ::popen(command.c_str(), "r");
  std::string out;
  char buf[4096];
  while (const std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
  // pclose() waits for Python and returns its exit status, so an uncaught Python exception fails
  // the test here.
  EXPECT_EQ(::pclose(pipe), 0) << out;
  return out;
}

// An empty expected header means nothing is sent, whether the cookie was refused when set or does
// not match the request. Paths match at slash boundaries: /p covers /p/x but not /px. Without a
// Path the folder of the setting URL applies, so /a/b/c gives /a/b, which covers /a/b/d but not
// /a. Secure cookies go over plain http only to loopback hosts. The Expires date of 2021 lies
// before NOW.
TEST(CookieJarRules, SendsCookiesByDomainPathSecureAndExpiry) {
  static const struct {
    const char* set_url;
    const char* set_cookie;
    const char* request_url;
    const char* expected_header;
  } cases[] = {
      {"http://a.example.com/", "n=1", "http://a.example.com/x", "n=1"},
      {"http://a.example.com/", "n=1", "http://b.a.example.com/", ""},  // host-only
      {"http://a.example.com/", "n=1; Domain=example.com", "http://b.example.com/", "n=1"},
      {"http://a.example.com/", "n=1; Domain=.example.com", "http://example.com/", "n=1"},
      {"http://a.example.com/", "n=1; Domain=example.com", "http://example.org/", ""},
      {"http://a.example.com/", "n=1; Domain=other.com", "http://other.com/", ""},  // refused
      {"http://a.example.com/", "n=1; Domain=com", "http://b.com/", ""},            // refused
      {"http://h.com/", "n=1; Path=/p", "http://h.com/p/x", "n=1"},
      {"http://h.com/", "n=1; Path=/p", "http://h.com/px", ""},
      {"http://h.com/", "n=1; Path=/p/", "http://h.com/p/", "n=1"},
      {"http://h.com/a/b/c", "n=1", "http://h.com/a/b/d", "n=1"},  // default path "/a/b"
      {"http://h.com/a/b/c", "n=1", "http://h.com/a", ""},
      {"https://h.com/", "n=1; Secure", "http://h.com/", ""},
      {"https://h.com/", "n=1; Secure", "https://h.com/", "n=1"},
      {"http://127.0.0.1:8123/", "n=1; Secure", "http://127.0.0.1:8123/", "n=1"},  // loopback
      {"http://localhost/", "n=1; Secure", "http://localhost/", "n=1"},
      {"http://[::1]/", "n=1; Secure", "http://[::1]/", "n=1"},
      {"https://127.example.com/", "n=1; Secure", "http://127.example.com/", ""},  // a name, not loopback
      {"http://h.com/", "n=1; Max-Age=60", "http://h.com/", "n=1"},
      {"http://h.com/", "n=1; Expires=Wed, 09 Jun 2021 10:18:14 GMT", "http://h.com/", ""},
      {"http://h.com/", "n=\"q v\"; HttpOnly", "http://h.com/", "n=\"q v\""},
      {"http://127.0.0.1:8123/", "n=1", "http://127.0.0.1:9000/", "n=1"},  // ports do not separate
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.set_url) + " " + c.set_cookie + " -> " + c.request_url);
    // A fresh jar for each case keeps cookies of earlier rows, which share hosts and names, out of
    // the header.
    CookieJar jar;
    jar.extract({c.set_cookie}, c.set_url, NOW);
    EXPECT_EQ(jar.cookie_header(c.request_url, NOW), c.expected_header);
  }
}

TEST(CookieJarRules, ExpiryRequestsRemoveAndExpiredCookiesArePurgedAfterUse) {
  CookieJar jar;
  jar.extract({"a=1; Path=/", "b=2; Path=/; Max-Age=10", "c=3; Path=/long"}, "http://h.com/", NOW);
  EXPECT_EQ(jar.cookie_header("http://h.com/long/x", NOW), "c=3; a=1; b=2");  // longest path first
  // Max-Age=0 deletes the stored cookie with the same name, domain and path. The new value is not
  // kept, and the deletion does not show in the returned list.
  const auto removed = jar.extract({"a=gone; Path=/; Max-Age=0"}, "http://h.com/", NOW);
  EXPECT_TRUE(removed.empty());
  EXPECT_EQ(jar.cookie_header("http://h.com/", NOW), "b=2");
  // The jar still holds "b" and "c"; "c" was left out of the header only because its path is
  // /long.
  EXPECT_EQ(jar.cookies().size(), 2U);
  // "b" expires at NOW + 10 exactly, and that moment already counts as expired.
  EXPECT_EQ(jar.cookie_header("http://h.com/", NOW + 10), "");
  EXPECT_EQ(jar.cookies().size(), 1U);  // "b" expired and was purged; "c" stays
}

// One cookie sets nearly every attribute and the other relies on defaults, which pins down the
// order and the quoting. Plain words such as en or 443 stay bare, while other values are quoted
// with a backslash before each quote and backslash. The domain_initial_dot flag appears as
// domain_dot, but domain_specified has no attribute of its own. An extra attribute without a
// value, like HttpOnly, is written as a bare name.
TEST(CookieJarFile, WritesSetCookie3LinesAsSpecified) {
  CookieJar jar;
  Cookie full;
  full.name = "X_APPLE_WEB_KB-abc";
  full.value = "v=\"1\"\\";
  full.domain = ".icloud.com";
  full.domain_specified = true;
  full.domain_initial_dot = true;
  full.path = "/";
  full.path_specified = true;
  full.port = "443";
  full.port_specified = true;
  full.secure = true;
  full.expires = NOW;
  full.comment = "c";
  full.comment_url = "http://c/";
  full.rest = {{"SameSite", "None"}, {"HttpOnly", std::nullopt}};
  jar.set_cookie(full);
  Cookie session;
  session.name = "lang";
  session.value = "en";
  session.domain = "www.icloud.com";
  session.path = "/a";
  session.discard = true;
  jar.set_cookie(session);
  EXPECT_EQ(jar.to_lwp_text(),
            "#LWP-Cookies-2.0\n"
            "Set-Cookie3: X_APPLE_WEB_KB-abc=\"v=\\\"1\\\"\\\\\"; path=\"/\"; domain=\".icloud.com\"; port=443; "
            "path_spec; port_spec; domain_dot; secure; expires=\"2023-11-14 22:13:20Z\"; comment=c; "
            "commenturl=\"http://c/\"; HttpOnly; SameSite=None; version=0\n"
            "Set-Cookie3: lang=en; path=\"/a\"; domain=\"www.icloud.com\"; discard; version=0\n");
}

TEST(CookieJarFile, RoundTripsThroughTheFileWithMode0600) {
  testing::TempDir dir;
  CookieJar jar;
  jar.extract({"a=1; Path=/; Max-Age=100", "b=\"x y\"; Domain=h.com; Secure; HttpOnly", "gone=1; Max-Age=1"},
              "https://w.h.com/p", NOW);
  // Set directly, because extract() treats an already expired cookie as a request to delete.
  Cookie expired;
  expired.name = "old";
  expired.value = "1";
  expired.domain = "w.h.com";
  expired.expires = NOW - 100;
  jar.set_cookie(expired);
  const auto path = dir.path() / "jar";
  jar.save(path);
  // Masking with 0777 leaves just the permission bits; 0600 lets the owner alone read and write
  // the file.
  struct stat info {};
  ::stat(path.c_str(), &info);
  EXPECT_EQ(info.st_mode & 0777, 0600U);

  CookieJar loaded;
  loaded.load(path);
  // Comparing the written text covers all attributes the format stores, without listing them here.
  EXPECT_EQ(loaded.to_lwp_text(), jar.to_lwp_text());
  // The four are "a", "b", "gone" and "old". Purging happens when a header is built, not on save
  // or load, so "old" survives although it expired before NOW.
  EXPECT_EQ(loaded.cookies().size(), 4U);  // discarded and expired ones included
}

TEST(CookieJarFile, RejectsFilesNotInTheFormat) {
  // The first line must be the LWP header with a version number after it; a cookie line alone is
  // not enough.
  static const char* bad[] = {"", "# Netscape HTTP Cookie File\n", "#LWP-Cookies-\n", "Set-Cookie3: a=1\n"};
  for (const char* text : bad) {
    CookieJar jar;
    EXPECT_THROW(jar.load_lwp_text(text), std::runtime_error) << text;
  }
  CookieJar jar;
  // Version 1.0 is accepted although the jar itself writes 2.0, and a line that is not a cookie is
  // skipped.
  EXPECT_NO_THROW(jar.load_lwp_text("#LWP-Cookies-1.0\nother line\n"));
  EXPECT_TRUE(jar.empty());
}

// Our files load in Python's LWPCookieJar with every attribute intact, and
// the files Python writes load here and are written back byte for byte.
TEST(CookieJarFile, InteroperatesWithPythonLwpCookieJar) {
  testing::TempDir dir;
  CookieJar jar;
  jar.extract({"sess=\"a b\"; Path=/; HttpOnly", "tok=v1; Domain=example.com; Path=/x; Secure; Max-Age=3600",
               "plain=\xc3\xa9t\xc3\xa9"},
              "https://www.example.com/a/b", NOW);
  Cookie expired;
  expired.name = "old";
  // The quote and the backslash in this value, and the comma in the port list, test whether Python
  // undoes the escaping and quoting as written.
  expired.value = "q\"uote\\";
  expired.domain = "www.example.com";
  expired.expires = NOW - 100;
  expired.port = "80,443";
  expired.port_specified = true;
  jar.set_cookie(expired);
  jar.save(dir.path() / "ours");

  // Does both directions in one run: it reads "ours", writes "theirs", then prints what it read as
  // JSON. The two ignore flags are needed because Python otherwise leaves out session cookies and
  // expired ones, both when loading and when saving.
  const std::string script = R"PY(
import http.cookiejar, json, sys, os
folder = sys.argv[1]
jar = http.cookiejar.LWPCookieJar()
jar.load(os.path.join(folder, "ours"), ignore_discard=True, ignore_expires=True)
out = []
for c in jar:
    out.append({"name": c.name, "value": c.value, "domain": c.domain, "path": c.path,
                "secure": c.secure, "expires": c.expires, "discard": c.discard,
                "domain_specified": c.domain_specified, "port": c.port,
                "rest": sorted(c._rest.keys())})
mine = http.cookiejar.LWPCookieJar()
for name, value, domain, expires, rest in [("A", "x=y", ".example.com", 1800000000, {"HttpOnly": None}),
                                           ("B", "plain", "host.example.com", None, {}),
                                           ("C", "\u00e9", "host.example.com", 1000, {"SameSite": "Lax"})]:
    mine.set_cookie(http.cookiejar.Cookie(0, name, value, None, False, domain, domain.startswith("."),
                    domain.startswith("."), "/", True, name == "A", expires, expires is None, None, None, rest))
mine.save(os.path.join(folder, "theirs"), ignore_discard=True, ignore_expires=True)
print(json.dumps(out))
)PY";
  const auto seen = nlohmann::json::parse(run_python(script, dir.path()));
  // The entries are ordered by domain, path and name, not as they were set, so "tok" under
  // .example.com comes first. Its expiry is NOW + 3600 = 1700003600, and that of "old" is NOW -
  // 100. The quotes around "a b" belong to the value, and "plain" got the path /a from the URL
  // /a/b.
  const auto expected = nlohmann::json::parse(R"([
    {"name": "tok", "value": "v1", "domain": ".example.com", "path": "/x", "secure": true,
     "expires": 1700003600, "discard": false, "domain_specified": true, "port": null, "rest": []},
    {"name": "old", "value": "q\"uote\\", "domain": "www.example.com", "path": "/", "secure": false,
     "expires": 1699999900, "discard": false, "domain_specified": false, "port": "80,443", "rest": []},
    {"name": "sess", "value": "\"a b\"", "domain": "www.example.com", "path": "/", "secure": false,
     "expires": null, "discard": true, "domain_specified": false, "port": null, "rest": ["HttpOnly"]},
    {"name": "plain", "value": "\u00e9t\u00e9", "domain": "www.example.com", "path": "/a", "secure": false,
     "expires": null, "discard": true, "domain_specified": false, "port": null, "rest": []}
  ])");
  EXPECT_EQ(seen, expected);

  CookieJar theirs;
  theirs.load(dir.path() / "theirs");
  // Stops the test if the count is wrong, since the lines below index into the list.
  ASSERT_EQ(theirs.cookies().size(), 3U);
  EXPECT_EQ(theirs.cookies()[0].name, "A");
  EXPECT_EQ(theirs.cookies()[0].value, "x=y");
  EXPECT_TRUE(theirs.cookies()[0].secure);
  EXPECT_EQ(theirs.cookies()[0].expires, 1800000000);
  EXPECT_EQ(theirs.cookies()[2].value, "\xc3\xa9");
  EXPECT_EQ(theirs.cookies()[2].expires, 1000);
  // Python writes a valueless attribute as "None"; apart from that the text is the same.
  std::string python_text = testing::read_all(dir.path() / "theirs");
  // The texts are compared whole, so the header line, the order, the quoting and whatever Python
  // wrote for HttpOnly must all survive loading and writing unchanged.
  EXPECT_EQ(theirs.to_lwp_text(), python_text);
}

}  // namespace
}  // namespace zelnor
