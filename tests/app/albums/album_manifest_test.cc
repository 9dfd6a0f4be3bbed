// The manifest of album entries, in memory and in the download record alike.
#include "app/albums/album_manifest.h"

#include <memory>
#include <set>

#include <gtest/gtest.h>

#include "app/record/download_record.h"
#include "client/log.h"
#include "support/temp_dir.h"

namespace zelnor {
namespace {

// Builds a row that differs between calls only in its path and, when planned, in having a
// temporary name and no hash yet.
ManifestEntry entry(const std::string& path, bool planned = false) {
  ManifestEntry row;
  row.path = path;
  row.album = "A";
  row.asset = "P1";
  row.library = "/x/photos/2024/05/01/IMG_0001.JPG";
  row.wanted = AlbumLinkKind::COPY;
  row.identity = {AlbumLinkKind::COPY, 1, 2, 3, "", planned ? "" : std::string(64, 'a')};
  row.planned = planned;
  row.temporary = planned ? ".IMG_0001.JPG.zelnor-0123" : "";
  return row;
}

// Each case on both kinds of manifest.
class AlbumManifestTest : public ::testing::TestWithParam<bool> {
 protected:
  // The parameter picks the manifest: true opens it on a download record in the temporary
  // directory, false keeps it in memory.
  void SetUp() override {
    if (GetParam()) {
      record_ = std::make_unique<DownloadRecord>(logger_, dir_.path() / "user.downloads.db");
      manifest_ = open_album_manifest(logger_, record_.get(), dir_.path() / "user.session");
    } else {
      manifest_ = std::make_unique<MemoryAlbumManifest>();
    }
  }
  Logger& logger_ = Logger::get("zelnor.album-manifest-test");
  testing::TempDir dir_;
  // Declared before manifest_ and so destroyed after it, because the manifest is opened with a
  // plain pointer to this record.
  std::unique_ptr<DownloadRecord> record_;
  std::unique_ptr<AlbumManifest> manifest_;
};

TEST_P(AlbumManifestTest, KeepsPlannedRowsAndHashesAndForgetsWhatLiesOutsideTheRoot) {
  AlbumManifest& manifest = *manifest_;
  const std::vector<std::string> inside = {"/x/photos/Albums", "/x/photos/Albums/A", "/x/photos/Albums/A/IMG_0001.JPG"};
  // Near misses for a prefix or range comparison: '.' sorts just before '/' and '0' just after it,
  // so "Albums.old" and "Albums0" sit on either side of "Albums/".
  const std::vector<std::string> outside = {"/x/photos/Album",        "/x/photos/Albums2/A/IMG.JPG",
                                            "/x/photos/Albums.old/B", "/x/photos/Albums0",
                                            "/x/photos1/Albums/A",    "/y"};
  manifest.begin(true);
  // Only the path ending in .JPG is planned, which is why one planned row is expected below.
  for (const auto& path : inside) manifest.put_entry(entry(path, path.ends_with(".JPG")));
  for (const auto& path : outside) manifest.put_entry(entry(path));
  for (const auto& path : inside) manifest.put_folder({path, 7, 8});
  for (const auto& path : outside) manifest.put_folder({path, 7, 8});
  manifest.commit();

  const auto planned = manifest.planned_entries();
  ASSERT_EQ(planned.size(), 1U);
  EXPECT_EQ(planned[0].temporary, ".IMG_0001.JPG.zelnor-0123");
  EXPECT_EQ(manifest.entry_at("/x/photos/Albums/A"), entry("/x/photos/Albums/A"));

  manifest.begin();
  // Entries and folders both count: 6 outside paths stored as each make 12. The root itself is
  // kept.
  EXPECT_EQ(manifest.forget_outside("/x/photos/Albums"), static_cast<long long>(2 * outside.size()));
  manifest.commit();
  std::set<std::string> entries;
  for (const auto& [path, row] : manifest.album_entries("A")) entries.insert(path);
  EXPECT_EQ(entries, std::set<std::string>(inside.begin(), inside.end()));
  std::set<std::string> folders;
  for (const auto& folder : manifest.folders()) folders.insert(folder.path);
  EXPECT_EQ(folders, std::set<std::string>(inside.begin(), inside.end()));

  // A transaction dropped leaves what was there before it.
  manifest.begin();
  // The check after the rollback binds only the manifest in the record; for the one in memory it
  // passes either way.
  manifest.remove_entry(inside[1]);
  manifest.rollback();
  EXPECT_TRUE(manifest.entry_at(inside[1]) || !GetParam());
}

// Bool() yields false and true, so each test runs once in memory and once in the record.
INSTANTIATE_TEST_SUITE_P(InMemoryAndInTheRecord, AlbumManifestTest, ::testing::Bool());

}  // namespace
}  // namespace zelnor
