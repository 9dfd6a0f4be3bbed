/*
 * Shows that a transport used again starts each request from a clean slate. A local server echoes
 * the method, body and three headers of what it received, and each row sends some special request
 * and then a plain GET through the same HttpTransport. If a method, body or header of the first
 * request lingered, the echo of the GET would differ.
 */
#include "client/http_transport.h"

#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "client/http_test_support.h"

namespace zelnor {
namespace {

using testing::TestServer;

// What the server saw of a request, as one line.
std::string echo_of(const httplib::Request& req) {
  // A header that was not sent reads as empty, so "accept= type=" in an expected text also proves
  // that the client adds no defaults of its own.
  return req.method + " body=" + req.body + " x-one=" + req.get_header_value("X-One") +
         " accept=" + req.get_header_value("Accept") + " type=" + req.get_header_value("Content-Type");
}

// A plain request without headers or body; the rows below add to it what they need.
TransferRequest request(std::string method, std::string url) {
  TransferRequest request;
  request.method = std::move(method);
  request.url = std::move(url);
  request.timeout = 10.0;
  return request;
}

// Each request sets every option it needs, on whatever handle it is given:
// a plain GET after any other kind of request goes out as a plain GET.
TEST(HttpTransportTest, NothingOfARequestCarriesOverToTheNext) {
  TestServer server;
  const std::string big(1024 * 1024, 'x');
  const auto echo = [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(echo_of(req), "text/plain");
  };
  // HEAD has no route here: httplib answers it with the Get handler and sends no body, hence the
  // empty text expected in that row.
  server.server().Get("/echo", echo).Post("/echo", echo).Put("/echo", echo).Delete("/echo", echo);
  server.server().Get("/big", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(big, "application/octet-stream");
  });
  server.start();
  const std::string url = server.url("/echo");

  // Each row leaves behind a different thing that could leak: a method, a body, headers, or a
  // stream that was finished or abandoned.
  const struct {
    const char* name;
    TransferRequest first;
    const char* first_echo;  // nullptr: not read to its end
  } cases[] = {
      {"head", request("HEAD", url), ""},
      {"post with a body",
       [&] {
         auto r = request("POST", url);
         r.body = "a=1";
         r.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
         return r;
       }(),
       "POST body=a=1 x-one= accept= type=application/x-www-form-urlencoded"},
      {"put with a body",
       [&] {
         auto r = request("PUT", url);
         r.body = "{}";
         return r;
       }(),
       "PUT body={} x-one= accept= type="},
      {"delete without a body", request("DELETE", url), "DELETE body= x-one= accept= type="},
      {"headers",
       [&] {
         auto r = request("GET", url);
         r.headers = {{"X-One", "1"}, {"Accept", "text/html"}};
         return r;
       }(),
       "GET body= x-one=1 accept=text/html type="},
      {"streamed, read to its end",
       [&] {
         auto r = request("GET", url);
         r.stream = true;
         return r;
       }(),
       "GET body= x-one= accept= type="},
      {"streamed, left after a few bytes",
       [&] {
         // The body is one MiB and just 16 bytes are asked for, so most of it is unread when the
         // response is dropped.
         auto r = request("GET", server.url("/big"));
         r.stream = true;
         return r;
       }(),
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new transport for each row keeps one row's leftovers from showing up in another.
    HttpTransport transport;
    // The second round sends the special request after a plain GET, so carry-over is checked in
    // that direction too.
    for (int round = 0; round < 2; ++round) {
      {
        // The inner block destroys this response before the plain GET starts, so whatever it held
        // is given back by then, even when the body was not read to its end.
        auto first = transport.start(c.first);
        EXPECT_EQ(first->status(), 200);
        if (c.first_echo != nullptr) {
          EXPECT_EQ(first->read_all(), c.first_echo);
        } else {
          char some[16];
          EXPECT_GT(first->read(some, sizeof some), 0U);
        }
      }
      auto plain = transport.start(request("GET", url));
      EXPECT_EQ(plain->status(), 200);
      // The same bare echo is expected after each kind of request, with no trace of the one
      // before.
      EXPECT_EQ(plain->read_all(), "GET body= x-one= accept= type=");
    }
  }
}

}  // namespace
}  // namespace zelnor
