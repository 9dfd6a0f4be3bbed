// The listing pool against a scripted server that counts the queries in
// flight: one budget for every walk, halved by refusals; the account
// session's headers and cookies on every query, and what the replies tell
// the session handed back to it.

#include "client/listing_pool.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "client/album.h"
#include "client/backoff.h"
#include "client/http_test_support.h"
#include "client/listing_walk.h"
#include "client/session.h"

namespace zelnor {
namespace {

using nlohmann::ordered_json;
using std::chrono::milliseconds;
using testing::FakeOwner;
using testing::TestServer;

const PhotoParams PARAMS = {{"clientBuildNumber", "1"}, {"clientMasteringNumber", "1"}, {"clientId", "c"},
                            {"dsid", "1"}, {"remapEnums", "True"}, {"getCurrentSyncToken", "True"}};

// A listing of `total` assets "M0".."M<total-1>", served page by page after
// `delay`; the first `refusals` queries are refused with 429.
class ScriptedListing {
 public:
  // Each query leaves one Seen, refused ones included, in the order in which the handlers took the
  // lock. The tests index this list, so its order matters as much as its contents.
  struct Seen {
    Headers headers;
    std::int64_t rank = -1;  // -1: a count query
  };

  // The handler captures this, so the object has to stay where it was built; the mutex and the
  // atomic member rule out copies and moves. The handler is registered before the server starts,
  // so no query can arrive unanswered.
  ScriptedListing(int total, milliseconds delay, int refusals = 0, std::string retry_after = "0")
      : total_(total), delay_(delay), refusals_(refusals), retry_after_(std::move(retry_after)) {
    server_.server().Post(".*", [this](const httplib::Request& req, httplib::Response& res) { answer(req, res); });
    server_.start();
  }

  [[nodiscard]] std::string endpoint() const { return server_.url("/db"); }
  [[nodiscard]] int most_in_flight() const {
    std::lock_guard lock(mutex_);
    return most_;
  }
  // Stays 0 unless a query was accepted after at least one refusal and before the first accepted
  // query had finished.
  [[nodiscard]] int most_in_flight_before_a_success() const {
    std::lock_guard lock(mutex_);
    return most_before_success_;
  }
  // Returns a copy made under the lock, so a test can go through it while handler threads are
  // still adding entries.
  [[nodiscard]] std::vector<Seen> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  [[nodiscard]] std::vector<std::chrono::steady_clock::time_point> arrivals() const {
    std::lock_guard lock(mutex_);
    return arrivals_;
  }
  /// Answers with this cookie and session header from the next page on.
  void tell(std::string set_cookie, std::string scnt) {
    std::lock_guard lock(mutex_);
    set_cookie_ = std::move(set_cookie);
    scnt_ = std::move(scnt);
  }

 private:
  void answer(const httplib::Request& req, httplib::Response& res) {
    // Counted before the lock is taken and held through the sleep, so refused queries weigh on the
    // count as much as accepted ones.
    const int now = ++in_flight_;
    const auto body = ordered_json::parse(req.body);
    Seen seen;
    for (const auto& [name, value] : req.headers) {
      // httplib adds these four entries on the server side; they describe the connection and were
      // not sent by the client. The remote port differs between connections and would spoil a
      // comparison of two queries' headers.
      if (name != "REMOTE_ADDR" && name != "REMOTE_PORT" && name != "LOCAL_ADDR" && name != "LOCAL_PORT") {
        seen.headers.emplace_back(name, value);
      }
    }
    // Sorting makes two header lists comparable with ==, whatever order the headers came in.
    std::sort(seen.headers.begin(), seen.headers.end());
    // A body without a top-level "query" keeps rank -1 and is answered as a count query further
    // down.
    if (body.contains("query")) seen.rank = body["query"]["filterBy"][0]["fieldValue"]["value"];
    bool refuse = false;
    std::string set_cookie;
    std::string scnt;
    {
      std::lock_guard lock(mutex_);
      seen_.push_back(seen);
      arrivals_.push_back(std::chrono::steady_clock::now());
      // Refusals are dealt out by arrival, whatever the query asks for. With refusals_ = 8 the
      // first eight are refused and the ninth is the first to be accepted.
      refuse = refused_ < refusals_;
      if (refuse) ++refused_;
      most_ = std::max(most_, now);
      // Looks only at accepted queries between the last refusal and the first finished success.
      // successes_ rises after the sleep, so the whole first wave let through is measured: if four
      // arrive within one delay, this becomes 4.
      if (!refuse && successes_ == 0 && refused_ > 0) most_before_success_ = std::max(most_before_success_, now);
      // Copied on arrival, so a tell() made while this query sleeps shows only in later replies.
      set_cookie = set_cookie_;
      scnt = scnt_;
    }
    // The delay holds queries open long enough to overlap. It runs outside the lock, so other
    // handlers can record their arrival meanwhile.
    std::this_thread::sleep_for(delay_);
    if (refuse) {
      res.status = 429;
      res.set_header("Retry-After", retry_after_);
      // The count drops before the handler returns, and so before the reply goes out. A client
      // that waits for a reply before asking again is therefore not counted as one query too many.
      --in_flight_;
      return;
    }
    if (!set_cookie.empty()) res.set_header("Set-Cookie", set_cookie);
    if (!scnt.empty()) res.set_header("scnt", scnt);
    if (seen.rank < 0) {
      res.set_content(ordered_json({{"batch", {{{"records", {{{"fields", {{"itemCount", {{"value", total_}}}}}}}}}}}})
                          .dump(),
                      "application/json");
    } else {
      // A page is ten assets from the asked rank, each an asset record followed by the master
      // record its masterRef names. With 95 assets, rank 90 gives M90 to M94, and rank 95 or more
      // gives an empty list.
      ordered_json records = ordered_json::array();
      for (std::int64_t i = seen.rank; i < std::min<std::int64_t>(total_, seen.rank + 10); ++i) {
        const std::string id = "M" + std::to_string(i);
        records.push_back({{"recordName", "A" + std::to_string(i)},
                           {"recordType", "CPLAsset"},
                           {"fields", {{"masterRef", {{"value", {{"recordName", id}}}}}}}});
        records.push_back({{"recordName", id}, {"recordType", "CPLMaster"}, {"fields", ordered_json::object()}});
      }
      res.set_content(ordered_json({{"records", records}, {"syncToken", "T1"}}).dump(), "application/json");
    }
    {
      std::lock_guard lock(mutex_);
      ++successes_;
    }
    --in_flight_;
  }

  int total_;
  milliseconds delay_;
  int refusals_;
  std::string retry_after_;
  std::atomic<int> in_flight_{0};
  mutable std::mutex mutex_;
  std::vector<Seen> seen_;
  std::vector<std::chrono::steady_clock::time_point> arrivals_;
  int most_ = 0;
  int most_before_success_ = 0;
  int refused_ = 0;
  int successes_ = 0;
  std::string set_cookie_;
  std::string scnt_;
  // Declared last and so destroyed first, while the mutex, counters and lists that its handler
  // uses still exist.
  TestServer server_;
};

// Albums of ten assets a page on the scripted listing.
PhotoAlbum album_on(const ScriptedListing& listing, TrelvaneSession& session) {
  // The closing 10 has to match the ten assets that answer() puts on a page.
  return PhotoAlbum(std::make_shared<const PhotoParams>(PARAMS), session, listing.endpoint(), "Album",
                    "CPLAssetAndMasterByAssetDateWithoutHiddenOrDeleted", "CPLAssetByAssetDateWithoutHiddenOrDeleted",
                    nullptr, 10);
}

std::vector<std::string> expected_ids(int total) {
  std::vector<std::string> ids;
  for (int i = 0; i < total; ++i) ids.push_back("M" + std::to_string(i));
  return ids;
}

TEST(ListingPoolTest, WalksThatShareAPoolKeepWithinItsQueriesInFlight) {
  ScriptedListing listing(95, milliseconds(30));
  FakeOwner owner;
  TrelvaneSession session(owner, nullptr);
  std::vector<PhotoAlbum> albums(3, album_on(listing, session));
  ListingPool pool(session, 3);
  std::vector<std::unique_ptr<ListingWalk>> walks;
  for (PhotoAlbum& album : albums) walks.push_back(std::make_unique<ListingWalk>(album, pool));
  std::vector<std::vector<std::string>> walked(walks.size());
  // Takes one asset from each walk in turn, so all three compete for the pool throughout. The loop
  // stops only after a round in which no walk gave anything, so a finished walk may be asked
  // again.
  for (bool more = true; more;) {
    more = false;
    for (std::size_t i = 0; i < walks.size(); ++i) {
      if (auto asset = walks[i]->next()) {
        walked[i].push_back(asset->id());
        more = true;
      }
    }
  }
  for (std::size_t i = 0; i < walks.size(); ++i) {
    EXPECT_EQ(walked[i], expected_ids(95)) << i;
    EXPECT_EQ(walks[i]->check().verdict, ListingVerdict::COMPLETE) << i;
    EXPECT_EQ(walks[i]->sync_token(), "T1") << i;
  }
  // The upper bound holds for the three walks together, not for each. The lower bound is needed as
  // well: a pool that sent one query at a time would satisfy the first check.
  EXPECT_LE(listing.most_in_flight(), 3);
  EXPECT_GE(listing.most_in_flight(), 2);
}

TEST(ListingPoolTest, RefusalsHalveTheQueriesInFlightAndRetryAfterIsWaited) {
  ::setenv(BACKOFF_UNIT_VARIABLE, "1", 1);
  // Retry-After counts whole seconds. The second case expects 900 ms instead of 1000, which leaves
  // some room in the timing.
  static const struct {
    std::string retry_after;
    milliseconds least_wait;
  } cases[] = {{"0", milliseconds(0)}, {"1", milliseconds(900)}};
  for (const auto& [retry_after, least_wait] : cases) {
    // Eight queries go out together and are all refused.
    ScriptedListing listing(300, milliseconds(40), 8, retry_after);
    FakeOwner owner;
    TrelvaneSession session(owner, nullptr);
    PhotoAlbum album = album_on(listing, session);
    ListingPool pool(session, 8);
    ListingWalk walk(album, pool, {.count = 300});
    std::vector<std::string> ids;
    while (auto asset = walk.next()) ids.push_back(asset->id());
    EXPECT_EQ(ids, expected_ids(300)) << retry_after;
    // Eight in flight, halved once, leaves four for the first wave that gets through.
    EXPECT_LE(listing.most_in_flight_before_a_success(), 4) << retry_after;
    const auto arrivals = listing.arrivals();
    // Guards the index below: arrivals[8] is the ninth query, the first one after the eight
    // refusals.
    ASSERT_GT(arrivals.size(), 8u);
    EXPECT_GE(arrivals[8] - arrivals[0], least_wait) << retry_after;
  }
  ::unsetenv(BACKOFF_UNIT_VARIABLE);
}

TEST(ListingPoolTest, QueriesCarryTheSessionsHeadersAndCookiesAndRepliesTellTheSession) {
  ScriptedListing listing(60, milliseconds(5));
  FakeOwner owner;
  TrelvaneSession session(owner, nullptr);
  session.headers().emplace_back("X-Test", "kept");
  (void)session.cookies().extract({"X-APPLE-WEBAUTH-TOKEN=abc; Path=/"}, listing.endpoint(), 0);
  PhotoAlbum album = album_on(listing, session);
  // What one query through the account's own session sends.
  (void)album.photos_request();
  // Taken before tell(), so this reference query carries neither the page cookie nor the new scnt.
  const ScriptedListing::Seen sequential = listing.seen().back();

  listing.tell("page=1; Path=/", "scnt-from-a-page");
  ListingPool pool(session, 4);
  ListingWalk walk(album, pool, {.count = 60});
  int taken = 0;
  while (walk.next()) ++taken;
  EXPECT_EQ(taken, 60);

  // Content-Length changes with the number of digits in the rank, and Cookie changes once a reply
  // has set page=1, so both are left out of the comparison. The headers come in by value, which
  // leaves the recorded lists untouched.
  const auto without = [](Headers headers, std::initializer_list<std::string_view> names) {
    std::erase_if(headers, [&](const auto& header) {
      return std::any_of(names.begin(), names.end(), [&](std::string_view name) { return header.first == name; });
    });
    return headers;
  };
  const auto pages = listing.seen();
  // Starts at 1 because entry 0 was sent by photos_request(), not by the pool.
  for (std::size_t i = 1; i < pages.size(); ++i) {
    // Bodies differ in their rank; everything else is the session's.
    EXPECT_EQ(without(pages[i].headers, {"Content-Length", "Cookie"}),
              without(sequential.headers, {"Content-Length", "Cookie"}))
        << i;
    const std::string cookie = find_header(pages[i].headers, "Cookie").value_or("");
    EXPECT_NE(cookie.find("X-APPLE-WEBAUTH-TOKEN=abc"), std::string::npos) << i;
  }
  // A cookie that a reply set goes out with the queries asked after it.
  EXPECT_NE(find_header(pages.back().headers, "Cookie").value_or("").find("page=1"), std::string::npos);
  EXPECT_EQ(owner.data["scnt"], "scnt-from-a-page");
  // The session is still alive here, so the cookie must have reached the file during the walk and
  // not on destruction.
  std::ifstream cookie_file(owner.cookiejar_path());
  std::stringstream text;
  text << cookie_file.rdbuf();
  EXPECT_NE(text.str().find("page=1"), std::string::npos);
}

TEST(ListingPoolTest, AWalkAsksNothingAheadBeyondItsLimitAndACancelEndsItsWait) {
  ScriptedListing listing(100, milliseconds(300));
  FakeOwner owner;
  TrelvaneSession session(owner, nullptr);
  PhotoAlbum album = album_on(listing, session);
  ListingPool pool(session, 4);
  {
    // The limit of five fits in the first page of ten, so a single query is enough although the
    // pool has room for four. The scope ends this walk before the next one uses the same pool.
    ListingWalk walk(album, pool, {.count = 100, .limit = 5});
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(walk.next());
    // Stopping at the limit is not the end of the listing, so the verdict is UNFINISHED and not
    // COMPLETE.
    EXPECT_EQ(walk.check().verdict, ListingVerdict::UNFINISHED);
  }
  // One query in all: no count query, since the count was given, and no second page.
  EXPECT_EQ(listing.seen().size(), 1u);

  ListingWalk walk(album, pool, {.count = 100});
  walk.set_cancel_check([] { return true; });
  EXPECT_FALSE(walk.next());
  // next() comes back empty both for a cancel and at the end of a listing; ended() is what tells
  // the two apart.
  EXPECT_FALSE(walk.ended());
}

}  // namespace
}  // namespace zelnor
