// What proves an album entry to be the one made, and folders reached only
// through real folders.
#include "app/albums/album_links.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "app/albums/album_disk.h"
#include "support/temp_dir.h"

namespace zelnor {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// The temporary stream closes at the end of the statement, so the bytes are in the file before the
// caller goes on. An existing file is emptied first and keeps its inode.
void write_file(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// Writes over the file's bytes in place: the inode stays, as `cp` over it keeps it.
void overwrite_in_place(const fs::path& path, const std::string& text) {
  // Without O_CREAT the entry must already exist, and O_TRUNC drops the old tail: "my edit" is 7
  // bytes and would otherwise leave 10 of the 17 in "the photo's bytes".
  const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC);
  // A failed ASSERT here returns from this helper only; the calling test records the failure and
  // runs on.
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(fd);
}

// Gives each test a temporary directory with one library file and an empty album folder beside it.
// The album folder stays open in folder_, and entries are made and checked relative to its
// descriptor, so folder_ must stay valid for as long as at() is used.
class AlbumLinksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_.path() / "library");
    fs::create_directories(dir_.path() / "album");
    library_ = (dir_.path() / "library" / "IMG_0001.JPG").string();
    write_file(library_, "the photo's bytes");
    // The folder has to exist before it can be held, which is why both directories are created
    // first.
    folder_ = HeldFolder::open_path((dir_.path() / "album").string(), error_);
    ASSERT_TRUE(folder_.valid()) << error_.message();
  }

  // Names one entry in two ways at once: by descriptor and bare name, and by full path. Both have
  // to point to the same place.
  EntryAt at(const std::string& name) const { return {folder_.fd(), name, (dir_.path() / "album" / name).string()}; }
  fs::path entry_path(const std::string& name) const { return dir_.path() / "album" / name; }

  // Makes an entry of the library file under a temporary name of its own, such as ".copy.JPG.tmp"
  // for "copy.JPG". A failure is reported without stopping the test, and the caller then gets a
  // default identity.
  EntryIdentity make(AlbumLinkKind kind, const std::string& name) {
    auto made = make_entry(kind, library_, at(name), "." + name + ".tmp", error_);
    EXPECT_TRUE(made) << error_.message();
    return made ? made->identity : EntryIdentity{};
  }

  TempDir dir_;
  std::string library_;
  HeldFolder folder_;
  std::error_code error_;
};

// Each case makes an entry, lets `meanwhile` change the disk or the recorded identity, and then
// asks entry_proven whether the entry is still the one recorded. The recorded identity stands for
// the manifest row, so changing it imitates a row that knows less or a file system that reuses
// inodes.
TEST_F(AlbumLinksTest, OnlyTheEntryAsMadeIsProvenForRemoval) {
  struct Case {
    const char* name;
    AlbumLinkKind kind;
    // What happens between making and removing; it may rewrite what the row recorded.
    std::function<void(const fs::path& library, const fs::path& entry, EntryIdentity& recorded)> meanwhile;
    bool proven;
    // Set for the cases whose expected answer depends on a recorded birth time; they are skipped
    // where `born` comes back as 0.
    bool needs_birth_times = false;
  };
  const auto nothing = [](const fs::path&, const fs::path&, EntryIdentity&) {};
  const auto replace = [](const fs::path& entry, const std::string& text) {
    fs::remove(entry);
    write_file(entry, text);
  };
  // The replacement took the freed inode number, as ext4 gives it out again at once.
  const auto inode_reused = [](const fs::path& entry, EntryIdentity& recorded) {
    // lstat reads the entry itself and would not follow a symbolic link. Writing the new numbers
    // into the row gives the same result on file systems that do not reuse inodes at once; `born`
    // and `sha256` keep their recorded values.
    struct stat info {};
    ASSERT_EQ(::lstat(entry.c_str(), &info), 0);
    recorded.device = info.st_dev;
    recorded.inode = info.st_ino;
  };
  // The cases that capture by reference use `replace` and `inode_reused`, so those two must
  // outlive the loop below.
  const std::vector<Case> cases = {
      {"copy as made", AlbumLinkKind::COPY, nothing, true},
      {"copy edited in place", AlbumLinkKind::COPY,
       [](const fs::path&, const fs::path& entry, EntryIdentity&) { overwrite_in_place(entry, "my edit"); }, false},
      {"copy replaced, its inode used again", AlbumLinkKind::COPY,
       [&](const fs::path&, const fs::path& entry, EntryIdentity& recorded) {
         // The replacement comes first, since the inode to record is that of the new file. Only
         // the content then differs from what the row says.
         replace(entry, "another file");
         inode_reused(entry, recorded);
       },
       false},
      {"copy replaced by the same bytes", AlbumLinkKind::COPY,
       [&](const fs::path&, const fs::path& entry, EntryIdentity&) { replace(entry, "the photo's bytes"); }, true},
      {"copy of an earlier version's row, still the library's bytes", AlbumLinkKind::COPY,
       [](const fs::path&, const fs::path&, EntryIdentity& recorded) { recorded.sha256.clear(); }, true},
      {"copy of an earlier version's row, edited", AlbumLinkKind::COPY,
       [](const fs::path&, const fs::path& entry, EntryIdentity& recorded) {
         recorded.sha256.clear();
         overwrite_in_place(entry, "my edit");
       },
       false},
      {"copy of an earlier version's row, library gone", AlbumLinkKind::COPY,
       [](const fs::path& library, const fs::path&, EntryIdentity& recorded) {
         // With no hash in the row, the library file is what the copy can be compared with. Once
         // that is removed too, nothing proves the copy, even though its bytes are untouched.
         recorded.sha256.clear();
         fs::remove(library);
       },
       false},
      {"hard link beside its library file", AlbumLinkKind::HARD, nothing, true},
      {"hard link whose library file was removed", AlbumLinkKind::HARD,
       [](const fs::path& library, const fs::path&, EntryIdentity&) { fs::remove(library); }, true, true},
      {"hard link of an earlier version's row, library file removed", AlbumLinkKind::HARD,
       [](const fs::path& library, const fs::path&, EntryIdentity& recorded) {
         // A birth time of 0 means none was recorded. The case above, with a birth time, is proven
         // after the library file is gone; this one is not.
         recorded.born = 0;
         fs::remove(library);
       },
       false},
      {"hard link replaced, its inode used again, library file removed", AlbumLinkKind::HARD,
       [&](const fs::path& library, const fs::path& entry, EntryIdentity& recorded) {
         // Removing the library file leaves the entry as the last link to the photo, so replacing
         // the entry really frees the inode. Device and inode match the row afterwards, which
         // leaves the birth time to tell the files apart.
         fs::remove(library);
         replace(entry, "another file");
         inode_reused(entry, recorded);
       },
       false, true},
      {"symbolic link as made", AlbumLinkKind::SYMBOLIC, nothing, true},
      {"symbolic link pointed elsewhere", AlbumLinkKind::SYMBOLIC,
       [](const fs::path&, const fs::path& entry, EntryIdentity&) {
         fs::remove(entry);
         // The target need not exist: the link is judged by where it points, and this is no longer
         // the library file.
         fs::create_symlink("../library/other.JPG", entry);
       },
       false},
      {"symbolic link replaced by a file", AlbumLinkKind::SYMBOLIC,
       [&](const fs::path&, const fs::path& entry, EntryIdentity&) { replace(entry, "the photo's bytes"); }, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Some cases remove the library file, so it is written again before each one. The counter
    // gives each case a fresh entry name, because a name already taken would be refused.
    write_file(library_, "the photo's bytes");
    const std::string name = "entry" + std::to_string(++n) + ".JPG";
    EntryIdentity recorded = make(c.kind, name);
    // This has to be asked before `meanwhile` runs, as a case may set `born` to 0 itself.
    if (c.needs_birth_times && recorded.born == 0) {
      std::cout << "skipped (no birth times here): " << c.name << "\n";
      continue;
    }
    c.meanwhile(library_, entry_path(name), recorded);
    EXPECT_EQ(entry_proven(at(name), recorded, library_), c.proven);
  }
}

// Checks the finished copy against a fixed hash and by reading it back, then tries to make entries
// over a name already in use.
TEST_F(AlbumLinksTest, ACopyIsWholeAndFlushedUnderItsNameAndNeverReplacesOne) {
  const EntryIdentity made = make(AlbumLinkKind::COPY, "copy.JPG");
  // printf "the photo's bytes" | sha256sum
  EXPECT_EQ(made.sha256, "4b0a20386788fafe8088bf8010e58af8721da412042aa8a8a9f43ca4d02a3b0f");
  std::ifstream in(entry_path("copy.JPG"));
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "the photo's bytes");
  // The same bytes give the same hash, whatever file holds them.
  const int fd = ::open(library_.c_str(), O_RDONLY);
  EXPECT_EQ(sha256_of(fd), made.sha256);
  ::close(fd);

  // A name taken is refused, for each kind, and what holds it stays.
  write_file(entry_path("taken.JPG"), "mine");
  // The three kinds are tried on the same name in turn, so the final content check covers them
  // all.
  for (const AlbumLinkKind kind : {AlbumLinkKind::HARD, AlbumLinkKind::SYMBOLIC, AlbumLinkKind::COPY}) {
    std::error_code error;
    EXPECT_FALSE(make_entry(kind, library_, at("taken.JPG"), ".taken.tmp", error));
    EXPECT_EQ(error, std::errc::file_exists);
  }
  std::ifstream mine(entry_path("taken.JPG"));
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(mine), {}), "mine");
  EXPECT_FALSE(fs::exists(entry_path(".taken.tmp")));
}

// Builds real folders, links and a plain file below the albums folder, then opens paths through
// AlbumsRoot and compares the errors.
TEST(AlbumsRootTest, FoldersAreReachedOnlyThroughRealFolders) {
  TempDir dir;
  const fs::path download = dir.path() / "photos";
  const fs::path outside = dir.path() / "outside";
  fs::create_directories(download / "2024/05/01");
  fs::create_directories(download / "Albums/Trips/Rome");
  fs::create_directories(outside / "inner");
  // This link stays inside the download folder, while the next one leaves it. Both are refused, so
  // where a link leads makes no difference.
  fs::create_directory_symlink(download / "2024/05/01", download / "Albums/Trips/Oslo");
  fs::create_directory_symlink(outside, download / "Albums/Elsewhere");
  write_file(download / "Albums/Trips/file", "not a folder");

  AlbumsRoot root((download / "Albums").string(), download.string());
  struct Case {
    std::string path;
    std::errc expected;  // errc{} when the folder opens
  };
  const std::vector<Case> cases = {
      {"Albums", std::errc{}},
      {"Albums/Trips/Rome", std::errc{}},
      {"Albums/Trips/Oslo", std::errc::not_a_directory},
      {"Albums/Elsewhere/inner", std::errc::not_a_directory},
      {"Albums/Trips/file", std::errc::not_a_directory},
      {"Albums/Trips/Missing", std::errc::no_such_file_or_directory},
      {"2024/05/01", std::errc::invalid_argument},  // not below the albums folder
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    std::error_code error;
    HeldFolder folder = root.open((download / c.path).string(), error);
    EXPECT_EQ(folder.valid(), c.expected == std::errc{});
    if (c.expected == std::errc::not_a_directory) {
      // Linux says ENOTDIR or ELOOP for a link opened as a folder without following it.
      EXPECT_TRUE(error == std::errc::not_a_directory || error == std::errc::too_many_symbolic_link_levels)
          << error.message();
    } else if (c.expected != std::errc{}) {
      EXPECT_EQ(error, c.expected) << error.message();
    }
  }

  // Making a folder below a link is refused too, and nothing appears behind it.
  std::error_code error;
  // Shared by both make calls below: the exact list expected at the end also shows that the
  // refused attempt reported no folder.
  std::vector<std::string> made;
  HeldFolder inside = root.make((download / "Albums/Trips/Oslo/New").string(),
                                [&](const MadeFolder& folder) { made.push_back(folder.path); }, error);
  EXPECT_FALSE(inside.valid());
  EXPECT_FALSE(fs::exists(download / "2024/05/01/New"));
  HeldFolder fresh = root.make((download / "Albums/Years/2024").string(),
                               [&](const MadeFolder& folder) { made.push_back(folder.path); }, error);
  EXPECT_TRUE(fresh.valid()) << error.message();
  // Neither folder existed, so both are reported, the parent before its child.
  EXPECT_EQ(made, (std::vector<std::string>{(download / "Albums/Years").string(),
                                            (download / "Albums/Years/2024").string()}));

  // The albums folder itself replaced by a link is no albums folder.
  fs::rename(download / "Albums", dir.path() / "moved");
  // The real Trips/Rome is still there behind the link, so a missing folder cannot be the reason
  // for the refusal.
  fs::create_directory_symlink(dir.path() / "moved", download / "Albums");
  AlbumsRoot linked((download / "Albums").string(), download.string());
  EXPECT_FALSE(linked.open((download / "Albums/Trips/Rome").string(), error).valid());
}

}  // namespace
}  // namespace zelnor
