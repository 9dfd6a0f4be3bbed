/*
 * Pins the rules for which URLs may be fetched: a well-formed https URL passes, plain http passes
 * when the caller's predicate accepts it, and other schemes are refused with a reason. Two tables
 * drive the plain-http and loopback checks case by case. The later tests fix how a scheme and an
 * origin are read from text and the exact wording of refusals. The tests share no state, so their
 * order does not matter.
 */
#include "client/url_policy.h"

#include <gtest/gtest.h>

namespace zelnor {
namespace {

TEST(UrlPolicy, PlainHttpOnlyToTheLoopbackServiceOrigin) {
  const struct {
    std::string origin;
    std::optional<std::string> service_origin;
    bool allowed;
  } cases[] = {
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080", true},
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080/", true},
      {"http://localhost:8080", "http://LOCALHOST:8080", true},
      {"http://[::1]:8080", "http://[::1]:8080", true},
      {"http://127.0.0.1:80", "http://127.0.0.1", true},
      {"http://127.0.0.1:8081", "http://127.0.0.1:8080", false},  // another port
      {"http://localhost:8080", "http://127.0.0.1:8080", false},  // another host name
      {"http://10.0.0.5:8080", "http://10.0.0.5:8080", false},    // not loopback
      {"http://127.0.0.1.example.com:80", "http://127.0.0.1.example.com", false},
      {"http://127.0.0.1:8080", "https://127.0.0.1:8080", false},  // leave for https only
      {"http://127.0.0.1:8080", "127.0.0.1:8080", false},
      {"http://127.0.0.1:8080", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.origin + " / " + c.service_origin.value_or("(none)"));
    EXPECT_EQ(plain_http_allowed(c.origin, c.service_origin), c.allowed);
  }
}

// One rule for a listening address, a Host header and a URL's host.
TEST(UrlPolicy, LoopbackHosts) {
  static const struct {
    std::string_view host;
    bool loopback;
  } cases[] = {
      {"localhost", true},          {"LOCALHOST", true},       {"LocalHost:8080", true},
      {"127.0.0.1", true},          {"127.1.2.3", true},       {"127.255.255.255", true},
      {"127.0.0.1:8080", true},     {"::1", true},             {"[::1]", true},
      {"[::1]:8080", true},         {"0:0:0:0:0:0:0:1", true}, {"[0:0::1]", true},
      {"0.0.0.0", false},           {"::", false},             {"[::]:8080", false},
      {"192.168.1.5", false},       {"nas.local", false},      {"128.0.0.1", false},
      {"126.0.0.1", false},         {"localhost.example", false},
      {"127.example.com", false},   {"127.0.0.1.example.com", false},
      {"127.999.0.1", false},       {"127.", false},           {"127.0.0.1:", false},
      {"127.0.0.1:http", false},    {"[::1", false},           {"[::1]8080", false},
      {"::ffff:127.0.0.1", false},  {"", false},
  };
  for (const auto& [host, loopback] : cases) EXPECT_EQ(is_loopback_host(host), loopback) << host;
}

TEST(UrlPolicy, SchemesAndOrigins) {
  EXPECT_EQ(url_scheme("file:///etc/hostname"), "file");
  EXPECT_EQ(url_scheme("HTTPS://x"), "https");
  EXPECT_EQ(url_scheme("svn+ssh://x"), "svn+ssh");
  EXPECT_EQ(url_scheme("/relative/path"), std::nullopt);
  EXPECT_EQ(url_scheme("://x"), std::nullopt);
  // A scheme has to begin with a letter, so a leading digit gives no scheme at all.
  EXPECT_EQ(url_scheme("1http://x"), std::nullopt);
  // The host is lowercased, the default port written out and the path and query dropped, so equal
  // origins are equal strings.
  EXPECT_EQ(http_origin("https://Example.com/a?b"), "https://example.com:443");
  EXPECT_EQ(http_origin("http://user@127.0.0.1:81/"), "http://127.0.0.1:81");
  EXPECT_EQ(http_origin("ftp://example.com/"), std::nullopt);
}

TEST(UrlPolicy, RefusalsNameTheScheme) {
  // Refuses any origin it is asked about, yet the https URL below still passes: https does not
  // depend on the predicate.
  const auto never = [](std::string_view) { return false; };
  EXPECT_EQ(refused_url_reason("https://p01.example.com/x", never), std::nullopt);
  EXPECT_EQ(refused_url_reason("http://127.0.0.1:1/x", [](std::string_view) { return true; }), std::nullopt);
  EXPECT_EQ(refused_url_reason("gopher://x/", never),
            R"(Refusing to fetch a URL with the scheme "gopher": only https is allowed)");
  // The message shows the origin with port 80 filled in and leaves the path out.
  EXPECT_EQ(refused_url_reason("http://example.com/x", never),
            "Refusing to fetch a plain http URL from http://example.com:80: only https is allowed");
  EXPECT_EQ(refused_url_reason("https://", never), "Refusing to fetch a malformed https URL");
}

}  // namespace
}  // namespace zelnor
