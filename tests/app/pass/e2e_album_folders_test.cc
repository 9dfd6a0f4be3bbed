// Albums as folders, end to end: the real program against the stand-in,
// album edits between runs, and a look at every inode it left.

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <set>
#include <sstream>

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

  // A run with album folders into `directory`, with faults asked of the
  // shim laid before the C library (tests/shim/fault_shim.c).
  ZelnorResult run_in(const fs::path& directory, std::vector<std::string> options = {},
                      std::vector<std::pair<std::string, std::string>> faults = {}) {
    std::vector<std::string> args = {"--password-provider", "parameter", "--no-progress-bar", "-u", "user@example.com",
                                     "-p", "password", "--cookie-directory", cookies_.path().string(), "-d",
                                     directory.string(), "--album-folders"};
    args.insert(args.end(), options.begin(), options.end());
    faults.emplace_back("ZELNOR_SERVICE_ORIGIN", standin_->origin());
    faults.emplace_back("ZELNOR_BACKOFF_UNIT_MS", "10");
    if (faults.size() > 2) lay_fault_shim(faults);
    return run_zelnor(args, faults, work_.path());
  }
  ZelnorResult run_with(std::vector<std::pair<std::string, std::string>> faults, std::vector<std::string> options = {}) {
    return run_in(download_dir(), std::move(options), std::move(faults));
  }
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
            "INSERT INTO old.album_entries SELECT path, album, asset, library, wanted, kind, device, inode, target"
            " FROM main.album_entries;"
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

// An album copy is known by the hash of its bytes: the user's edit in place
// (the inode stays) or a replacement that got the freed inode number again
// is left alone when the album changes, and forgotten: the name is theirs.
TEST_F(AlbumFoldersTest, CopiesEditedOrReplacedByTheUserStayWhenTheAlbumChanges) {
  start_albums(json::array({photo("P1", "IMG_0001.JPG", BASE_MS, {"A"}), photo("P2", "IMG_0002.JPG", BASE_MS, {"A"}),
                            photo("P3", "IMG_0003.JPG", BASE_MS, {"A"})}),
               json::array({album("A", "Album")}));
  ASSERT_EQ(run({"--album-links", "copy"}).status, 0);
  const fs::path edited = albums() / "Album" / "IMG_0001.JPG";
  const fs::path replaced = albums() / "Album" / "IMG_0002.JPG";
  ASSERT_EQ(read_bytes(edited), "bytes of P1");
  ASSERT_EQ(node_of(edited).links, 1U);

  const std::uint64_t inode = node_of(edited).inode;
  {
    std::ofstream out(edited, std::ios::binary | std::ios::trunc);  // writes into the same inode
    out << "my edit of P1";
  }
  ASSERT_EQ(node_of(edited).inode, inode);
  fs::remove(replaced);
  std::ofstream(replaced, std::ios::binary) << "my own file";
  // As ext4 gives a freed inode number out again at once: the row's inode is the new file's.
  on_record("UPDATE album_entries SET inode = " + std::to_string(node_of(replaced).inode) + " WHERE path = '" +
            replaced.string() + "'");

  standin_->change_albums({{"op", "remove"}, {"id", "A"}, {"assets", {"P1", "P2", "P3"}}});
  const ZelnorResult second = run({"--album-links", "copy"});
  ASSERT_EQ(second.status, 0) << second.out;
  EXPECT_EQ(read_bytes(edited), "my edit of P1");
  EXPECT_EQ(read_bytes(replaced), "my own file");
  EXPECT_FALSE(fs::exists(albums() / "Album" / "IMG_0003.JPG")) << second.out;
  EXPECT_EQ(count_lines_with(second.out, "it is no longer the entry zelnor made"), 2) << second.out;
  EXPECT_EQ(count_lines_with(second.out, ", 0 album entries made, 1 removed"), 1) << second.out;

  // Forgotten: back in the album, the photo's copy takes the next free name.
  standin_->change_albums({{"op", "add"}, {"id", "A"}, {"assets", {"P1"}}});
  ASSERT_EQ(run({"--album-links", "copy"}).status, 0);
  EXPECT_EQ(read_bytes(edited), "my edit of P1");
  EXPECT_EQ(read_bytes(albums() / "Album" / "IMG_0001 (2).JPG"), "bytes of P1");
}

// Copies are flushed before they get their name, and the folder before the
// record counts on the names in it.
TEST_F(AlbumFoldersTest, CopiesAndTheirFoldersAreOnDiskBeforeTheyAreRecorded) {
  start_albums(json::array({photo("P1", "IMG_0001.JPG", BASE_MS, {"A"}), photo("P2", "IMG_0002.JPG", BASE_MS, {"A"})}),
               json::array({album("A", "Album")}));
  ASSERT_EQ(zelnor({}).status, 0);
  const fs::path trace = work_.path() / "trace.txt";
  const ZelnorResult result = run_with({{"ZELNOR_FAULT_TRACE", trace.string()}}, {"--album-links", "copy"});
  ASSERT_EQ(result.status, 0) << result.out;

  const std::vector<std::string> lines = lines_of(trace);
  const std::string folder = (albums() / "Album").string();
  int links = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (!lines[i].starts_with("linkat " + folder + "/")) continue;
    ++links;
    // The last flush before the name is the unnamed copy's, in that folder.
    std::string flushed;
    for (std::size_t j = i; j-- > 0 && !lines[j].starts_with("linkat ");) {
      if (lines[j].starts_with("fsync ")) {
        flushed = lines[j];
        break;
      }
    }
    EXPECT_TRUE(flushed.starts_with("fsync " + folder + "/#") && flushed.ends_with("(deleted)"))
        << lines[i] << " after " << flushed;
    // The folder is flushed before the record is written again.
    bool folder_flushed = false;
    for (std::size_t j = i + 1; j < lines.size() && !lines[j].starts_with("record "); ++j) {
      folder_flushed = folder_flushed || lines[j] == "fsync " + folder;
    }
    EXPECT_TRUE(folder_flushed) << lines[i];
  }
  EXPECT_EQ(links, 2) << read_bytes(trace);
}

// An album folder replaced by a link, to the library's own date folder or to
// a folder outside the tree: nothing behind the link is removed when the
// album changes, and no entry is made through it.
TEST_F(AlbumFoldersTest, AnAlbumFolderReplacedByALinkLeadsNowhere) {
  start_albums(json::array({photo("P7", "IMG_0007.JPG", BASE_MS, {"OSLO"}),
                            photo("P8", "IMG_0008.JPG", BASE_MS, {"OSLO", "HOME"}),
                            photo("P9", "IMG_0009.JPG", BASE_MS, {"AWAY"})}),
               json::array({folder("TRIPS", "Trips"), album("OSLO", "Oslo", "TRIPS"), album("AWAY", "Away"),
                            album("HOME", "Home")}));
  ASSERT_EQ(run().status, 0);
  // The library's date folder in place of the album folder.
  fs::remove_all(albums() / "Trips" / "Oslo");
  fs::create_directory_symlink(download_dir() / date_folder(BASE_MS), albums() / "Trips" / "Oslo");
  // The album folder moved out of the tree, a link left in its place, and
  // more of the user's files beside the moved entry.
  const fs::path outside = downloads_.path() / "outside";
  fs::rename(albums() / "Away", outside);
  for (int i = 1; i <= 5; ++i) std::ofstream(outside / ("IMG_000" + std::to_string(i) + ".JPG")) << "mine";
  fs::create_directory_symlink(outside, albums() / "Away");
  const auto outside_before = nodes_below(outside);

  standin_->change_albums(json::array({{{"op", "remove"}, {"id", "OSLO"}, {"assets", {"P7"}}},
                                       {{"op", "delete"}, {"id", "AWAY"}}}));
  const ZelnorResult second = run();
  // Oslo still wants P8's entry, which cannot be made through a link.
  EXPECT_EQ(second.status, 3) << second.out;
  EXPECT_EQ(count_lines_with(second.out, "Could not make the entries of album Trips/Oslo"), 1) << second.out;
  EXPECT_EQ(count_lines_with(second.out, "Removed album entry"), 0) << second.out;
  EXPECT_EQ(read_bytes(library(BASE_MS, "IMG_0007.JPG")), "bytes of P7");
  EXPECT_EQ(read_bytes(library(BASE_MS, "IMG_0008.JPG")), "bytes of P8");
  EXPECT_EQ(nodes_below(outside), outside_before);
  EXPECT_TRUE(fs::is_symlink(albums() / "Trips" / "Oslo"));
  EXPECT_TRUE(fs::is_symlink(albums() / "Away"));

  // The albums folder itself moved away and a link left in its place: one line for the pass.
  const fs::path moved = downloads_.path() / "moved-albums";
  fs::rename(albums(), moved);
  fs::create_directory_symlink(moved, albums());
  standin_->change_albums({{"op", "remove"}, {"id", "HOME"}, {"assets", {"P8"}}});
  const ZelnorResult third = run();
  EXPECT_EQ(third.status, 3) << third.out;
  EXPECT_EQ(count_lines_with(third.out, "Album folders stopped: " + albums().string() + " is a symbolic link"), 1)
      << third.out;
  EXPECT_EQ(count_lines_with(third.out, "ERROR"), 1) << third.out;
  EXPECT_EQ(read_bytes(moved / "Home" / "IMG_0008.JPG"), "bytes of P8");
}

// A pass killed at a chosen link or removal: what it made and what it
// emptied is found and settled by the next pass.
TEST_F(AlbumFoldersTest, KilledAtALinkOrARemovalTheNextPassSettlesWhatWasLeft) {
  start_albums(json::array({photo("P1", "IMG_0001.JPG", BASE_MS, {"A"}), photo("P2", "IMG_0002.JPG", BASE_MS, {"A"}),
                            photo("P3", "IMG_0003.JPG", BASE_MS, {"B"})}),
               json::array({album("A", "A"), folder("YEARS", "Years"), album("B", "Album 06", "YEARS")}));
  ASSERT_EQ(zelnor({}).status, 0);

  // Killed before the second link: the first is made, the second only planned.
  const ZelnorResult before = run_with({{"ZELNOR_FAULT_KILL", "linkat:IMG_0002.JPG"}});
  ASSERT_EQ(before.status, 137) << before.out;
  EXPECT_EQ(names_below(albums()), (std::set<std::string>{"A/", "A/IMG_0001.JPG"}));
  // Killed just after it, before anything recorded it as made.
  const ZelnorResult after = run_with({{"ZELNOR_FAULT_KILL", "linkat:IMG_0002.JPG:after"}});
  ASSERT_EQ(after.status, 137) << after.out;
  EXPECT_EQ(names_below(albums()), (std::set<std::string>{"A/", "A/IMG_0001.JPG", "A/IMG_0002.JPG"}));

  // The entry made by the killed pass is known: it goes when its photo leaves.
  standin_->change_albums({{"op", "remove"}, {"id", "A"}, {"assets", {"P2"}}});
  const ZelnorResult next = run();
  ASSERT_EQ(next.status, 0) << next.out;
  EXPECT_EQ(names_below(albums()), (std::set<std::string>{"A/", "A/IMG_0001.JPG", "Years/", "Years/Album 06/",
                                                          "Years/Album 06/IMG_0003.JPG"}));

  // Killed just after removing the last entry of a deleted album: its emptied folders go in the next pass.
  standin_->change_albums({{"op", "delete"}, {"id", "B"}});
  const ZelnorResult emptied = run_with({{"ZELNOR_FAULT_KILL", "unlinkat:IMG_0003.JPG:after"}});
  ASSERT_EQ(emptied.status, 137) << emptied.out;
  EXPECT_EQ(names_below(albums()), (std::set<std::string>{"A/", "A/IMG_0001.JPG", "Years/", "Years/Album 06/"}));
  const ZelnorResult last = run();
  ASSERT_EQ(last.status, 0) << last.out;
  EXPECT_EQ(names_below(albums()), (std::set<std::string>{"A/", "A/IMG_0001.JPG"}));
}

// A user's file where an entry was: the entry takes the next free name in
// the same pass, without an error.
TEST_F(AlbumFoldersTest, AUsersFileAtAnEntrysNameIsPassedOverInTheSamePass) {
  start_albums(json::array({photo("P9", "IMG_0009.JPG", BASE_MS, {"FAMILY"})}),
               json::array({album("FAMILY", "Family")}));
  ASSERT_EQ(run().status, 0);
  const fs::path entry = albums() / "Family" / "IMG_0009.JPG";
  fs::remove(entry);
  std::ofstream(entry) << "mine";

  // Nothing changed in the cloud: only a walk's album pass looks again.
  const ZelnorResult second = run({"--full-walk"});
  ASSERT_EQ(second.status, 0) << second.out;
  EXPECT_EQ(count_lines_with(second.out, ", 1 album entries made, 0 removed"), 1) << second.out;
  EXPECT_EQ(read_bytes(entry), "mine");
  EXPECT_EQ(node_of(albums() / "Family" / "IMG_0009 (2).JPG").inode, node_of(library(BASE_MS, "IMG_0009.JPG")).inode);
  const ZelnorResult third = run({"--full-walk"});
  ASSERT_EQ(third.status, 0) << third.out;
  EXPECT_EQ(count_lines_with(third.out, "album entries made"), 0) << third.out;
}

// One account, two download folders in turn: album folders under one are
// never touched by a pass for the other, although one record holds both.
TEST_F(AlbumFoldersTest, AlbumFoldersUnderTwoDownloadFoldersLeaveEachOtherAlone) {
  start_albums(json::array({photo("P1", "IMG_0001.JPG", BASE_MS, {"A"}), photo("P2", "IMG_0002.JPG", BASE_MS, {"A"})}),
               json::array({album("A", "Album"), album("B", "Other")}));
  const fs::path first = downloads_.path() / "photos1";
  const fs::path second = downloads_.path() / "photos2";
  ASSERT_EQ(run_in(first).status, 0);
  const auto before = nodes_below(first);
  ASSERT_EQ(names_below(first / "Albums"), (std::set<std::string>{"Album/", "Album/IMG_0001.JPG", "Album/IMG_0002.JPG"}));

  standin_->change_albums({{"op", "remove"}, {"id", "A"}, {"assets", {"P1"}}});
  const ZelnorResult other = run_in(second);
  ASSERT_EQ(other.status, 0) << other.out;
  EXPECT_EQ(count_lines_with(other.out, "Removed album entry"), 0) << other.out;
  EXPECT_EQ(count_lines_with(other.out, "recorded outside " + (second / "Albums").string()), 1) << other.out;
  EXPECT_EQ(nodes_below(first), before);
  EXPECT_EQ(names_below(second / "Albums"), (std::set<std::string>{"Album/", "Album/IMG_0002.JPG"}));
}

// The record's disk fills up during the album pass: one line, status 3, and
// the next pass with room finishes the job with nothing lost or left over.
TEST_F(AlbumFoldersTest, AFullDiskUnderTheRecordEndsTheAlbumPassWithOneLine) {
  start_albums(json::array({photo("P1", "IMG_0001.JPG", BASE_MS, {"A"}), photo("P2", "IMG_0002.JPG", BASE_MS, {"A"}),
                            photo("P3", "IMG_0003.JPG", BASE_MS, {"B"})}),
               json::array({album("A", "One"), album("B", "Two")}));
  ASSERT_EQ(zelnor({}).status, 0);
  const ZelnorResult full = run_with({{"ZELNOR_FAULT_FULL", "linkat:IMG_0001.JPG"}});
  EXPECT_EQ(full.status, 3) << full.out << full.err;
  EXPECT_EQ(count_lines_with(full.out, "Album folders stopped"), 1) << full.out;
  EXPECT_EQ(count_lines_with(full.out + full.err, "unexpected error"), 0) << full.out << full.err;
  EXPECT_EQ(count_lines_with(full.out, "Summary:"), 1) << full.out;

  const ZelnorResult next = run();
  ASSERT_EQ(next.status, 0) << next.out;
  EXPECT_EQ(names_below(albums()), (std::set<std::string>{"One/", "One/IMG_0001.JPG", "One/IMG_0002.JPG", "Two/",
                                                          "Two/IMG_0003.JPG"}));
  // The entry made while the record could not say so is known all the same.
  standin_->change_albums({{"op", "remove"}, {"id", "A"}, {"assets", {"P1"}}});
  ASSERT_EQ(run().status, 0);
  EXPECT_FALSE(fs::exists(albums() / "One" / "IMG_0001.JPG"));
}

}  // namespace
}  // namespace zelnor::testing
