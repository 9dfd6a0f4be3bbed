/*
 * Checks how album and folder names become relative paths on disk. The tests build on each other:
 * first one name is cleaned into a single path step, then a number is added to a name, and finally
 * a whole layout combines both with nesting. The layout test passes album records and smart album
 * names together, since they compete for the same names. No state is shared between tests.
 */
#include "app/albums/album_tree.h"

#include <gtest/gtest.h>

#include "client/naming.h"

namespace zelnor {
namespace {

AlbumRecord album(std::string id, std::string name, std::string parent = "") {
  return {std::move(id), std::move(name), 0, std::move(parent)};
}
// Differs from album() only in the type, which is what lets a record serve as a parent.
AlbumRecord folder(std::string id, std::string name, std::string parent = "") {
  return {std::move(id), std::move(name), FOLDER_ALBUM_TYPE, std::move(parent)};
}

TEST(AlbumTreeTest, NamesAreSafeSingleSteps) {
  const FilenameCleaner keep = build_filename_cleaner(true);
  const FilenameCleaner ascii = build_filename_cleaner(false);
  static const struct {
    const char* in;
    bool keep_unicode;
    const char* out;
  } cases[] = {
      {"Trip", true, "Trip"},
      {"../../etc", true, ".._.._etc"},
      {"..", true, "_"},
      {".", true, "_"},
      {"", true, "_"},
      {"a/b\\c", true, "a_b_c"},
      {"tab\there\nnew", true, "tab_here_new"},
      {"Café", true, "Café"},
      {"Café", false, "Caf"},
      {"日本", false, "_"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(safe_entry_name(c.in, c.keep_unicode ? keep : ascii), c.out) << c.in;
  }
  // The explicit length of 5 keeps the null byte and the x; built from the literal alone, the
  // string would end at "nul".
  EXPECT_EQ(safe_entry_name(std::string("nul\0x", 5), keep), "nul_x");
  // Cut to the limit on a character boundary.
  std::string long_name;
  // Each é takes two bytes in UTF-8, 400 in all, so an odd size after the cut would mean half a
  // character was left.
  for (int i = 0; i < 200; ++i) long_name += "é";
  const std::string cut = safe_entry_name(long_name, keep);
  EXPECT_LE(cut.size(), MAX_NAME_BYTES);
  EXPECT_EQ(cut.size() % 2, 0U);
}

TEST(AlbumTreeTest, NumbersGoBeforeTheExtensionOfFilesAndAfterFolders) {
  EXPECT_EQ(numbered_name("IMG_0001.JPG", 1, true), "IMG_0001.JPG");
  EXPECT_EQ(numbered_name("IMG_0001.JPG", 2, true), "IMG_0001 (2).JPG");
  EXPECT_EQ(numbered_name("Trip.2024", 3, false), "Trip.2024 (3)");
  // 255 bytes plus the 5 of " (12)" would make 260, so the name itself is shortened and the number
  // survives whole.
  EXPECT_LE(numbered_name(std::string(255, 'a') , 12, false).size(), MAX_NAME_BYTES);
  EXPECT_TRUE(numbered_name(std::string(255, 'a'), 12, false).ends_with(" (12)"));
}

TEST(AlbumTreeTest, FoldersNestAlbumsAndClashesAreNumberedByPosition) {
  // Order matters, as the first to claim a name keeps it. L1 and L2 are each other's parent, so
  // following parents from A7 would never reach the top; A7 is placed at the top level instead.
  const std::vector<AlbumRecord> records{
      folder("F1", "Travel"),
      folder("F2", "2024", "F1"),
      album("A1", "Paris", "F2"),
      album("A2", "Paris", "F2"),           // same name, later: (2)
      album("A3", "Top", "----Root-Folder----"),
      album("A4", "Lost", "NO-SUCH-FOLDER"),  // unknown parent: top level
      album("A5", "Inside album", "A3"),      // an album is no folder: top level
      album("A6", "Travel"),                  // clashes with the folder
      folder("L1", "Loop", "L2"),
      folder("L2", "Loop back", "L1"),
      album("A7", "In a loop", "L1"),
      album("A8", "../../escape", "F1"),
  };
  // "Favorites" is given twice but gets one place. "Top" is already taken by A3, so the smart
  // album becomes "Top (2)".
  const auto places = album_layout(records, {"Favorites", "Top", "Favorites"}, build_filename_cleaner(true));
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& place : places) got.emplace_back(place.id, place.path);
  const std::vector<std::pair<std::string, std::string>> want{
      {"A1", "Travel/2024/Paris"},
      {"A2", "Travel/2024/Paris (2)"},
      {"A3", "Top"},
      {"A4", "Lost"},
      {"A5", "Inside album"},
      {"A6", "Travel (2)"},
      {"A7", "In a loop"},
      {"A8", "Travel/.._.._escape"},
      {"smart:Favorites", "Favorites"},
      {"smart:Top", "Top (2)"},
  };
  // Folders have no rows of their own here, yet they hold their names: F1 is why A6 becomes
  // "Travel (2)".
  EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace zelnor
