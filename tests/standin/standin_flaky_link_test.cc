// The flaky link: chance faults on downloads drawn from a seed, named files
// that always break, refusals, and the request counts.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <map>
#include <string>
#include <vector>

#include "standin/test_client.h"
#include "support/standin.h"

namespace zelnor::testing {
namespace {

using namespace standin_client;
using nlohmann::json;

constexpr std::size_t FILES = 40;

json library_of(std::size_t files) {
  json scenario = StandinProcess::basic_scenario();
  json assets = json::array();
  for (std::size_t i = 0; i < files; ++i) {
    assets.push_back({{"id", "M" + std::to_string(i)},
                      {"filename", "F" + std::to_string(i) + ".JPG"},
                      {"date", 1714557600000 - static_cast<std::int64_t>(i) * 60000},
                      {"versions", {{"original", 3000 + i * 100}}}});
  }
  scenario["accounts"][0]["libraries"][0]["assets"] = assets;
  return scenario;
}

// Assets are served newest first, so the scenario's order is the index order.
std::string target(std::size_t index) { return "/content/0/" + std::to_string(index) + "/resOriginal"; }

// What one download gave: the status, and the body when it was 200.
std::string outcome(const HttpReply& reply) {
  return std::to_string(reply.status) + ":" + std::to_string(reply.body.size());
}

TEST(StandinFlakyLink, ReplaysTheSameFaultsForTheSameSeedInAnyOrder) {
  auto standin = StandinProcess::with_scenario(library_of(FILES));
  std::vector<std::string> whole;
  for (std::size_t i = 0; i < FILES; ++i) whole.push_back(standin.request("GET", target(i)).body);

  standin.request("DELETE", "/__control/counts");
  const json settings = {{"seed", 7}, {"cut", 0.3}, {"refuse", 0.2}, {"retry_after", 1}};
  standin.set_flaky_link(settings);
  std::map<std::size_t, std::string> first;
  std::size_t cut = 0;
  std::size_t refused = 0;
  for (std::size_t i = 0; i < FILES; ++i) {
    HttpReply reply = standin.request("GET", target(i));
    first[i] = outcome(reply);
    if (reply.status == 503) {
      ++refused;
      EXPECT_EQ(reply.header("Retry-After"), "1");
    } else {
      ASSERT_EQ(reply.status, 200);
      EXPECT_EQ(reply.header("Content-Length"), std::to_string(whole[i].size()));
      // A cut body is a true beginning of the file, never empty, never whole.
      EXPECT_EQ(reply.body, whole[i].substr(0, reply.body.size()));
      if (reply.body.size() < whole[i].size()) {
        ++cut;
        EXPECT_GT(reply.body.size(), 0u);
      }
    }
  }
  EXPECT_GT(cut, 0u);
  EXPECT_GT(refused, 0u);
  EXPECT_LT(cut + refused, FILES);
  json counts = standin.counts();
  EXPECT_EQ(counts["kinds"]["download"], FILES);
  EXPECT_EQ(counts["flaky"]["cut"], cut);
  EXPECT_EQ(counts["flaky"]["refused"], refused);

  // Arming the same settings again replays them, request for request, even
  // when the files are asked for in another order; another seed does not.
  standin.set_flaky_link(settings);
  for (std::size_t i = FILES; i-- > 0;) EXPECT_EQ(outcome(standin.request("GET", target(i))), first[i]) << i;
  standin.set_flaky_link({{"seed", 8}, {"cut", 0.3}, {"refuse", 0.2}});
  std::size_t same = 0;
  for (std::size_t i = 0; i < FILES; ++i) same += outcome(standin.request("GET", target(i))) == first[i];
  EXPECT_LT(same, FILES);

  // The second try of a file draws anew: a flaky link is not a broken one.
  standin.set_flaky_link(settings);
  std::size_t whole_on_some_try = 0;
  for (std::size_t i = 0; i < FILES; ++i) {
    for (int attempt = 0; attempt < 10; ++attempt) {
      if (standin.request("GET", target(i)).body == whole[i]) {
        ++whole_on_some_try;
        break;
      }
    }
  }
  EXPECT_EQ(whole_on_some_try, FILES);
}

TEST(StandinFlakyLink, BreaksNamedFilesRefusesAllAndLeavesListingsAloneUnlessAsked) {
  json scenario = library_of(3);
  // Armed from the start, as the scenario says.
  scenario["flaky_link"] = {{"break_files", {"F1.JPG"}}};
  auto standin = StandinProcess::with_scenario(scenario);
  SignedIn who = sign_in(standin, "user@example.com", "password");
  const std::string whole = standin.request("GET", target(0)).body;
  EXPECT_EQ(whole.size(), 3000u);
  const std::size_t size = 3100;

  // Every try of the named file breaks, resumed ones too, and each resume
  // answers 206 with the true tail of the file.
  std::string got;
  for (int attempt = 0; attempt < 5; ++attempt) {
    std::vector<std::pair<std::string, std::string>> headers;
    if (!got.empty()) headers.emplace_back("Range", "bytes=" + std::to_string(got.size()) + "-");
    HttpReply reply = standin.request("GET", target(1), "", headers);
    ASSERT_EQ(reply.status, got.empty() ? 200 : 206);
    if (!got.empty()) {
      EXPECT_EQ(reply.header("Content-Range"),
                "bytes " + std::to_string(got.size()) + "-" + std::to_string(size - 1) + "/" + std::to_string(size));
    }
    ASSERT_LT(reply.body.size(), size - got.size());
    got += reply.body;
  }
  standin.set_flaky_link(json::object());
  HttpReply rest = standin.request("GET", target(1), "", {{"Range", "bytes=" + std::to_string(got.size()) + "-"}});
  EXPECT_EQ(rest.status, 206);
  EXPECT_EQ(got + rest.body, standin.request("GET", target(1)).body);
  EXPECT_EQ(standin.request("GET", target(1), "", {{"Range", "bytes=0-"}}).status, 206);
  EXPECT_EQ(standin.counts()["resumed_downloads"], 5) << "four resumes while broken, one after";

  json indexing = {{"query", {{"recordType", "CheckIndexingState"}}}, {"zoneID", primary_zone()}};
  struct Case {
    const char* name;
    json settings;
    int download_status;
    std::string retry_after;  // "date": an HTTP date
    int listing_status;
  };
  const std::vector<Case> cases = {
      {"refuse all", {{"refuse_all", true}}, 503, "1", 200},
      {"429 with a date", {{"refuse_all", true}, {"refuse_status", 429}, {"retry_after", 5}, {"retry_after_date", true}},
       429, "date", 200},
      {"no Retry-After", {{"refuse", 1.0}, {"retry_after", nullptr}}, 503, "", 200},
      {"listings asked for", {{"listing_refuse", 1.0}}, 200, "", 503},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    standin.set_flaky_link(c.settings);
    for (std::size_t i = 0; i < 3; ++i) {
      HttpReply reply = standin.request("GET", target(i));
      EXPECT_EQ(reply.status, c.download_status);
      if (c.retry_after == "date") {
        EXPECT_EQ(reply.header("Retry-After").size(), 29u) << reply.header("Retry-After");
        EXPECT_NE(reply.header("Retry-After").find(" GMT"), std::string::npos);
      } else {
        EXPECT_EQ(reply.header("Retry-After"), c.retry_after);
      }
    }
    EXPECT_EQ(photos(standin, who, "/records/query", indexing).status, c.listing_status);
  }
  EXPECT_EQ(standin.request("GET", "/__control/flaky-link").status, 200);
  EXPECT_EQ(standin.request("POST", "/__control/flaky-link", R"({"cut": 2})").status, 400);
}

// Reads one GET's answer to the end and tells how the connection ended.
struct RawEnd {
  std::size_t bytes = 0;
  int error = 0;  // errno of the last read, 0 for an orderly close
};

RawEnd raw_get(int port, const std::string& path) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  RawEnd end;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    end.error = -1;
    return end;
  }
  std::string head = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  (void)::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
  char buffer[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n > 0) {
      end.bytes += static_cast<std::size_t>(n);
    } else {
      end.error = n < 0 ? errno : 0;
      break;
    }
  }
  ::close(fd);
  return end;
}

TEST(StandinFlakyLink, EndsCutBodiesWithACloseOrAReset) {
  auto standin = StandinProcess::with_scenario(library_of(1));
  standin.set_flaky_link({{"cut", 1.0}});
  // Keep-alive is left to the server: a cut must end the connection itself.
  RawEnd closed = raw_get(standin.port(), target(0));
  EXPECT_EQ(closed.error, 0);
  EXPECT_GT(closed.bytes, 0u);
  standin.set_flaky_link({{"cut", 1.0}, {"reset", 1.0}});
  EXPECT_EQ(raw_get(standin.port(), target(0)).error, ECONNRESET);
  EXPECT_EQ(standin.counts()["flaky"]["reset"], 1);
  // The server goes on serving after a reset.
  standin.set_flaky_link(json::object());
  EXPECT_EQ(standin.request("GET", target(0)).body.size(), 3000u);
}

}  // namespace
}  // namespace zelnor::testing
