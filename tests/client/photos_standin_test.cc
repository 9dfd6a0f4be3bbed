// The photos service against the stand-in: libraries, albums, counts and walks
// of whole libraries, seen through the stand-in's request log.

#include <cstdlib>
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
using nlohmann::ordered_json;
using testing::StandinProcess;
using testing::TempDir;

// A stand-in with `libraries` for "user@example.com" and a service signed in to it.
class SignedIn {
 public:
  explicit SignedIn(const json& libraries)
      : standin_(StandinProcess::with_scenario(scenario(libraries))) {
    ::setenv("ZELNOR_SERVICE_ORIGIN", standin_.origin().c_str(), 1);
    // The password provider hands over a fixed text, and the empty ResponseObserver means that no
    // records are delivered. The cookie directory is fresh for each fixture, so every test signs
    // in anew.
    service_ = std::make_unique<TrelvaneService>(
        "com", "user@example.com", [] { return std::optional<std::string>("password"); },
        TrelvaneService::ResponseObserver{}, cookies_.path().string());
  }
  ~SignedIn() { ::unsetenv("ZELNOR_SERVICE_ORIGIN"); }

  StandinProcess& standin() { return standin_; }
  TrelvaneService& service() { return *service_; }

  // startRank of every page query sent since the log was last cleared.
  [[nodiscard]] std::vector<int64_t> start_ranks() const {
    // The ranks come back in request order, repeats included, so a test can tell a page asked
    // twice from two different pages.
    std::vector<int64_t> ranks;
    for (const auto& request : standin_.requests_to("/records/query")) {
      json body = json::parse(request["body"].get<std::string>());
      // The indexing check goes to the same path but carries no filterBy, so it is passed over
      // here. In a page query startRank is the first filter, hence the index 0.
      if (body["query"].contains("filterBy")) {
        ranks.push_back(body["query"]["filterBy"][0]["fieldValue"]["value"].get<int64_t>());
      }
    }
    return ranks;
  }

 private:
  static json scenario(const json& libraries) {
    json document = StandinProcess::basic_scenario();
    document["accounts"][0]["libraries"] = libraries;
    return document;
  }

  TempDir cookies_;
  StandinProcess standin_;
  std::unique_ptr<TrelvaneService> service_;
};

// Keeps the order in which the map iterates, because the tests check the position of the albums as
// well as their names.
std::vector<std::string> names_of(const AlbumMap& albums) {
  std::vector<std::string> names;
  for (const auto& [name, album] : albums) names.push_back(name);
  return names;
}

// The expected counts follow from the assets built here: M0 and M1 belong to album F1, and only M4
// is a favourite. That gives 5 in all, 2 in "Trip" and 1 in "Favorites".
TEST(PhotosStandinTest, ListsLibrariesAlbumsAndCounts) {
  json assets = json::array();
  for (int i = 0; i < 5; ++i) {
    assets.push_back({{"id", "M" + std::to_string(i)},
                      {"albums", i < 2 ? json{"F1"} : json::array()},
                      {"favorite", i == 4}});
  }
  SignedIn signed_in(json::array({
      {{"zone", "PrimarySync"},
       {"albums", {{{"id", "F1"}, {"name", "Trip"}},
                   {{"id", "F2"}, {"name", "Videos"}},
                   {{"id", "F3"}, {"name", "Old"}, {"deleted", true}}}},
       {"assets", assets}},
      {{"zone", "Gone"}, {"deleted", true}},
      {{"zone", "Other"}},
      {{"zone", "SharedSync-1"}, {"kind", "shared"}},
  }));
  PhotosService& photos = signed_in.service().photos();

  std::vector<std::string> private_names;
  for (const auto& [name, library] : photos.private_libraries()) private_names.push_back(name);
  // The deleted zone "Gone" is left out, and the zone of kind "shared" appears only under
  // shared_libraries(). The others keep the order of the scenario.
  EXPECT_EQ(private_names, (std::vector<std::string>{"PrimarySync", "Other"}));
  const PhotoLibrary* shared = photos.shared_libraries().find("SharedSync-1");
  ASSERT_NE(shared, nullptr);

  AlbumMap albums = photos.albums();
  // The ten smart albums come first, then the user's own. "Old" is deleted and so absent. "Videos"
  // is also the name of a smart album: the user's album takes over that entry but keeps its second
  // place, so the list has 11 names, not 12.
  EXPECT_EQ(names_of(albums),
            (std::vector<std::string>{"Time-lapse", "Videos", "Slo-mo", "Bursts", "Favorites",
                                      "Panoramas", "Screenshots", "Live", "Recently Deleted",
                                      "Hidden", "Trip"}));
  // The object type ends in F2, which proves that the entry now stands for the user's album and
  // not for the smart one.
  EXPECT_EQ(albums.find("Videos")->obj_type(), "CPLContainerRelationNotDeletedByAssetDate:F2");

  // Clearing the log here lets the check below show that listing the albums of a shared library
  // sends nothing: it offers just the ten smart albums and asks for no folders.
  signed_in.standin().clear_requests();
  PhotoLibrary shared_library = *shared;
  AlbumMap shared_albums = shared_library.albums();
  EXPECT_EQ(shared_albums.size(), 10u);
  EXPECT_EQ(names_of(shared_albums).back(), "Hidden");
  EXPECT_TRUE(signed_in.standin().requests().empty());

  EXPECT_EQ(photos.all().length(), 5);
  EXPECT_EQ(albums.find("Trip")->length(), 2);
  EXPECT_EQ(albums.find("Favorites")->length(), 1);
  // The log still holds the count queries of the three length() calls above. Each must end its
  // query string with the sync token parameter, so the order of parameters matters.
  for (const auto& request : signed_in.standin().requests_to("/internal/records/query/batch")) {
    EXPECT_EQ(request["query"].back(), json({"getCurrentSyncToken", "True"}));
  }

  std::vector<std::string> trip;
  for (const auto& asset : albums.find("Trip")->photos()) trip.push_back(asset.id());
  EXPECT_EQ(trip, (std::vector<std::string>{"M0", "M1"}));
}

TEST(PhotosStandinTest, WalksPageByPage) {
  SignedIn signed_in(json::array({{{"synthetic", 250}}}));
  PhotoAlbum album = signed_in.service().photos().all();
  signed_in.standin().clear_requests();
  std::set<std::string> ids;
  for (const auto& asset : album.photos()) ids.insert(asset.id());
  EXPECT_EQ(ids.size(), 250u);
  // A page holds 100 assets. The third page brings only 50, yet the walk does not take a short
  // page for the end: it asks once more at 250 and stops at the empty reply.
  EXPECT_EQ(signed_in.start_ranks(), (std::vector<int64_t>{0, 100, 200, 250}));
}

TEST(PhotosStandinTest, APageWhoseBodyBreaksOffIsAskedAgainUpToThreeTimes) {
  ::setenv(BACKOFF_UNIT_VARIABLE, "1", 1);
  // A page gets one first request and up to three more. Three breaks are therefore survived by the
  // fourth request, while a fourth break uses up the last one and the transfer error reaches the
  // caller.
  static const struct {
    int breaks;
    bool whole;
  } cases[] = {{3, true}, {4, false}};
  for (const auto& [breaks, whole] : cases) {
    SignedIn signed_in(json::array({{{"synthetic", 150}}}));
    PhotoAlbum album = signed_in.service().photos().all();
    signed_in.standin().clear_requests();
    // The first page comes whole; the second breaks off `breaks` times.
    signed_in.standin().add_fault({{"path", "/records/query"}, {"body_contains", "startRank"}, {"kind", "break"},
                                   {"after_bytes", 20}, {"skip", 1}, {"times", breaks}});
    std::set<std::string> ids;
    bool broke = false;
    try {
      // Assets are handed out as the walk goes, so the 100 of the first page are already in the
      // set when the second page fails for good.
      for (const auto& asset : album.photos()) ids.insert(asset.id());
    } catch (const HttpTransferError&) {
      broke = true;
    }
    EXPECT_EQ(broke, !whole) << breaks;
    EXPECT_EQ(ids.size(), whole ? 150u : 100u) << breaks;
    // Rank 100 appears four times in both cases. Only the walk that recovers goes on to 150, where
    // the empty page ends it.
    const std::vector<int64_t> asked =
        whole ? std::vector<int64_t>{0, 100, 100, 100, 100, 150} : std::vector<int64_t>{0, 100, 100, 100, 100};
    EXPECT_EQ(signed_in.start_ranks(), asked) << breaks;
  }
  ::unsetenv(BACKOFF_UNIT_VARIABLE);
}

TEST(PhotosStandinTest, DeletingEveryAssetKeepsTheWalkAtRankZero) {
  SignedIn signed_in(json::array({{{"synthetic", 25}}}));
  PhotosService& photos = signed_in.service().photos();
  PhotoAlbum all = photos.all();
  // Built by hand to get a page size of 10, with the list and object types of the "all" album. The
  // 25 assets then span several pages.
  PhotoAlbum album(photos.shared_params(), photos.session(), photos.service_endpoint(), "",
                   all.list_type(), all.obj_type(), nullptr, 10, photos.zone_id());
  signed_in.standin().clear_requests();

  std::set<std::string> ids;
  for (const auto& asset : album.photos()) {
    ids.insert(asset.id());
    // The update names the record and repeats the change tag it was read with, and marks it
    // deleted through a field value of 1.
    ordered_json record = {{"recordName", asset.asset_record()["recordName"]},
                           {"recordType", "CPLAsset"},
                           {"recordChangeTag", asset.asset_record()["recordChangeTag"]},
                           {"fields", {{"isDeleted", {{"value", 1}}}}}};
    ordered_json body = {{"operations", {{{"operationType", "update"}, {"record", record}}}},
                         {"zoneID", photos.zone_id()},
                         {"atomic", true}};
    RequestOptions options;
    options.data = json_dumps(body);
    options.headers = {{"Content-type", "text/plain"}};
    (void)photos.session().post(url_with_params(photos.service_endpoint() + "/records/modify",
                                                photos.params()),
                                options);
    // Each deletion moves the remaining assets down by one rank, so the offset has to follow.
    // Without this the next page would start at 10 and pass over ten assets that had moved to the
    // front.
    album.increment_offset(-1);
  }
  EXPECT_EQ(ids.size(), 25u);
  // The pages bring 10, 10, 5 and 0 assets, and the deletions cancel each advance of the offset,
  // so all four queries ask at rank 0.
  EXPECT_EQ(signed_in.start_ranks(), (std::vector<int64_t>{0, 0, 0, 0}));
  EXPECT_EQ(photos.all().length(), 0);
}

// Signing in succeeds in the fixture, so the error belongs to photos() alone, which is the call
// that first looks at the state of the index.
TEST(PhotosStandinTest, UnfinishedIndexingFailsThePhotosAccessor) {
  SignedIn signed_in(json::array({{{"indexing", "RUNNING"}}}));
  try {
    (void)signed_in.service().photos();
    FAIL() << "no error";
  } catch (const TrelvaneServiceNotActivatedException& error) {
    EXPECT_STREQ(error.what(), "Apple iCloud Photo Library has not finished indexing yet");
  }
}

}  // namespace
}  // namespace zelnor
