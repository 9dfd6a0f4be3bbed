// Routing a library's changes as a walk would meet them, against the stand-in:
// what the listing shows, newest first, what is in Recently Deleted, and the
// changes that make the pass walk instead.

#include "app/pass/library_changes.h"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/photos.h"
#include "client/service.h"
#include "support/standin.h"
#include "support/temp_dir.h"

namespace zelnor {
namespace {

using nlohmann::json;
using testing::StandinProcess;
using testing::TempDir;

class LibraryChangesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    json scenario = StandinProcess::basic_scenario();
    scenario["accounts"][0]["libraries"][0]["assets"] = {
        {{"id", "OLD"}, {"date", "2024-05-01T10:00:00Z"}},
        {{"id", "NEW"}, {"date", "2024-05-09T10:00:00Z"}},
        {{"id", "MID"}, {"date", "2024-05-05T10:00:00Z"}, {"absent", true}},
        {{"id", "GONE"}, {"date", "2024-05-03T10:00:00Z"}},
        {{"id", "SHY"}, {"date", "2024-05-02T10:00:00Z"}},
        {{"id", "ODD"}, {"date", "2024-05-04T10:00:00Z"}, {"asset_fields", {{"isExpunged", {{"value", 1}}}}}},
        {{"id", "TWIN"}, {"date", "2024-05-07T10:00:00Z"}, {"filename", "IMG_0007.JPG"}},
        {{"id", "COPY"}, {"date", "2024-05-07T10:00:00Z"}, {"filename", "img_0007.jpg"}},
        {{"id", "BESIDE"}, {"date", "2024-05-07T10:00:00Z"}, {"filename", "IMG_0008.JPG"}}};
    standin_ = std::make_unique<StandinProcess>(StandinProcess::with_scenario(scenario));
    ::setenv("ZELNOR_SERVICE_ORIGIN", standin_->origin().c_str(), 1);
    service_ = std::make_unique<TrelvaneService>(
        "com", "user@example.com", [] { return std::optional<std::string>("password"); },
        TrelvaneService::ResponseObserver{}, cookies_.path().string());
    const json history = standin_->history()[0];
    kept_ = {"PrimarySync", history["token"], history["database_token"], 0, 0, ""};
  }
  void TearDown() override { ::unsetenv("ZELNOR_SERVICE_ORIGIN"); }

  static std::vector<std::string> names(const std::vector<PhotoAsset>& assets) {
    std::vector<std::string> out;
    for (const PhotoAsset& photo : assets) out.push_back(photo.id());
    return out;
  }

  TempDir cookies_;
  std::unique_ptr<StandinProcess> standin_;
  std::unique_ptr<TrelvaneService> service_;
  ChangeTokens kept_;
};

TEST_F(LibraryChangesTest, ListsChangedAssetsNewestFirstAndRecentlyDeletedApart) {
  const LibraryChanges none = read_library_changes(service_->photos(), kept_);
  EXPECT_EQ(none.records, 0);
  EXPECT_EQ(none.zone_token, kept_.zone_token);
  EXPECT_FALSE(none.albums_touched);

  // Edited first, arrived later: the listing's order is the dates', not the changes'.
  standin_->change_assets(json::array({{{"op", "edit"}, {"assets", {"OLD"}}},
                                       {{"op", "arrive"}, {"assets", {"MID"}}},
                                       {{"op", "favorite"}, {"assets", {"NEW"}}},
                                       {{"op", "delete"}, {"assets", {"GONE"}}},
                                       {{"op", "hide"}, {"assets", {"SHY"}}}}));
  const LibraryChanges changes = read_library_changes(service_->photos(), kept_);
  EXPECT_EQ(names(changes.listed), (std::vector<std::string>{"NEW", "MID", "OLD"}));
  EXPECT_EQ(names(changes.recently_deleted), (std::vector<std::string>{"GONE"}));
  EXPECT_TRUE(changes.albums_touched);
  EXPECT_NE(changes.zone_token, kept_.zone_token);
  EXPECT_NE(changes.database_token, kept_.database_token);

  // Read on from there: nothing new.
  const ChangeTokens after{"PrimarySync", changes.zone_token, changes.database_token, 0, 0, ""};
  EXPECT_EQ(read_library_changes(service_->photos(), after).records, 0);
}

TEST_F(LibraryChangesTest, WhatCannotBePlacedMakesThePassWalk) {
  const auto walks = [&](const ChangeTokens& kept, std::size_t limit, const std::string& why) {
    try {
      (void)read_library_changes(service_->photos(), kept, limit);
      ADD_FAILURE() << "no walk for " << why;
    } catch (const ChangesUnusable& unusable) {
      EXPECT_NE(std::string(unusable.what()).find(why), std::string::npos) << unusable.what();
    }
  };
  standin_->change_assets(json::array({{{"op", "favorite"}, {"assets", {"OLD", "NEW", "GONE"}}}}));
  walks(kept_, 2, "more than 2 changes");
  standin_->change_assets(json::array({{{"op", "favorite"}, {"assets", {"ODD"}}}}));
  walks(kept_, 100, "expunged");
  ChangeTokens unknown = kept_;
  unknown.zone_token = "not-a-token";
  walks(unknown, 100, "the change token was refused");
  standin_->change_history({{"op", "expire"}});
  walks(kept_, 100, "the change token was refused");
}

// Which of two new photos of one name and date a walk meets first is the
// listing's to say, not the changes' order: such changes are walked.
TEST_F(LibraryChangesTest, TwoChangedPhotosOfOneNameAndDateMakeThePassWalk) {
  const FilenameBuilder name_of = [](const PhotoAsset& photo) { return photo.filename(); };
  const auto listed = [&](const std::vector<std::string>& ids) {
    standin_->change_assets(json::array({{{"op", "favorite"}, {"assets", ids}}}));
    return read_library_changes(service_->photos(), kept_).listed;
  };
  // One name, other dates; one date, other names (the changes add up).
  EXPECT_NO_THROW(refuse_unordered_twins(listed({"NEW", "OLD"}), [](const PhotoAsset&) { return "A.JPG"; }));
  EXPECT_NO_THROW(refuse_unordered_twins(listed({"TWIN", "BESIDE"}), name_of));
  // One date, one name, in any case.
  EXPECT_THROW(refuse_unordered_twins(listed({"TWIN", "COPY"}), name_of), ChangesUnusable);
}

// Photos an earlier pass kept for their age, unchanged since: looked up in
// one request for the photos and one for their originals, those the listing
// shows merged among the changed ones in its order, the others answered as
// no longer listed; a name among the changes is not asked about again.
TEST_F(LibraryChangesTest, UnchangedPhotosJoinTheChangedOnesInListingOrderWhenTheListingShowsThem) {
  standin_->change_assets(json::array({{{"op", "arrive"}, {"assets", {"MID"}}},
                                       {{"op", "delete"}, {"assets", {"GONE"}}},
                                       {{"op", "hide"}, {"assets", {"SHY"}}}}));
  const LibraryChanges first = read_library_changes(service_->photos(), kept_);
  const ChangeTokens after{"PrimarySync", first.zone_token, first.database_token, 0, 0, ""};
  standin_->change_assets(json::array({{{"op", "edit"}, {"assets", {"NEW"}}}}));
  LibraryChanges changes = read_library_changes(service_->photos(), after);
  ASSERT_EQ(names(changes.listed), (std::vector<std::string>{"NEW"}));
  changes.albums_touched = false;

  standin_->clear_requests();
  std::vector<std::string> unlisted = add_unchanged(
      service_->photos(), changes, {"OLD-A", "GONE-A", "SHY-A", "ODD-A", "NEW-A", "MID-A", "NEVER-A"});
  EXPECT_EQ(names(changes.listed), (std::vector<std::string>{"NEW", "MID", "OLD"}));
  std::sort(unlisted.begin(), unlisted.end());
  EXPECT_EQ(unlisted, (std::vector<std::string>{"GONE-A", "NEVER-A", "ODD-A", "SHY-A"}));
  // Deleted in iCloud now, they leave the albums that show them.
  EXPECT_TRUE(changes.albums_touched);
  EXPECT_EQ(standin_->requests_to("/records/lookup").size(), 2u);

  // Photos with the changes beyond what a pass holds in memory: the library is walked.
  EXPECT_THROW((void)add_unchanged(service_->photos(), changes, {"OLD-A", "MID-A"}, 2), ChangesUnusable);
}

}  // namespace
}  // namespace zelnor
