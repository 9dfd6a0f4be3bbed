// Album listings beside the walk, end to end: they share the walk's listing
// queries in flight, and an album whose listing fails or ends short keeps
// its entries as they are.

#include <set>

#include "app/pass/e2e_support.h"

namespace zelnor::testing {
namespace {

json photo(const std::string& id, const std::string& filename, std::int64_t date_ms, std::vector<std::string> albums) {
  json asset = text_asset(id, filename, date_ms, {{"original", text_version("bytes of " + id)}});
  asset["albums"] = albums;
  return asset;
}

json album(const std::string& id, const std::string& name) { return {{"id", id}, {"name", name}}; }

std::set<std::string> names_below(const fs::path& root) {
  std::set<std::string> names;
  if (!fs::exists(root)) return names;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    names.insert(fs::relative(it->path(), root).string() + (it->is_directory() ? "/" : ""));
  }
  return names;
}

class AlbumListingTest : public EndToEndTest {
 protected:
  ZelnorResult run(std::vector<std::string> options = {}) {
    options.insert(options.begin(), "--album-folders");
    return zelnor(options);
  }
  [[nodiscard]] fs::path albums() const { return download_dir() / "Albums"; }

  // Three albums: A holds P1, B holds P1 and P2, C holds P2.
  void start_three_albums() {
    start(json::array({photo("P1", "IMG_0001.JPG", BASE_MS, {"ALBUM-A", "ALBUM-B"}),
                       photo("P2", "IMG_0002.JPG", BASE_MS - DAY_MS, {"ALBUM-B", "ALBUM-C"})}),
          {{"albums", json::array({album("ALBUM-A", "A"), album("ALBUM-B", "B"), album("ALBUM-C", "C")})}});
  }
  const std::set<std::string> all_three = {"A/", "A/IMG_0001.JPG", "B/", "B/IMG_0001.JPG", "B/IMG_0002.JPG",
                                           "C/", "C/IMG_0002.JPG"};
};

// Several pages of library, two queries in flight: album pages are asked
// for while the walk still has pages to come, and the folders are those of
// listings one after another.
TEST_F(AlbumListingTest, AlbumPagesGoOutWhileTheWalkIsStillListing) {
  json assets = json::array();
  std::set<std::string> expected;
  for (int i = 0; i < 450; ++i) {
    const std::string name = "IMG_" + std::to_string(1000 + i) + ".JPG";
    const std::string album_id = i % 3 == 0 ? "ALBUM-A" : "ALBUM-B";
    assets.push_back(photo("P" + std::to_string(i), name, BASE_MS - i * 3'600'000LL, {album_id}));
    expected.insert((i % 3 == 0 ? "A/" : "B/") + name);
  }
  expected.insert({"A/", "B/"});
  start(assets, {{"albums", json::array({album("ALBUM-A", "A"), album("ALBUM-B", "B")})}});

  const ZelnorResult result = run({"--parallel-listing", "2"});
  ASSERT_EQ(result.status, 0) << result.out;
  EXPECT_EQ(names_below(albums()), expected);

  std::int64_t last_walk_page = -1;
  std::int64_t first_album_page = -1;
  for (const json& request : standin_->requests_to("/records/query")) {
    const std::string body = request["body"].get<std::string>();
    if (request["path"].get<std::string>().find("/batch") != std::string::npos) continue;  // counts
    if (body.find("ALBUM-") != std::string::npos) {
      if (first_album_page < 0) first_album_page = request["seq"].get<std::int64_t>();
    } else if (body.find("CPLAssetAndMasterByAssetDateWithoutHiddenOrDeleted") != std::string::npos) {
      last_walk_page = request["seq"].get<std::int64_t>();
    }
  }
  ASSERT_GE(first_album_page, 0);
  ASSERT_GE(last_walk_page, 0);
  EXPECT_LT(first_album_page, last_walk_page);
}

// The listing of B fails once the albums have changed: A follows the cloud,
// B keeps every entry it had (a listing cut short says nothing about who
// left), and the error ends the pass at B's turn as a failed listing always
// has (C waits, A's emptied folder goes with the next pass).
TEST_F(AlbumListingTest, AnAlbumWhoseListingFailsKeepsItsEntries) {
  start_three_albums();
  ASSERT_EQ(run().status, 0);
  ASSERT_EQ(names_below(albums()), all_three);

  standin_->change_albums(json::array({{{"op", "remove"}, {"id", "ALBUM-A"}, {"assets", {"P1"}}},
                                       {{"op", "remove"}, {"id", "ALBUM-B"}, {"assets", {"P1", "P2"}}}}));
  standin_->add_fault({{"path", "/records/query"}, {"body_contains", "ALBUM-B"}, {"kind", "status"},
                       {"preset", "access_denied"}, {"times", 0}});
  const ZelnorResult failed = run();
  EXPECT_NE(failed.status, 0) << failed.out;
  EXPECT_EQ(names_below(albums()),
            (std::set<std::string>{"A/", "B/", "B/IMG_0001.JPG", "B/IMG_0002.JPG", "C/", "C/IMG_0002.JPG"}))
      << failed.out;

  standin_->clear_faults();
  ASSERT_EQ(run().status, 0);
  EXPECT_EQ(names_below(albums()), (std::set<std::string>{"C/", "C/IMG_0002.JPG"}));
}

// B's count says it holds more than its listing shows, with no change
// during it: its members are not all known, so none of its entries goes,
// the others follow the cloud and the pass ends 3.
TEST_F(AlbumListingTest, AnAlbumListedShortKeepsItsEntriesAndThePassEndsIncomplete) {
  start_three_albums();
  ASSERT_EQ(run().status, 0);

  standin_->change_albums(json::array({{{"op", "remove"}, {"id", "ALBUM-B"}, {"assets", {"P2"}}},
                                       {{"op", "remove"}, {"id", "ALBUM-C"}, {"assets", {"P2"}}}}));
  const json five = {{"batch", json::array({{{"records", json::array({{{"fields", {{"itemCount", {{"value", 5}}}}}}})}}})}};
  standin_->add_fault({{"path", "/records/query/batch"}, {"body_contains", "ALBUM-B"}, {"kind", "status"},
                       {"status", 200}, {"body", five}, {"times", 0}});
  const ZelnorResult short_listed = run();
  EXPECT_EQ(short_listed.status, 3) << short_listed.out;
  EXPECT_NE(short_listed.out.find("Listing incomplete: 1 of 5 assets seen"), std::string::npos) << short_listed.out;
  EXPECT_EQ(names_below(albums()), (std::set<std::string>{"A/", "A/IMG_0001.JPG", "B/", "B/IMG_0001.JPG",
                                                          "B/IMG_0002.JPG"}))
      << short_listed.out;

  standin_->clear_faults();
  ASSERT_EQ(run().status, 0);
  EXPECT_EQ(names_below(albums()), (std::set<std::string>{"A/", "A/IMG_0001.JPG", "B/", "B/IMG_0001.JPG"}));
}

}  // namespace
}  // namespace zelnor::testing
