// Walks with listing pages in flight against the stand-in: the same assets
// in the same order as one page at a time, on a library that grows and
// shrinks during the walk and on a link that refuses and cuts pages.

#include "client/listing_walk.h"

#include <cstdlib>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/backoff.h"
#include "client/exceptions.h"
#include "client/photos.h"
#include "client/service.h"
#include "client/session.h"
#include "support/standin.h"
#include "support/temp_dir.h"

namespace zelnor {
namespace {

using nlohmann::json;
using testing::StandinProcess;
using testing::TempDir;

// A stand-in with `scenario` and a service signed in to its first account.
class SignedIn {
 public:
  explicit SignedIn(const json& scenario) : standin_(StandinProcess::with_scenario(scenario)) {
    ::setenv("ZELNOR_SERVICE_ORIGIN", standin_.origin().c_str(), 1);
    // Built only after the origin variable is set in the line above. The variable belongs to the
    // whole process, so two SignedIn objects must not live at once: the second would redirect the
    // first, and either destructor would unset it for both.
    service_ = std::make_unique<TrelvaneService>(
        "com", scenario["accounts"][0]["apple_id"].get<std::string>(),
        [password = scenario["accounts"][0]["password"].get<std::string>()] {
          // The password is captured by value because the scenario is often a temporary that is
          // gone once the constructor returns, while the service may keep the callback.
          return std::optional<std::string>(password);
        },
        TrelvaneService::ResponseObserver{}, cookies_.path().string());
  }
  ~SignedIn() { ::unsetenv("ZELNOR_SERVICE_ORIGIN"); }

  StandinProcess& standin() { return standin_; }
  PhotosService& photos() { return service_->photos(); }

  // startRank of every page query logged since the log was last cleared.
  [[nodiscard]] std::vector<int64_t> start_ranks() const {
    // Ranks come in log order, which need not be rank order when several pages are in flight.
    // Bodies without a filterBy, or without a query at all, are passed over.
    std::vector<int64_t> ranks;
    for (const auto& request : standin_.requests_to("/records/query")) {
      json body = json::parse(request["body"].get<std::string>());
      if (body["query"].contains("filterBy")) {
        ranks.push_back(body["query"]["filterBy"][0]["fieldValue"]["value"].get<int64_t>());
      }
    }
    return ranks;
  }

 private:
  TempDir cookies_;
  StandinProcess standin_;
  std::unique_ptr<TrelvaneService> service_;
};

// Replaces the library list of the first account, the one SignedIn signs in to, and keeps the rest
// of the basic scenario.
json library_scenario(const json& library) {
  json scenario = StandinProcess::basic_scenario();
  scenario["accounts"][0]["libraries"] = json::array({library});
  return scenario;
}

json synthetic(int count) { return library_scenario({{"zone", "PrimarySync"}, {"synthetic", count}}); }

struct Walked {
  std::vector<std::string> ids;
  ListingCheck check;
  std::optional<std::string> sync_token;
};

// Each call has a pool of its own, so in_flight bounds this walk alone. The walk is declared after
// the pool and is destroyed before it. The check and the token are read only once next() has come
// back empty.
Walked walk_all(PhotoAlbum& album, std::size_t in_flight, WalkOptions options = {}) {
  ListingPool pool(album.session(), in_flight);
  ListingWalk walk(album, pool, options);
  Walked walked;
  while (auto asset = walk.next()) walked.ids.push_back(asset->id());
  walked.check = walk.check();
  walked.sync_token = walk.sync_token();
  return walked;
}

// The offset keeps the names at five digits, so they sort like their indices: 0 gives P10000 and
// 2349 gives P12349.
std::string asset_name(int index) { return "P" + std::to_string(10000 + index); }

// 2,350 photos, newest first, and 3 newer ones that start in Recently Deleted.
json growing_library() {
  // Dates fall by one minute per index, which puts P10000 at the top. The NEW photos are one to
  // three minutes newer than that, so restoring them pushes the rank of every P photo up by three.
  json assets = json::array();
  for (int i = 0; i < 2350; ++i) {
    assets.push_back({{"id", asset_name(i)}, {"date", 1714557600000LL - i * 60000LL}});
  }
  for (int i = 0; i < 3; ++i) {
    assets.push_back({{"id", "NEW" + std::to_string(i)}, {"date", 1714557600000LL + (i + 1) * 60000LL},
                      {"deleted", true}});
  }
  return library_scenario({{"zone", "PrimarySync"}, {"assets", assets}});
}

// Changes the library just before the `skip`-th page query is served.
json change_before_page(int skip, const json& changes) {
  // Matching on startRank keeps other queries to the same path from using up the skip count.
  return {{"kind", "change"}, {"path", "/records/query"}, {"body_contains", "startRank"},
          {"skip", skip}, {"changes", changes}};
}

TEST(ListingWalkStandinTest, OneAndFourPagesInFlightGiveTheSameAssetsInTheSameOrder) {
  SignedIn signed_in(growing_library());
  std::vector<std::string> listed;
  for (int i = 0; i < 2350; ++i) listed.push_back(asset_name(i));

  std::vector<std::vector<std::string>> orders;
  for (std::size_t in_flight : {1, 4}) {
    // Faults left from the first pass have already fired; clearing them gives the second pass a
    // fresh pair whose counts start again.
    signed_in.standin().clear_faults();
    // Three photos arrive at the top, then the two newest leave: the ranks
    // of every later page move under the walk, once up and once down.
    signed_in.standin().add_fault(json::array(
        {change_before_page(10, {{{"op", "restore"}, {"assets", {"NEW0", "NEW1", "NEW2"}}}}),
         change_before_page(20, {{{"op", "delete"}, {"assets", {asset_name(0), asset_name(1)}}}})}));
    PhotoAlbum album = signed_in.photos().all();
    const Walked walked = walk_all(album, in_flight);
    // Without this check the test could pass on a library that never changed. Both changes do fall
    // within the walk: at 99 new assets a page, 2,350 assets take more than twenty pages.
    for (const auto& fault : signed_in.standin().faults()) EXPECT_EQ(fault["fired"], 1) << in_flight;
    // Assets that were there all along come once each, in listing order;
    // those taken before they left still count.
    EXPECT_EQ(walked.ids, listed) << in_flight;
    EXPECT_EQ(walked.check.verdict, ListingVerdict::COMPLETE) << in_flight;
    EXPECT_EQ(walked.check.seen, 2350) << in_flight;
    EXPECT_TRUE(walked.sync_token.has_value()) << in_flight;
    orders.push_back(walked.ids);
    // Undoes both changes, so the walk with four pages in flight starts from the same library as
    // the walk with one.
    signed_in.standin().change_assets(
        {{{"op", "restore"}, {"assets", {asset_name(0), asset_name(1)}}},
         {{"op", "delete"}, {"assets", {"NEW0", "NEW1", "NEW2"}}}});
  }
  EXPECT_EQ(orders[0], orders[1]);
}

TEST(ListingWalkStandinTest, InStepAsksTodaysPagesAndAheadOverlapsEachPageByOneRecord) {
  SignedIn signed_in(synthetic(250));
  PhotoAlbum album = signed_in.photos().all();
  // The baseline comes from the album's own iteration, without a pool or a ListingWalk.
  std::vector<std::string> sequential;
  for (const auto& asset : album.photos()) sequential.push_back(asset.id());

  // With 250 assets and 100 to a page, IN_STEP asks at the number already taken: 0, 100, 200, then
  // 250, which is empty. AHEAD moves on by 99, so rank 99 repeats the last asset of the first
  // page; after 198, which reaches asset 249, it asks at 249 and finds nothing new.
  static const struct {
    PageOrder order;
    std::size_t in_flight;
    std::vector<int64_t> ranks;
  } cases[] = {
      {PageOrder::IN_STEP, 4, {0, 100, 200, 250}},
      {PageOrder::AHEAD, 1, {0, 99, 198, 249}},
      {PageOrder::AHEAD, 4, {0, 99, 198, 249}},
  };
  for (const auto& [order, in_flight, ranks] : cases) {
    PhotoAlbum fresh = signed_in.photos().all();
    // Drops the baseline's queries and any made while fetching the album, so the ranks below
    // belong to this walk alone.
    signed_in.standin().clear_requests();
    const Walked walked = walk_all(fresh, in_flight, {.order = order});
    EXPECT_EQ(walked.ids, sequential) << in_flight;
    std::vector<int64_t> asked = signed_in.start_ranks();
    // Four pages in flight may be logged in any order, so the ranks are compared sorted. The lists
    // still have to match in length, which shows that no page was asked twice or beyond the end.
    std::sort(asked.begin(), asked.end());
    EXPECT_EQ(asked, ranks) << in_flight;
    EXPECT_EQ(walked.check.verdict, ListingVerdict::COMPLETE) << in_flight;
    EXPECT_TRUE(walked.sync_token.has_value()) << in_flight;
  }
}

TEST(ListingWalkStandinTest, PagesRefusedOrCutAtRandomEndCompleteOrFailNeverShort) {
  ::setenv(BACKOFF_UNIT_VARIABLE, "1", 1);
  SignedIn signed_in(synthetic(1000));
  std::set<std::string> library;
  {
    // The reference set is read before the link is made flaky.
    PhotoAlbum album = signed_in.photos().all();
    for (const auto& asset : album.photos()) library.insert(asset.id());
  }
  int completed = 0;
  for (int seed = 1; seed <= 8; ++seed) {
    signed_in.standin().set_flaky_link({{"seed", seed},
                                        {"listing_cut", 0.25},
                                        {"listing_refuse", 0.25},
                                        {"refuse_status", seed % 2 == 0 ? 429 : 503},
                                        {"retry_after", nullptr}});
    PhotoAlbum album = signed_in.photos().all();
    std::vector<std::string> ids;
    // Stays empty when the walk throws, which separates a failed walk from one that ended with a
    // verdict.
    std::optional<ListingCheck> check;
    try {
      ListingPool pool(album.session(), 4);
      ListingWalk walk(album, pool, {.count = 1000});
      while (auto asset = walk.next()) ids.push_back(asset->id());
      signed_in.standin().set_flaky_link(json::object());  // the end's count is asked on a clean link
      check = walk.check();
    } catch (const HttpTransferError&) {
    } catch (const TrelvaneServiceUnavailableException&) {
    }
    // Needed again here because an exception skips the reset inside the try block.
    signed_in.standin().set_flaky_link(json::object());
    const std::set<std::string> distinct(ids.begin(), ids.end());
    // Holds for failed walks too: a page that is asked again must not hand out an asset twice.
    EXPECT_EQ(distinct.size(), ids.size()) << seed;
    // COMPLETE is accepted only with the whole library in hand. A walk that ends short has to say
    // INCOMPLETE; any other verdict fails the test.
    if (check && check->verdict == ListingVerdict::COMPLETE) {
      ++completed;
      EXPECT_EQ(distinct, library) << seed;
    } else if (check) {
      EXPECT_EQ(check->verdict, ListingVerdict::INCOMPLETE) << seed;
    }
  }
  // Three tries per page and five refusals per query carry most walks through.
  EXPECT_GT(completed, 0);
  ::unsetenv(BACKOFF_UNIT_VARIABLE);
}

TEST(ListingWalkStandinTest, AnEmptyAnswerInTheMiddleNeitherEndsTheWalkNorPassesForComplete) {
  // Pages asked ahead start at multiples of 99, so 297 is the fourth page. The closing brace ties
  // the match to the whole number.
  const std::string page_at_297 = R"("type": "INT64", "value": 297})";
  static const struct {
    int times;  // 0: for ever
    ListingVerdict verdict;
    std::size_t seen;
  } cases[] = {{1, ListingVerdict::COMPLETE, 1000}, {0, ListingVerdict::INCOMPLETE, 298}};
  // Answered empty once, the page is asked again and all 1,000 assets arrive. Answered empty for
  // ever, only the pages at 0, 99 and 198 count; they cover ranks 0 to 297, which makes 298
  // assets.
  for (const auto& [times, verdict, seen] : cases) {
    SignedIn signed_in(synthetic(1000));
    signed_in.standin().add_fault({{"path", "/records/query"}, {"body_contains", page_at_297}, {"status", 200},
                                   {"body", {{"records", json::array()}}}, {"times", times}});
    PhotoAlbum album = signed_in.photos().all();
    const Walked walked = walk_all(album, 4);
    EXPECT_EQ(walked.check.verdict, verdict) << times;
    EXPECT_EQ(walked.ids.size(), seen) << times;
    // The count at the start is right in both cases, so it is the 298 assets seen against 1,000
    // that give the gap away.
    EXPECT_EQ(walked.check.count_at_start, 1000) << times;
  }
  EXPECT_EQ(listing_incomplete_message(99812, 100000), "Listing incomplete: 99,812 of 100,000 assets seen");
}

TEST(ListingWalkStandinTest, AlbumListingsShareThePoolWithTheMainWalk) {
  SignedIn signed_in(synthetic(700));
  PhotosService& photos = signed_in.photos();
  AlbumMap albums = photos.albums();
  std::vector<PhotoAlbum> listed = {photos.all(), *albums.find("Every Third"), *albums.find("Favorites"),
                                    *albums.find("Videos")};
  std::vector<std::vector<std::string>> sequential;
  for (PhotoAlbum& album : listed) {
    // Iterates over a copy, so the albums in listed have not been read when the walks below start
    // on them.
    PhotoAlbum copy = album;
    sequential.emplace_back();
    for (const auto& asset : copy.photos()) sequential.back().push_back(asset.id());
  }

  ListingPool pool(photos.session(), 4);
  std::vector<std::unique_ptr<ListingWalk>> walks;
  for (std::size_t i = 0; i < listed.size(); ++i) {
    walks.push_back(std::make_unique<ListingWalk>(
        listed[i], pool, WalkOptions{.priority = i == 0 ? 0 : 1, .pages_ahead = i == 0 ? 0u : 2u}));
  }
  std::vector<std::vector<std::string>> walked(listed.size());
  // The main walk is taken from; the album listings fill up beside it.
  while (auto asset = walks[0]->next()) {
    walked[0].push_back(asset->id());
    // poll() hands out no assets. It is called after each asset of the main walk, so the album
    // walks get their turn while nobody takes from them.
    for (std::size_t i = 1; i < walks.size(); ++i) walks[i]->poll();
  }
  // Drains the album walks only after the main walk has ended. The comparison below then shows
  // that nothing fetched during the polling was lost, repeated or put out of order.
  for (std::size_t i = 1; i < walks.size(); ++i) {
    while (auto asset = walks[i]->next()) walked[i].push_back(asset->id());
  }
  for (std::size_t i = 0; i < walks.size(); ++i) {
    EXPECT_EQ(walked[i], sequential[i]) << listed[i].title();
    EXPECT_EQ(walks[i]->check().verdict, ListingVerdict::COMPLETE) << listed[i].title();
  }
}

}  // namespace
}  // namespace zelnor
