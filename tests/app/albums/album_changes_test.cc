// Which albums a pass reading changes mirrors again, from what a whole album
// pass kept in the record.

#include "app/albums/album_changes.h"

#include <memory>
#include <span>

#include <gtest/gtest.h>

#include "app/record/download_record.h"
#include "client/log.h"
#include "support/temp_dir.h"

namespace zelnor {
namespace {

class AlbumChangesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    record_ = std::make_unique<DownloadRecord>(logger_, dir_.path() / "user.downloads.db");
    store_ = std::make_unique<AlbumStore>(*record_, "PrimarySync");
    // As a whole album pass leaves it: A1 in Alpha, A2 in Beta, A3 hidden
    // while the albums were listed, A4 in no album.
    store_->begin_whole();
    store_->add_members("ALPHA", {{"A1", "M1"}});
    store_->add_members("BETA", {{"A2", "M2"}});
    store_->add_unsure({{"A3", "M3"}});
    store_->end_whole({{"ALPHA", "Alpha", 0, ""}, {"BETA", "Beta", 0, ""}});
    // A5 in no album, with a file.
    const RecordedFile file{"PrimarySync", "A5", "M5", "original", "c5", "2024/05/01/IMG_0005.JPG", {5, 1, 2, 3},
                            0, ""};
    record_->put(std::span(&file, 1));
  }

  Logger& logger_ = Logger::get("zelnor.album-changes-test");
  testing::TempDir dir_;
  std::unique_ptr<DownloadRecord> record_;
  std::unique_ptr<AlbumStore> store_;
};

std::set<std::string> ids(const AlbumSelection& selection) {
  std::set<std::string> out;
  for (const auto& [id, why] : selection.albums) out.insert(id);
  return out;
}

TEST_F(AlbumChangesTest, EachChangeSelectsTheAlbumsItTouchesOrAllWhenItCannotTell) {
  struct Case {
    const char* what;
    AlbumChanges changes;
    bool whole;
    std::set<std::string> albums;
    bool album_list;
  };
  const auto with = [](auto fill) {
    AlbumChanges changes;
    fill(changes);
    return changes;
  };
  const std::vector<Case> cases = {
      {"a member changed", with([](AlbumChanges& c) { c.assets.push_back({"A1", "M1", true}); }), false, {"ALPHA"},
       false},
      {"a photo in no album arrived", with([](AlbumChanges& c) { c.assets.push_back({"A9", "M9", true}); }), false,
       {}, false},
      {"a photo hidden when listed is shown", with([](AlbumChanges& c) { c.assets.push_back({"A3", "M3", true}); }),
       true, {}, false},
      {"a photo hidden when listed is still hidden",
       with([](AlbumChanges& c) { c.assets.push_back({"A3", "M3", false}); }), false, {}, false},
      {"a photo joined an album",
       with([](AlbumChanges& c) { c.memberships.push_back({"R1", "BETA", "A4", true}); }), false, {"BETA"}, false},
      {"an album record changed", with([](AlbumChanges& c) { c.albums.push_back("BETA"); }), false, {"BETA"}, true},
      {"a stored album is gone", with([](AlbumChanges& c) { c.gone.push_back("ALPHA"); }), false, {"ALPHA"}, true},
      {"a member's master is gone", with([](AlbumChanges& c) { c.gone.push_back("M2"); }), false, {"BETA"}, false},
      {"a photo with a file and no album is gone", with([](AlbumChanges& c) { c.gone = {"A5", "M5"}; }), false, {},
       false},
      {"a record nobody knows is gone", with([](AlbumChanges& c) { c.gone.push_back("X1"); }), true, {}, false},
      {"an unknown photo was purged", with([](AlbumChanges& c) { c.purged_assets.push_back("A8"); }), false, {},
       false},
      {"a record could not be placed", with([](AlbumChanges& c) { c.doubt = "no type"; }), true, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const AlbumSelection selection = select_albums(*store_, c.changes);
    EXPECT_EQ(selection.whole.has_value(), c.whole);
    if (c.whole) continue;
    EXPECT_EQ(ids(selection), c.albums);
    EXPECT_EQ(selection.album_list, c.album_list);
  }
}

TEST_F(AlbumChangesTest, ChangesAppliedAreKnownToTheNextPass) {
  AlbumChanges first;
  first.memberships.push_back({"R1", "BETA", "A4", true});
  first.assets.push_back({"A4", "M4", true});
  AlbumSelection selection = select_albums(*store_, first);
  ASSERT_FALSE(selection.whole);
  store_->apply(selection.update);

  // The photo that joined is Beta's now; the membership's record, gone
  // without its fields, is placed by its name.
  AlbumChanges edited;
  edited.assets.push_back({"A4", "M4", true});
  EXPECT_EQ(ids(select_albums(*store_, edited)), std::set<std::string>{"BETA"});
  AlbumChanges left;
  left.gone.push_back("R1");
  selection = select_albums(*store_, left);
  ASSERT_FALSE(selection.whole);
  EXPECT_EQ(ids(selection), std::set<std::string>{"BETA"});

  // An album first listed by a delta may hold photos hidden then: any photo
  // shown again may be one of them.
  AlbumStoreUpdate created;
  created.partial.push_back("GAMMA");
  store_->apply(created);
  AlbumChanges arrived;
  arrived.assets.push_back({"A9", "M9", true});
  EXPECT_EQ(ids(select_albums(*store_, arrived)), std::set<std::string>{"GAMMA"});
  arrived.assets.front().listed = false;
  EXPECT_EQ(ids(select_albums(*store_, arrived)), std::set<std::string>{});

  // A pass that starts listing every album and does not finish leaves nothing to go by.
  store_->begin_whole();
  EXPECT_TRUE(select_albums(*store_, edited).whole);
}

TEST(AlbumPlacesTest, AnAlbumWhoseFolderMovesBecauseOfAnotherIsMirroredAgain) {
  const std::vector<AlbumRecord> before = {{"A", "Sea", 0, ""}, {"B", "Hills", 0, ""}};
  // B is renamed to what A is called: A keeps "Sea", B becomes "Sea (2)".
  const std::vector<AlbumRecord> now = {{"A", "Sea", 0, ""}, {"B", "Sea", 0, ""}, {"C", "New", 0, ""}};
  AlbumSelection selection;
  selection.smart = true;
  add_moved_places(album_layout(before, {"Favorites"}, nullptr), album_layout(now, {"Favorites"}, nullptr),
                   selection);
  EXPECT_EQ(ids(selection), (std::set<std::string>{"B", "C", "smart:Favorites"}));
  // The new album's first listing cannot show its hidden members.
  EXPECT_EQ(selection.update.partial, std::vector<std::string>{"C"});

  // The other way round, B goes back to "Hills" and C is gone: A stays where it is.
  AlbumSelection back;
  add_moved_places(album_layout(now, {}, nullptr), album_layout(before, {}, nullptr), back);
  EXPECT_EQ(ids(back), std::set<std::string>{"B"});
  EXPECT_EQ(back.update.albums_gone, std::vector<std::string>{"C"});
}

}  // namespace
}  // namespace zelnor
