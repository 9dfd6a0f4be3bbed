// Albums as folders, end to end: the real program against the stand-in,
// album edits between runs, and a look at every inode it left.

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <set>

#include <sqlite3.h>

#include "app/pass/e2e_support.h"

namespace zelnor::testing {
namespace {

struct Node {
  std::uint64_t inode = 0;
  std::int64_t mtime_ns = 0;
  std::int64_t ctime_ns = 0;
  std::uint64_t links = 0;
  bool symlink = false;
  bool folder = false;
};

Node node_of(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return {};
  return {info.st_ino,
          info.st_mtim.tv_sec * 1'000'000'000LL + info.st_mtim.tv_nsec,
          info.st_ctim.tv_sec * 1'000'000'000LL + info.st_ctim.tv_nsec,
          info.st_nlink,
          S_ISLNK(info.st_mode),
          S_ISDIR(info.st_mode)};
}

bool operator==(const Node& a, const Node& b) {
  return a.inode == b.inode && a.mtime_ns == b.mtime_ns && a.ctime_ns == b.ctime_ns && a.links == b.links;
}

// Every path below `root` (folders, files and links, none followed) with its node.
std::map<std::string, Node> nodes_below(const fs::path& root) {
  std::map<std::string, Node> nodes;
  if (!fs::exists(fs::symlink_status(root))) return nodes;
  nodes["."] = node_of(root);
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    nodes[fs::relative(it->path(), root).string()] = node_of(it->path());
  }
  return nodes;
}

std::set<std::string> names_below(const fs::path& root) {
  std::set<std::string> names;
  for (const auto& [name, node] : nodes_below(root)) {
    if (name != ".") names.insert(name + (node.folder ? "/" : ""));
  }
  return names;
}

json album(const std::string& id, const std::string& name, const std::string& parent = "") {
  json record = {{"id", id}, {"name", name}};
  if (!parent.empty()) record["parent"] = parent;
  return record;
}
json folder(const std::string& id, const std::string& name, const std::string& parent = "") {
  json record = album(id, name, parent);
  record["folder"] = true;
  return record;
}

json photo(const std::string& id, const std::string& filename, std::int64_t date_ms, std::vector<std::string> albums) {
  json asset = text_asset(id, filename, date_ms, {{"original", text_version("bytes of " + id)}});
  asset["albums"] = albums;
  return asset;
}

class AlbumFoldersTest : public EndToEndTest {
 protected:
  void start_albums(const json& assets, const json& albums) { start(assets, {{"albums", albums}}); }


  ZelnorResult run(std::vector<std::string> options = {}) {
    options.insert(options.begin(), "--album-folders");
    return zelnor(options);
  }

  [[nodiscard]] fs::path albums() const { return download_dir() / "Albums"; }
  [[nodiscard]] fs::path record_path() const { return cookies_.path() / "userexamplecom.downloads.db"; }

  // Runs SQL on the account's record between runs.
  void on_record(const std::string& sql) const {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(record_path().c_str(), &db), SQLITE_OK);
    char* error = nullptr;
    const int code = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error);
    const std::string message = error != nullptr ? error : "";
    sqlite3_free(error);
    sqlite3_close(db);
    ASSERT_EQ(code, SQLITE_OK) << message;
  }
  [[nodiscard]] fs::path library(std::int64_t ms, const std::string& name) const { return download_dir() / at(ms, name); }
};

TEST_F(AlbumFoldersTest, FirstRunNestsAlbumsAndHardLinksEachLibraryFileOnce) {
  const std::int64_t day0 = BASE_MS;
  const std::int64_t day1 = BASE_MS - DAY_MS;
  start_albums(json::array({photo("P1", "IMG_0001.JPG", day0, {"PARIS1", "HOSTILE"}),
                            photo("P2", "IMG_0001.JPG", day1, {"PARIS1"}),
                            photo("P3", "IMG_0002.JPG", day1, {"PARIS1", "PARIS2"})}),
               json::array({folder("TRAVEL", "Travel"), album("PARIS1", "Paris", "TRAVEL"),
                            album("PARIS2", "Paris", "TRAVEL"), album("HOSTILE", "../../outside"),
                            album("EMPTY", "Empty")}));
  const ZelnorResult result = run();
  ASSERT_EQ(result.status, 0) << result.out;
  EXPECT_EQ(count_lines_with(result.out, ", 5 album entries made, 0 removed"), 1) << result.out;

  const std::string first = date_folder(day0);
  const std::string second = date_folder(day1);
  auto dashed = [](std::string folder) {
    std::replace(folder.begin(), folder.end(), '/', '-');
    return folder;
  };
  const std::set<std::string> expected{
      ".._.._outside/",
      ".._.._outside/IMG_0001.JPG",
      "Travel/",
      "Travel/Paris/",
      "Travel/Paris/" + dashed(first) + " IMG_0001.JPG",
      "Travel/Paris/" + dashed(second) + " IMG_0001.JPG",
      "Travel/Paris/IMG_0002.JPG",
      "Travel/Paris (2)/",
      "Travel/Paris (2)/IMG_0002.JPG",
  };
  EXPECT_EQ(names_below(albums()), expected);
  // Nothing was written beside the download folder.
  EXPECT_EQ(names_below(downloads_.path()).count("outside/"), 0U);

  // Each entry is the library file itself: one inode, one more link per album.
  const Node p1 = node_of(library(day0, "IMG_0001.JPG"));
  const Node p2 = node_of(library(day1, "IMG_0001.JPG"));
  const Node p3 = node_of(library(day1, "IMG_0002.JPG"));
  EXPECT_EQ(node_of(albums() / "Travel/Paris" / (dashed(first) + " IMG_0001.JPG")).inode, p1.inode);
  EXPECT_EQ(node_of(albums() / ".._.._outside/IMG_0001.JPG").inode, p1.inode);
  EXPECT_EQ(node_of(albums() / "Travel/Paris" / (dashed(second) + " IMG_0001.JPG")).inode, p2.inode);
  EXPECT_EQ(node_of(albums() / "Travel/Paris (2)/IMG_0002.JPG").inode, p3.inode);
  EXPECT_EQ(p1.links, 3U);
  EXPECT_EQ(p2.links, 2U);
  EXPECT_EQ(p3.links, 3U);
}

TEST_F(AlbumFoldersTest, FollowsTheCloudBetweenRunsAndLeavesEverythingElseAlone) {
  const std::int64_t d1 = BASE_MS;
  const std::int64_t d2 = BASE_MS - DAY_MS;
  const std::int64_t d3 = BASE_MS - 2 * DAY_MS;
  start_albums(json::array({photo("P1", "IMG_0001.JPG", d1, {"FAMILY", "OLD"}),
                            photo("P2", "IMG_0002.JPG", d2, {"FAMILY", "TRIP"}),
                            photo("P3", "IMG_0003.JPG", d3, {"TRIP"})}),
               json::array({folder("YEARS", "Years"), album("FAMILY", "Family"), album("TRIP", "Trip"),
                            album("OLD", "Old")}));
  ASSERT_EQ(run({"--auto-delete"}).status, 0);
  ASSERT_EQ(names_below(albums()),
            (std::set<std::string>{"Family/", "Family/IMG_0001.JPG", "Family/IMG_0002.JPG", "Old/",
                                   "Old/IMG_0001.JPG", "Trip/", "Trip/IMG_0002.JPG", "Trip/IMG_0003.JPG"}));

  // The user's own things in and beside the album folders.
  std::ofstream(albums() / "Family" / "notes.txt") << "mine";
  fs::create_directories(albums() / "Own");
  std::ofstream(albums() / "Own" / "IMG_0001.JPG") << "my own copy";
  std::ofstream(albums() / "Old" / "keep.txt") << "also mine";
  const auto own_before = node_of(albums() / "Own" / "IMG_0001.JPG");

  standin_->change_albums(json::array({{{"op", "remove"}, {"id", "FAMILY"}, {"assets", {"P1"}}},
                                       {{"op", "add"}, {"id", "FAMILY"}, {"assets", {"P3"}}},
                                       {{"op", "rename"}, {"id", "TRIP"}, {"name", "Holiday"}},
                                       {{"op", "move"}, {"id", "TRIP"}, {"parent", "YEARS"}},
                                       {{"op", "delete"}, {"id", "OLD"}}}));
  // To Recently Deleted: auto-delete takes its library file in the same pass.
  standin_->change_assets({{"op", "delete"}, {"assets", {"P2"}}});

  const ZelnorResult second = run({"--auto-delete"});
  ASSERT_EQ(second.status, 0) << second.out;
  EXPECT_EQ(names_below(albums()),
            (std::set<std::string>{"Family/", "Family/IMG_0003.JPG", "Family/notes.txt", "Old/", "Old/keep.txt",
                                   "Own/", "Own/IMG_0001.JPG", "Years/", "Years/Holiday/",
                                   "Years/Holiday/IMG_0003.JPG"}));
  EXPECT_EQ(read_bytes(albums() / "Own" / "IMG_0001.JPG"), "my own copy");
  EXPECT_EQ(node_of(albums() / "Own" / "IMG_0001.JPG"), own_before);
  EXPECT_EQ(read_bytes(albums() / "Family" / "notes.txt"), "mine");
  EXPECT_FALSE(fs::exists(library(d2, "IMG_0002.JPG")));

  // Nothing changed: not one inode, time or link count moves below the albums.
  const auto before = nodes_below(albums());
  const ZelnorResult third = run({"--auto-delete"});
  ASSERT_EQ(third.status, 0) << third.out;
  EXPECT_EQ(count_lines_with(third.out, "album entries made"), 0) << third.out;
  EXPECT_EQ(nodes_below(albums()), before);
}

TEST_F(AlbumFoldersTest, SymbolicLinksAreRelativeAndADryRunChangesNothing) {
  start_albums(json::array({photo("P1", "IMG_0001.JPG", BASE_MS, {"A"}), photo("P2", "IMG_0002.JPG", BASE_MS, {"A"})}),
               json::array({album("A", "Album")}));
  ASSERT_EQ(zelnor({}).status, 0);

  const ZelnorResult dry = run({"--album-links", "symbolic", "--dry-run"});
  ASSERT_EQ(dry.status, 0) << dry.out;
  EXPECT_EQ(count_lines_with(dry.out, "[DRY RUN] Would make album entry"), 2) << dry.out;
  EXPECT_FALSE(fs::exists(albums()));

  ASSERT_EQ(run({"--album-links", "symbolic"}).status, 0);
  const fs::path entry = albums() / "Album" / "IMG_0001.JPG";
  ASSERT_TRUE(fs::is_symlink(entry));
  EXPECT_TRUE(fs::read_symlink(entry).is_relative()) << fs::read_symlink(entry);
  EXPECT_EQ(read_bytes(entry), "bytes of P1");

  // Relative links still resolve once the whole tree is moved.
  const fs::path moved = downloads_.path() / "moved";
  fs::rename(download_dir(), moved);
  EXPECT_EQ(read_bytes(moved / "Albums" / "Album" / "IMG_0002.JPG"), "bytes of P2");
}

TEST_F(AlbumFoldersTest, HardLinksRefusedAcrossFileSystemsBecomeSymbolicLinks) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
  start_albums(json::array({photo("P1", "IMG_0001.JPG", BASE_MS, {"A", "B"})}),
               json::array({album("A", "One"), album("B", "Two")}));
  const fs::path other = downloads_.path() / "other-fs";
  fs::create_directories(other);
  if (::mount("tmpfs", other.c_str(), "tmpfs", 0, "size=4m") != 0) GTEST_SKIP() << "no tmpfs here";
  const ZelnorResult result = run({"--album-folders-directory", other.string()});
  const bool linked = fs::is_symlink(other / "One" / "IMG_0001.JPG") && fs::is_symlink(other / "Two" / "IMG_0001.JPG");
  const std::string bytes = read_bytes(other / "Two" / "IMG_0001.JPG");
  ::umount(other.c_str());
  EXPECT_EQ(result.status, 0) << result.out;
  // Said once per album, not once per entry.
  EXPECT_EQ(count_lines_with(result.out, "hard links are refused here"), 2) << result.out;
  EXPECT_TRUE(linked);
  EXPECT_EQ(bytes, "bytes of P1");
}

TEST_F(AlbumFoldersTest, ALostRecordRemovesNothingAndMakesNoSecondEntry) {
  start_albums(json::array({photo("P1", "IMG_0001.JPG", BASE_MS, {"A"}), photo("P2", "IMG_0002.JPG", BASE_MS, {"A"}),
                            photo("P3", "IMG_0003.JPG", BASE_MS, {})}),
               json::array({album("A", "Album")}));
  ASSERT_EQ(run().status, 0);
  for (const auto& file : fs::directory_iterator(cookies_.path())) {
    if (file.path().string().find(".downloads.db") != std::string::npos) fs::remove(file.path());
  }
  standin_->change_albums(json::array({{{"op", "remove"}, {"id", "A"}, {"assets", {"P1"}}},
                                       {{"op", "add"}, {"id", "A"}, {"assets", {"P3"}}}}));
  const ZelnorResult second = run();
  ASSERT_EQ(second.status, 0) << second.out;
  // P1's entry is no longer known as zelnor's own: it stays. P2's is taken
  // back as it is, not made a second time.
  EXPECT_EQ(names_below(albums()),
            (std::set<std::string>{"Album/", "Album/IMG_0001.JPG", "Album/IMG_0002.JPG", "Album/IMG_0003.JPG"}));
  EXPECT_EQ(count_lines_with(second.out, ", 1 album entries made, 0 removed"), 1) << second.out;

  standin_->change_albums({{"op", "remove"}, {"id", "A"}, {"assets", {"P2"}}});
  ASSERT_EQ(run().status, 0);
  EXPECT_EQ(names_below(albums()), (std::set<std::string>{"Album/", "Album/IMG_0001.JPG", "Album/IMG_0003.JPG"}));
}

TEST_F(AlbumFoldersTest, KilledDuringTheAlbumPassTheNextRunCompletesWithoutStrayEntries) {
  start_albums(json::array({photo("P1", "IMG_0001.JPG", BASE_MS, {"ALBUM-A", "ALBUM-C"}),
                            photo("P2", "IMG_0002.JPG", BASE_MS, {"ALBUM-B", "ALBUM-C"})}),
               json::array({album("ALBUM-A", "A"), album("ALBUM-B", "B"), album("ALBUM-C", "C")}));
  ASSERT_EQ(zelnor({}).status, 0);
  // The second album's listing is slow: the kill lands after the first album's entries.
  standin_->add_fault({{"path", "/records/query"}, {"body_contains", "ALBUM-B"}, {"kind", "slow"},
                       {"delay_ms", 8000}, {"times", 1}});
  std::string command = "ZELNOR_SERVICE_ORIGIN='" + standin_->origin() + "' '" + zelnor_binary().string() + "'";
  for (const std::string& arg : std::vector<std::string>
       {"--password-provider", "parameter", "--no-progress-bar", "-u", "user@example.com", "-p", "password",
        "--cookie-directory", cookies_.path().string(), "-d", download_dir().string(), "--album-folders"}) {
    command += " '" + arg + "'";
  }
  const fs::path first = albums() / "A" / "IMG_0001.JPG";
  command += " >'" + (work_.path() / "killed.txt").string() + "' 2>&1 & pid=$!; for i in $(seq 1 600); do [ -e '" +
             first.string() + "' ] && break; sleep 0.05; done; sleep 0.5; kill -9 $pid; wait $pid";
  std::system(command.c_str());
  ASSERT_TRUE(fs::exists(first)) << read_bytes(work_.path() / "killed.txt");
  EXPECT_FALSE(fs::exists(albums() / "C")) << read_bytes(work_.path() / "killed.txt");
  standin_->clear_faults();

  const ZelnorResult next = run();
  ASSERT_EQ(next.status, 0) << next.out;
  EXPECT_EQ(names_below(albums()), (std::set<std::string>{"A/", "A/IMG_0001.JPG", "B/", "B/IMG_0002.JPG", "C/",
                                                          "C/IMG_0001.JPG", "C/IMG_0002.JPG"}));
  // Everything made before the kill is known as zelnor's: it goes when its album does.
  standin_->change_albums({{"op", "delete"}, {"id", "ALBUM-A"}});
  ASSERT_EQ(run().status, 0);
  EXPECT_FALSE(fs::exists(albums() / "A"));
}

// The keep window moves old photos to Recently Deleted during the walk:
// their album entries go in the same pass, their library files stay, and
// the hard links in albums played no part in the decision.
TEST_F(AlbumFoldersTest, PhotosTheKeepWindowDeletesLeaveTheirAlbumsInTheSamePass) {
  start_albums(json::array({photo("P1", "IMG_0001.JPG", BASE_MS, {"A", "B"}),
                            photo("P2", "IMG_0002.JPG", now_ms(), {"A"})}),
               json::array({album("A", "Album"), album("B", "Other")}));
  ASSERT_EQ(run().status, 0);
  ASSERT_EQ(node_of(library(BASE_MS, "IMG_0001.JPG")).links, 3U);

  const ZelnorResult second = run({"--keep-icloud-recent-days", "1"});
  ASSERT_EQ(second.status, 0) << second.out;
  EXPECT_EQ(deleted_by_client(*standin_), std::vector<std::string>{"P1-A"});
  EXPECT_EQ(count_lines_with(second.out, ", 0 album entries made, 2 removed"), 1) << second.out;
  EXPECT_EQ(names_below(albums()), (std::set<std::string>{"Album/", "Album/IMG_0002.JPG"}));
  EXPECT_EQ(read_bytes(library(BASE_MS, "IMG_0001.JPG")), "bytes of P1");
  EXPECT_EQ(node_of(library(BASE_MS, "IMG_0001.JPG")).links, 1U);
}

// Before the manifest joined the download record it had a database of its
// own beside the session file; its entries must stay known as this program's.
TEST_F(AlbumFoldersTest, AManifestInItsOwnFileIsTakenOverAndItsEntriesStillFollowTheCloud) {
  start_albums(json::array({photo("P1", "IMG_0001.JPG", BASE_MS, {"A"}), photo("P2", "IMG_0002.JPG", BASE_MS, {"A"})}),
               json::array({album("A", "Album")}));
  ASSERT_EQ(run().status, 0);
  // The file as that version left it: its own tables, none in the record.
  const fs::path old = cookies_.path() / "userexamplecom.session.albums.sqlite";
  on_record("ATTACH DATABASE '" + old.string() + "' AS old;"
            "CREATE TABLE old.album_entries ("
            " path TEXT PRIMARY KEY, album TEXT NOT NULL, asset TEXT NOT NULL, library TEXT NOT NULL,"
            " wanted INTEGER NOT NULL, kind INTEGER NOT NULL, device INTEGER NOT NULL, inode INTEGER NOT NULL,"
            " target TEXT NOT NULL) WITHOUT ROWID;"
            "CREATE INDEX old.album_entries_by_album ON album_entries (album);"
            "CREATE TABLE old.album_folders ("
            " path TEXT PRIMARY KEY, device INTEGER NOT NULL, inode INTEGER NOT NULL) WITHOUT ROWID;"
            "INSERT INTO old.album_entries SELECT * FROM main.album_entries;"
            "INSERT INTO old.album_folders SELECT * FROM main.album_folders;"
            "DELETE FROM main.album_entries; DELETE FROM main.album_folders;");
  ASSERT_TRUE(fs::exists(old));

  standin_->change_albums({{"op", "remove"}, {"id", "A"}, {"assets", {"P1"}}});
  const ZelnorResult second = run();
  ASSERT_EQ(second.status, 0) << second.out;
  EXPECT_EQ(names_below(albums()), (std::set<std::string>{"Album/", "Album/IMG_0002.JPG"}));
  EXPECT_EQ(count_lines_with(second.out, ", 0 album entries made, 1 removed"), 1) << second.out;
  EXPECT_FALSE(fs::exists(old));

  // The folder made before the move is still known: it goes with its album.
  standin_->change_albums({{"op", "delete"}, {"id", "A"}});
  ASSERT_EQ(run().status, 0);
  EXPECT_FALSE(fs::exists(albums() / "Album"));
}

// A kill between making a folder and recording what was made leaves the
// folder planned in the manifest and its entries unrecorded: the next pass
// takes both as its own, so they still go when their album does.
TEST_F(AlbumFoldersTest, AFolderPlannedBeforeACrashIsRemovedWithItsAlbum) {
  start_albums(json::array({photo("P1", "IMG_0001.JPG", BASE_MS, {"A"})}),
               json::array({folder("F", "Trips"), album("A", "Rome", "F")}));
  ASSERT_EQ(run().status, 0);
  ASSERT_TRUE(fs::exists(albums() / "Trips" / "Rome" / "IMG_0001.JPG"));
  // The killed pass kept no change token: the next one walks.
  on_record("UPDATE album_folders SET device = 0, inode = 0; DELETE FROM album_entries; DELETE FROM change_tokens;");

  ASSERT_EQ(run().status, 0);
  EXPECT_EQ(names_below(albums()), (std::set<std::string>{"Trips/", "Trips/Rome/", "Trips/Rome/IMG_0001.JPG"}));
  standin_->change_albums({{"op", "delete"}, {"id", "A"}});
  const ZelnorResult last = run();
  ASSERT_EQ(last.status, 0) << last.out;
  EXPECT_FALSE(fs::exists(albums() / "Trips" / "Rome")) << last.out;
}

}  // namespace
}  // namespace zelnor::testing
