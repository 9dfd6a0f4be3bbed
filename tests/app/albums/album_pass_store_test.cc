// What the album pass keeps in its private temporary databases: the walk's
// files per asset, album members in listing order, and the entries an album
// should hold with their names.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/albums/album_members.h"
#include "app/albums/library_files.h"
#include "app/albums/wanted_entries.h"
#include "client/asset.h"
#include "client/naming.h"

namespace zelnor {
namespace {

namespace fs = std::filesystem;

TEST(LibraryFilesTest, AnAssetTheWalkSettledIsFoundWithItsFilesEvenWithNone) {
  LibraryFiles files;
  files.note("A1", {{"/photos/2024/05/01/IMG_0001.HEIC", true}, {"/photos/2024/05/01/IMG_0001_HEVC.MOV", false}});
  files.note("A2", {});
  files.note("A3", {{"/photos/old.JPG", true}});
  files.note("A3", {{"/photos/new.JPG", true}});  // a later note knows better

  const auto* one = files.find("A1");
  ASSERT_NE(one, nullptr);
  ASSERT_EQ(one->size(), 2u);
  EXPECT_EQ((*one)[0].path, "/photos/2024/05/01/IMG_0001.HEIC");
  EXPECT_TRUE((*one)[0].sidecar);
  EXPECT_FALSE((*one)[1].sidecar);
  const auto* none = files.find("A2");
  ASSERT_NE(none, nullptr);
  EXPECT_TRUE(none->empty());
  const auto* later = files.find("A3");
  ASSERT_NE(later, nullptr);
  ASSERT_EQ(later->size(), 1u);
  EXPECT_EQ((*later)[0].path, "/photos/new.JPG");
  EXPECT_EQ(files.find("A4"), nullptr);
}

PhotoAsset asset(const std::string& id) {
  nlohmann::ordered_json master = {{"recordName", id}, {"fields", nlohmann::ordered_json::object()}};
  nlohmann::ordered_json record = {{"recordName", id + "-A"}, {"fields", nlohmann::ordered_json::object()}};
  return {master, record};
}

TEST(AlbumMemberStoreTest, MembersComeBackPerAlbumInListingOrderWithTheirRecords) {
  AlbumMemberStore store;
  std::map<std::size_t, std::vector<std::string>> added;
  // More than one read batch, two albums interleaved as their pages come.
  for (int i = 0; i < 250; ++i) {
    const std::size_t album = i % 3 == 0 ? 2 : 0;
    const std::string id = "M" + std::to_string(1000 - i);
    ASSERT_TRUE(store.add(album, asset(id)));
    added[album].push_back(id);
  }
  for (const std::size_t album : {0u, 2u}) {
    std::vector<std::string> read;
    ASSERT_TRUE(store.each(album, [&](const PhotoAsset& photo) {
      read.push_back(photo.id());
      EXPECT_EQ(photo.asset_name(), photo.id() + "-A");
      return true;
    }));
    EXPECT_EQ(read, added[album]) << album;
  }
  store.forget(2);
  int left = 0;
  ASSERT_TRUE(store.each(2, [&](const PhotoAsset&) { return ++left, true; }));
  EXPECT_EQ(left, 0);
  ASSERT_TRUE(store.add(2, asset("again")));
  std::vector<std::string> read;
  ASSERT_TRUE(store.each(2, [&](const PhotoAsset& photo) { return read.push_back(photo.id()), true; }));
  EXPECT_EQ(read, std::vector<std::string>{"again"});
}

// Entry names as the album pass gives them: the library file's name; the
// date folder in front for names two files share; numbers, in the order of
// the library paths, for what still clashes; a sidecar beside its photo.
TEST(WantedEntriesTest, NamesAreTheFileNamesToldApartByFolderThenByNumber) {
  const struct {
    const char* label;
    std::vector<std::string> files;  // below /photos, in member order
    std::vector<std::string> names;  // the entries' names (n = 1), in the same order
  } cases[] = {
      {"distinct", {"2024/05/01/A.JPG", "2024/05/02/B.JPG"}, {"A.JPG", "B.JPG"}},
      {"shared name", {"2024/05/02/A.JPG", "2024/05/01/A.JPG"}, {"2024-05-02 A.JPG", "2024-05-01 A.JPG"}},
      {"one file twice", {"2024/05/01/A.JPG", "2024/05/01/A.JPG"}, {"A.JPG"}},
      {"a folder name clashes too",
       {"2024/05/01/A.JPG", "2024-05-01 A.JPG", "x/2024/05/01/A.JPG"},
       {"2024-05-01 A (2).JPG", "2024-05-01 A.JPG", "x-2024-05-01 A.JPG"}},
      {"unsafe name", {"2024/05/01/a\\b.JPG"}, {"a_b.JPG"}},
  };
  for (const auto& c : cases) {
    WantedEntries wanted(build_filename_cleaner(true));
    std::vector<std::string> added;
    for (const std::string& file : c.files) {
      if (wanted.add("/photos/" + file, "asset of " + file, false)) added.push_back(file);
    }
    wanted.name("/photos");
    std::vector<std::string> names;
    wanted.each(false, [&](std::vector<Wanted>& batch) {
      for (const Wanted& w : batch) names.push_back(w.name(1));
      return true;
    });
    EXPECT_EQ(names, c.names) << c.label;
  }
}

// More entries and rows than one batch: none is lost or seen twice at the
// seams, clashes that straddle them are still told apart, and kept entries
// are passed over.
TEST(WantedEntriesTest, LargeAlbumsGoThroughEveryBatchOnce) {
  WantedEntries wanted(build_filename_cleaner(true));
  const int count = static_cast<int>(WantedEntries::BATCH) * 2 + 78;
  for (int i = 0; i < count; ++i) {
    // Two days share each name: every name clashes once.
    const std::string path = "/photos/" + std::to_string(i % 2) + "/IMG_" + std::to_string(i / 2) + ".JPG";
    ASSERT_TRUE(wanted.add(path, "P" + std::to_string(i), false));
    wanted.add_row("/albums/X/" + std::to_string(100000 + i), path);
  }
  wanted.name("/photos");
  std::vector<std::int64_t> seqs;
  std::set<std::string> names;
  wanted.each(false, [&](std::vector<Wanted>& batch) {
    for (const Wanted& w : batch) {
      seqs.push_back(w.seq);
      names.insert(w.name(1));
      EXPECT_EQ(w.name(1), w.main.substr(8, 1) + " " + fs::path(w.main).filename().string());
      if (w.seq % 3 == 0) wanted.keep(w.seq);
    }
    return true;
  });
  ASSERT_EQ(seqs.size(), static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) EXPECT_EQ(seqs[static_cast<std::size_t>(i)], i);
  EXPECT_EQ(names.size(), static_cast<std::size_t>(count));
  std::size_t unkept = 0;
  wanted.each(true, [&](std::vector<Wanted>& batch) {
    for (const Wanted& w : batch) EXPECT_NE(w.seq % 3, 0);
    unkept += batch.size();
    return true;
  });
  EXPECT_EQ(unkept, static_cast<std::size_t>(count - (count + 2) / 3));
  for (int i = 0; i < count; i += 2) wanted.claim("/albums/X/" + std::to_string(100000 + i));
  std::vector<std::string> unclaimed;
  wanted.each_unclaimed_row([&](const std::vector<std::string>& paths) {
    unclaimed.insert(unclaimed.end(), paths.begin(), paths.end());
  });
  ASSERT_EQ(unclaimed.size(), static_cast<std::size_t>(count / 2));
  for (std::size_t i = 0; i < unclaimed.size(); ++i) {
    EXPECT_EQ(unclaimed[i], "/albums/X/" + std::to_string(100000 + 2 * i + 1));
  }
}

TEST(WantedEntriesTest, SidecarsFollowTheirPhotoAndAlbumsStartAfresh) {
  WantedEntries wanted(build_filename_cleaner(true));
  ASSERT_TRUE(wanted.add("/photos/a/IMG.JPG", "P1", true));
  ASSERT_TRUE(wanted.add("/photos/b/IMG.JPG", "P2", false));
  wanted.name("/photos");
  std::vector<std::string> names;
  std::vector<std::string> mains;
  wanted.each(false, [&](std::vector<Wanted>& batch) {
    for (const Wanted& w : batch) {
      names.push_back(w.name(2));
      mains.push_back(w.main);
    }
    return true;
  });
  EXPECT_EQ(names, (std::vector<std::string>{"a IMG (2).JPG", "a IMG (2).JPG.xmp", "b IMG (2).JPG"}));
  EXPECT_EQ(mains, (std::vector<std::string>{"/photos/a/IMG.JPG", "/photos/a/IMG.JPG", "/photos/b/IMG.JPG"}));

  // Rows and claims are the album's; what the pass removed is the pass's.
  wanted.add_row("/albums/X/b.JPG", "/photos/a/IMG.JPG");
  wanted.add_row("/albums/X/a.JPG", "/photos/a/IMG.JPG");
  wanted.add_row("/albums/X/c.JPG", "/photos/c.JPG");
  EXPECT_EQ(wanted.row_of("/photos/a/IMG.JPG"), "/albums/X/a.JPG");
  wanted.claim("/albums/X/a.JPG");
  std::vector<std::string> unclaimed;
  wanted.each_unclaimed_row([&](const std::vector<std::string>& paths) {
    unclaimed.insert(unclaimed.end(), paths.begin(), paths.end());
  });
  EXPECT_EQ(unclaimed, (std::vector<std::string>{"/albums/X/b.JPG", "/albums/X/c.JPG"}));
  wanted.mark_gone("/albums/X/b.JPG");

  wanted.next_album();
  EXPECT_FALSE(wanted.claimed("/albums/X/a.JPG"));
  EXPECT_FALSE(wanted.row_of("/photos/a/IMG.JPG"));
  EXPECT_TRUE(wanted.gone("/albums/X/b.JPG"));
  int left = 0;
  wanted.each(false, [&](std::vector<Wanted>& batch) { return left += static_cast<int>(batch.size()), true; });
  EXPECT_EQ(left, 0);
  ASSERT_TRUE(wanted.add("/photos/a/IMG.JPG", "P1", false));
}

}  // namespace
}  // namespace zelnor
