// Folders of albums, and album and asset changes a test makes between runs.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "standin/test_client.h"
#include "support/standin.h"

namespace zelnor::testing {
namespace {

using namespace standin_client;
using nlohmann::json;
using Names = std::vector<std::string>;

// Record name of the top folder; albums without a parent of their own name it as their parentId.
constexpr const char* ROOT = "----Root-Folder----";
constexpr const char* IN_ALBUM = "CPLContainerRelationLiveByAssetDate";

// Builds the tree Travel > 2024 > Rome with Home beside Travel at the top. Membership is given in
// both forms a scenario takes: M1 and M2 name album A1 themselves, while A2 lists M3 under its
// members.
json library_with_folders() {
  json scenario = StandinProcess::basic_scenario();
  json& library = scenario["accounts"][0]["libraries"][0];
  library["albums"] = {{{"id", "FOLD"}, {"name", "Travel"}, {"folder", true}},
                       {{"id", "SUB"}, {"name", "2024"}, {"folder", true}, {"parent", "FOLD"}},
                       {{"id", "A1"}, {"name", "Rome"}, {"parent", "SUB"}},
                       {{"id", "A2"}, {"name", "Home"}, {"members", {"M3"}}}};
  library["assets"] = {{{"id", "M1"}, {"filename", "A.JPG"}, {"date", "2024-05-05T10:00:00Z"}, {"albums", {"A1"}}},
                       {{"id", "M2"}, {"filename", "B.JPG"}, {"date", "2024-05-04T10:00:00Z"}, {"albums", {"A1"}}},
                       {{"id", "M3"}, {"filename", "C.JPG"}, {"date", "2024-05-03T10:00:00Z"}}};
  return scenario;
}

// Album records after the two root folders: "id name type parent deleted".
Names album_records(const StandinProcess& standin, const SignedIn& who) {
  // One string per album lets a whole listing be compared at once, order included: the folder
  // Travel at the top reads "FOLD Travel 3 ----Root-Folder---- 0", where 3 marks a folder and an
  // ordinary album has 0.
  json body = {{"query", {{"recordType", "CPLAlbumByPositionLive"}}}, {"zoneID", primary_zone()}};
  json records = json::parse(photos(standin, who, "/records/query", body).body)["records"];
  EXPECT_EQ(records[0]["recordName"], ROOT);
  EXPECT_FALSE(records[0]["fields"].contains("parentId"));
  Names out;
  // The root record has no parentId, as checked above, so the loop starts behind the root folders;
  // reading the parent's value from such a record would fail.
  for (std::size_t i = 2; i < records.size(); ++i) {
    const json& fields = records[i]["fields"];
    out.push_back(records[i]["recordName"].get<std::string>() + " " + unb64(fields["albumNameEnc"]["value"]) + " " +
                  std::to_string(fields["albumType"]["value"].get<int>()) + " " +
                  fields["parentId"]["value"].get<std::string>() + " " +
                  std::to_string(fields["isDeleted"]["value"].get<int>()));
  }
  return out;
}

// Asks for the album's members from rank 0 with a limit far above what these tiny libraries need,
// so one page holds them all.
Names members(const StandinProcess& standin, const SignedIn& who, const std::string& album) {
  return page(standin, who, IN_ALBUM, 0, 200, json::array({filter("parentId", "STRING", album)}));
}

TEST(StandinAlbumFolders, ServesFoldersWithParentsAndFollowsChanges) {
  auto standin = StandinProcess::with_scenario(library_with_folders());
  SignedIn who = sign_in(standin, "user@example.com", "password");
  EXPECT_EQ(album_records(standin, who), (Names{"FOLD Travel 3 " + std::string(ROOT) + " 0", "SUB 2024 3 FOLD 0",
                                                "A1 Rome 0 SUB 0", "A2 Home 0 " + std::string(ROOT) + " 0"}));
  EXPECT_EQ(members(standin, who, "A1"), (Names{"M1", "M2"}));
  EXPECT_EQ(members(standin, who, "A2"), (Names{"M3"}));

  // Each change as a test makes it between two runs of the client.
  struct Case {
    const char* name;
    // Either one change or an array of changes, applied in a single call.
    json change;
    Names albums;
    Names rome;  // members of A1 after the change
  };
  // A std::string, because two char pointers cannot be joined with + in the expected lines below.
  const std::string root = ROOT;
  // The cases build on each other and must keep their order. The first turns Rome from M1, M2 into
  // M2, M3, naming the removed photo by its asset record M1-A, and the later cases expect that
  // membership to stay. Deleting F2 leaves it and its albums listed with the deleted mark 1, while
  // purging FOLD drops its record and that of SUB inside it. A1 outlives the purge because an
  // earlier case moved it to the top.
  const std::vector<Case> cases = {
      {"add and remove members",
       json::array({{{"op", "add"}, {"id", "A1"}, {"assets", {"M3"}}}, {{"op", "remove"}, {"id", "A1"}, {"assets", {"M1-A"}}}}),
       {"FOLD Travel 3 " + root + " 0", "SUB 2024 3 FOLD 0", "A1 Rome 0 SUB 0", "A2 Home 0 " + root + " 0"},
       {"M2", "M3"}},
      {"rename", {{"op", "rename"}, {"id", "A1"}, {"name", "Roma"}},
       {"FOLD Travel 3 " + root + " 0", "SUB 2024 3 FOLD 0", "A1 Roma 0 SUB 0", "A2 Home 0 " + root + " 0"},
       {"M2", "M3"}},
      {"move to the top", {{"op", "move"}, {"id", "A1"}, {"parent", nullptr}},
       {"FOLD Travel 3 " + root + " 0", "SUB 2024 3 FOLD 0", "A1 Roma 0 " + root + " 0", "A2 Home 0 " + root + " 0"},
       {"M2", "M3"}},
      {"create a folder and move into it",
       json::array({{{"op", "create"}, {"id", "F2"}, {"name", "Family"}, {"folder", true}},
                    {{"op", "move"}, {"id", "A2"}, {"parent", "F2"}},
                    {{"op", "create"}, {"id", "A3"}, {"name", "New"}, {"parent", "F2"}, {"assets", {"M1"}}}}),
       {"FOLD Travel 3 " + root + " 0", "SUB 2024 3 FOLD 0", "A1 Roma 0 " + root + " 0", "A2 Home 0 F2 0",
        "F2 Family 3 " + root + " 0", "A3 New 0 F2 0"},
       {"M2", "M3"}},
      {"delete a folder with what it holds", {{"op", "delete"}, {"id", "F2"}},
       {"FOLD Travel 3 " + root + " 0", "SUB 2024 3 FOLD 0", "A1 Roma 0 " + root + " 0", "A2 Home 0 F2 1",
        "F2 Family 3 " + root + " 1", "A3 New 0 F2 1"},
       {"M2", "M3"}},
      {"purge an album", {{"op", "purge"}, {"id", "FOLD"}},
       {"A1 Roma 0 " + root + " 0", "A2 Home 0 F2 1", "F2 Family 3 " + root + " 1", "A3 New 0 F2 1"},
       {"M2", "M3"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    standin.change_albums(c.change);
    // The session from before the changes is used again, so a change must show up without a new
    // sign-in.
    EXPECT_EQ(album_records(standin, who), c.albums);
    EXPECT_EQ(members(standin, who, "A1"), c.rome);
  }
  // The count comes from an index of its own, with the album after the colon, and must agree with
  // the two members M2 and M3.
  EXPECT_EQ(count(standin, who, "CPLContainerRelationNotDeletedByAssetDate:A1"), 2);

  // A refused change answers 400 and names what was wrong.
  HttpReply refused = standin.request("POST", "/__control/albums", R"({"op": "add", "id": "A1", "assets": ["NOPE"]})");
  EXPECT_EQ(refused.status, 400);
  EXPECT_NE(refused.body.find("NOPE"), std::string::npos);
  // An album id that does not exist is refused like the unknown asset above.
  EXPECT_EQ(standin.request("POST", "/__control/albums", R"({"op": "rename", "id": "ZZ", "name": "x"})").status, 400);
}

TEST(StandinAlbumFolders, AssetChangesMoveAssetsBetweenIndexesAndAlbums) {
  auto standin = StandinProcess::with_scenario(library_with_folders());
  SignedIn who = sign_in(standin, "user@example.com", "password");
  const std::string all = "CPLAssetAndMasterByAssetDateWithoutHiddenOrDeleted";
  const json favorites = json::array({filter("smartAlbum", "STRING", "FAVORITE")});
  // All three listings are read after each change, since one change can touch several of them:
  // hiding M2 takes it out of the main index and out of Rome.
  struct Case {
    json change;
    Names everything;
    Names rome;
    Names favourites;
  };
  // These cases build on each other too. After M1 is deleted and M2 hidden, Rome is empty;
  // restoring and unhiding them brings both back, so an album keeps its membership while a photo
  // is out of sight.
  const std::vector<Case> cases = {
      {{{"op", "delete"}, {"assets", {"M1"}}}, {"M2", "M3"}, {"M2"}, {}},
      {{{"op", "hide"}, {"assets", {"M2"}}}, {"M3"}, {}, {}},
      {json::array({{{"op", "restore"}, {"assets", {"M1"}}}, {{"op", "unhide"}, {"assets", {"M2"}}},
                    {{"op", "favorite"}, {"assets", {"M2", "M3"}}}}),
       {"M1", "M2", "M3"}, {"M1", "M2"}, {"M2", "M3"}},
      {{{"op", "unfavorite"}, {"assets", {"M3"}}}, {"M1", "M2", "M3"}, {"M1", "M2"}, {"M2"}},
  };
  for (const auto& c : cases) {
    // The cases have no names, so the change itself labels a failure.
    SCOPED_TRACE(c.change.dump());
    standin.change_assets(c.change);
    EXPECT_EQ(page(standin, who, all, 0, 200), c.everything);
    EXPECT_EQ(members(standin, who, "A1"), c.rome);
    EXPECT_EQ(page(standin, who, "CPLAssetAndMasterInSmartAlbumByAssetDate", 0, 200, favorites), c.favourites);
  }
  // A deletion made by the test is not one the client made.
  standin.change_assets({{"op", "delete"}, {"assets", {"M3"}}});
  EXPECT_EQ(standin.state()["accounts"][0]["libraries"][0]["deleted_by_client"], json::array());
  // M1 was deleted in the first case but restored in the third, which leaves M3 alone in this
  // index.
  EXPECT_EQ(count(standin, who, "CPLAssetDeletedByExpungedDate"), 1);
}

}  // namespace
}  // namespace zelnor::testing
