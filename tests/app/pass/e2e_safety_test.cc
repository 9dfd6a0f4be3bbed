// What the program deletes, in the cloud and on disk, when things go wrong:
// failed downloads, print-only mode, its own deletions and look-alike files.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/pass/e2e_support.h"

namespace zelnor::testing {
namespace {

// One photo 20 days old with an original and a medium version.
json old_photo_with_medium() {
  return json::array({text_asset("OLD", "IMG_0600.JPG", now_ms() - 20 * DAY_MS,
                                 {{"original", text_version("original bytes")},
                                  {"medium", text_version("medium", "public.jpeg")}})});
}

TEST_F(EndToEndTest, CloudDeletionWaitsForEveryRequestedVersion) {
  const json failing_original = {{"path", "/resOriginal"}, {"status", 404}, {"times", 0}};
  const struct {
    const char* name;
    std::vector<std::string> options;
    std::vector<std::string> global_options;
    json fault;
  } cases[] = {
      // The medium comes last and succeeds; the original failed before it.
      {"delete after download, original failed", {"--size", "original", "--size", "medium", "--delete-after-download"},
       {}, failing_original},
      {"keep window, original failed", {"--size", "original", "--size", "medium", "--keep-icloud-recent-days", "10"},
       {}, failing_original},
      {"keep window, print-only", {"--keep-icloud-recent-days", "10"}, {"--only-print-filenames"}, nullptr},
  };
  for (const auto& c : cases) {
    start(old_photo_with_medium());
    if (!c.fault.is_null()) standin_->add_fault(c.fault);
    const ZelnorResult result = zelnor(c.options, c.global_options);
    EXPECT_TRUE(deleted_by_client(*standin_).empty()) << c.name << "\n" << result.out;
    EXPECT_TRUE(standin_->requests_to("/records/modify").empty()) << c.name;
    if (c.global_options.empty()) {
      EXPECT_EQ(count_lines_with(
                    result.out, "INFO     Keeping IMG_0600.JPG in iCloud: no local file is known to hold it"),
                1)
          << c.name << "\n" << result.out;
    }
  }
}

TEST_F(EndToEndTest, KeepWindowDeletesOnceEveryVersionIsOnDisk) {
  start(old_photo_with_medium());
  const ZelnorResult result =
      zelnor({"--size", "original", "--size", "medium", "--keep-icloud-recent-days", "10"});
  ASSERT_EQ(result.status, 0) << result.out;
  EXPECT_EQ(deleted_by_client(*standin_), std::vector<std::string>{"OLD-A"}) << result.out;
  EXPECT_EQ(tree().size(), 2u);
}

// A thumbnail is no copy of a photo: a cloud deletion needs the original,
// the live-photo video and the RAW alternative on disk, whatever --size asks.
TEST_F(EndToEndTest, OnlyTheOriginalsOnDiskLetAPhotoGoFromICloud) {
  const json live = json::array({text_asset("LIVE", "IMG_0660.HEIC", BASE_MS,
                                            {{"original", text_version("heic original", "public.heic")},
                                             {"thumb", text_version("thumb", "public.jpeg")},
                                             {"live_original", text_version("video", "com.apple.quicktime-movie")}})});
  const json raw_pair = json::array({text_asset("PAIR", "IMG_0661.JPG", BASE_MS,
                                                {{"original", text_version("jpeg bytes", "public.jpeg")},
                                                 {"alternative", text_version("raw bytes", "com.adobe.raw-image")}})});
  const struct {
    const char* name;
    json assets;
    std::vector<std::string> options;
    const char* kept;  // what the line names; null: deleted
  } cases[] = {
      {"thumb only", live, {"--size", "thumb"}, "original"},
      {"thumb only, no video", live, {"--size", "thumb", "--skip-live-photos"}, "original and live-photo video"},
      {"no live-photo video", live, {"--skip-live-photos"}, "live-photo video"},
      {"RAW pair, the JPEG only", raw_pair, {}, "alternative original"},
      {"thumb and original", live, {"--size", "thumb", "--size", "original"}, nullptr},
      {"RAW pair, both", raw_pair, {"--size", "original", "--size", "alternative"}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start_afresh();
    start(c.assets);
    std::vector<std::string> options = c.options;
    options.push_back("--delete-after-download");
    const ZelnorResult result = zelnor(options);
    EXPECT_EQ(result.status, 0) << result.out;
    EXPECT_EQ(deleted_by_client(*standin_).empty(), c.kept != nullptr) << result.out;
    if (c.kept == nullptr) continue;
    const std::string name = c.assets[0]["filename"];
    EXPECT_EQ(count_lines_with(result.out, "INFO     Keeping " + name + " in iCloud: no file on disk holds its " +
                                               c.kept),
              1)
        << result.out;
    EXPECT_EQ(count_lines_with(result.out, ", 1 kept in iCloud without its originals on disk"), 1) << result.out;
  }
}

// A file's length and times can be put back after its bytes changed (bit rot,
// an edit in place): its content hash still tells, so the photo stays in
// iCloud. An untouched file, its proof read back the same way, lets it go.
TEST_F(EndToEndTest, AByteFlippedWithLengthAndTimesPutBackKeepsThePhotoInICloud) {
  for (const bool flipped : {false, true}) {
    SCOPED_TRACE(flipped ? "one byte flipped" : "untouched");
    fs::remove_all(download_dir());
    fs::remove_all(cookies_.path());
    fs::create_directories(cookies_.path());
    start(json::array({{{"id", "ROT"}, {"filename", "IMG_0650.JPG"}, {"date", now_ms() - 20 * DAY_MS},
                        {"versions", {{"original", {{"size", 50'000}}}}}}}));
    ASSERT_EQ(zelnor({"--keep-icloud-recent-days", "30"}).status, 0);
    const fs::path photo = download_dir() / date_folder(now_ms() - 20 * DAY_MS) / "IMG_0650.JPG";
    ASSERT_TRUE(fs::exists(photo));
    if (flipped) {
      struct stat before {};
      ASSERT_EQ(::stat(photo.c_str(), &before), 0);
      const int fd = ::open(photo.c_str(), O_RDWR);
      ASSERT_GE(fd, 0);
      char byte = 0;
      ASSERT_EQ(::pread(fd, &byte, 1, 30'000), 1);
      byte = static_cast<char>(byte ^ 0x10);
      ASSERT_EQ(::pwrite(fd, &byte, 1, 30'000), 1);
      ::close(fd);
      const struct timespec times[2] = {before.st_atim, before.st_mtim};
      ASSERT_EQ(::utimensat(AT_FDCWD, photo.c_str(), times, 0), 0);
    }
    const ZelnorResult result = zelnor({"--keep-icloud-recent-days", "0"});
    EXPECT_EQ(deleted_by_client(*standin_).empty(), flipped) << result.out;
    EXPECT_EQ(count_lines_with(result.out, "INFO     Keeping IMG_0650.JPG in iCloud: no local file is known to hold it"),
              flipped ? 1 : 0)
        << result.out;
    EXPECT_EQ(count_lines_with(result.out, photo.string() + " no longer holds the bytes zelnor wrote"), flipped ? 1 : 0)
        << result.out;
  }
}

// Photos this program moved to Recently Deleted keep their local copies under
// auto-delete, in the same run and in every later one; a photo deleted on a
// phone still loses its copy.
TEST_F(EndToEndTest, AutoDeleteSparesWhatTheProgramDeletedItself) {
  const std::int64_t old_ms = now_ms() - 20 * DAY_MS;
  json assets = json::array({text_asset("OURS", "IMG_0700.JPG", old_ms, {{"original", text_version("ours")}}),
                             text_asset("PHONE", "IMG_0701.JPG", old_ms - DAY_MS, {{"original", text_version("phone")}})});
  start(assets);
  ASSERT_EQ(zelnor({"--keep-icloud-recent-days", "30"}).status, 0);
  assets[1]["deleted"] = true;
  start(assets);

  for (int run = 0; run < 2; ++run) {
    const ZelnorResult result = zelnor({"--keep-icloud-recent-days", "10", "--auto-delete"});
    ASSERT_EQ(result.status, 0) << result.out;
    EXPECT_EQ(tree(), (std::map<std::string, std::string>{{at(old_ms, "IMG_0700.JPG"), "ours"}})) << result.out;
    EXPECT_EQ(count_lines_with(result.out, "INFO     Keeping the local copies of IMG_0700.JPG: zelnor itself moved it "
                                           "to Recently Deleted"),
              1)
        << run << "\n" << result.out;
  }
  EXPECT_EQ(deleted_by_client(*standin_), std::vector<std::string>{"OURS-A"});
  // The ledger is a table of the download record now.
  for (const auto& entry : fs::directory_iterator(cookies_.path())) {
    EXPECT_NE(entry.path().extension(), ".deleted") << entry.path();
  }
}

// A ledger file of an earlier version, its last line torn by a full disk, is
// taken into the record once and keeps its photos' local copies from
// auto-delete in that run and every later one.
TEST_F(EndToEndTest, AnOldLedgerWithATornLastLineStillSparesItsPhotos) {
  const std::int64_t old_ms = now_ms() - 20 * DAY_MS;
  json assets = json::array({text_asset("OURS", "IMG_0710.JPG", old_ms, {{"original", text_version("ours")}})});
  start(assets);
  ASSERT_EQ(zelnor({}).status, 0);
  fs::path session;
  for (const auto& entry : fs::directory_iterator(cookies_.path())) {
    if (entry.path().extension() == ".session") session = entry.path();
  }
  ASSERT_FALSE(session.empty());
  fs::path old = session;
  old.replace_extension(".deleted");
  std::ofstream(old, std::ios::binary) << "SOME-A\nOURS-A";
  assets[0]["deleted"] = true;
  start(assets);
  // A stand-in started anew keeps no change history: the runs walk.
  for (int run = 0; run < 2; ++run) {
    const ZelnorResult result = zelnor({"--auto-delete", "--full-walk"});
    ASSERT_EQ(result.status, 0) << result.out;
    EXPECT_EQ(tree(), (std::map<std::string, std::string>{{at(old_ms, "IMG_0710.JPG"), "ours"}})) << result.out;
    EXPECT_EQ(count_lines_with(result.out, "Keeping the local copies of IMG_0710.JPG"), 1) << result.out;
    EXPECT_EQ(count_lines_with(result.out, "Moved the deletion ledger"), run == 0 ? 1 : 0) << result.out;
  }
  EXPECT_FALSE(fs::exists(old));
}

// Only a file recorded for the deleted photo and still the same goes: one
// edited since (even in place, its length and times put back), or one that
// merely shares the name and day (camera counters wrap), stays with a line.
TEST_F(EndToEndTest, AutoDeleteRemovesOnlyRecordedFilesStillTheSame) {
  json assets = json::array({text_asset("GONE", "IMG_0800.JPG", BASE_MS, {{"original", text_version("deleted photo")}})});
  const struct {
    const char* name;
    bool downloaded;
    const char* replaced_by;  // written over the file before auto-delete; null: untouched
    const char* kept_line;    // null: removed
    bool in_place = false;    // written into the same file, its times put back
  } cases[] = {
      {"downloaded, untouched", true, nullptr, nullptr},
      {"downloaded, edited since", true, "deleted PHOTO", ": it is no longer the file zelnor downloaded for the deleted asset"},
      {"downloaded, edited in place", true, "deleted phot0",
       ": it is no longer the file zelnor downloaded for the deleted asset", true},
      {"never downloaded, same name", false, "deleted photo", ": no record shows that it holds the deleted asset"},
  };
  for (const auto& c : cases) {
    fs::remove_all(download_dir());
    fs::remove_all(cookies_.path());
    fs::create_directories(cookies_.path());
    const fs::path local = download_dir() / at(BASE_MS, "IMG_0800.JPG");
    if (c.downloaded) {
      start(assets);
      ASSERT_EQ(zelnor({}).status, 0) << c.name;
    }
    if (c.replaced_by != nullptr && c.in_place) {
      struct stat before {};
      ASSERT_EQ(::stat(local.c_str(), &before), 0);
      const int fd = ::open(local.c_str(), O_WRONLY);
      ASSERT_EQ(::pwrite(fd, c.replaced_by, std::strlen(c.replaced_by), 0),
                static_cast<ssize_t>(std::strlen(c.replaced_by)));
      ::close(fd);
      const struct timespec times[2] = {before.st_atim, before.st_mtim};
      ASSERT_EQ(::utimensat(AT_FDCWD, local.c_str(), times, 0), 0);
    } else if (c.replaced_by != nullptr) {
      fs::create_directories(local.parent_path());
      std::ofstream(local, std::ios::trunc) << c.replaced_by;
    }
    std::ofstream(local.string() + ".xmp") << "<x/>";
    json deleted = assets;
    deleted[0]["deleted"] = true;
    start(deleted);
    const ZelnorResult result = zelnor({"--auto-delete"});
    ASSERT_EQ(result.status, 0) << result.out;
    const bool removed = c.kept_line == nullptr;
    EXPECT_EQ(fs::exists(local), !removed) << c.name << "\n" << result.out;
    EXPECT_EQ(fs::exists(local.string() + ".xmp"), !removed) << c.name;
    if (!removed) {
      EXPECT_EQ(count_lines_with(result.out, "INFO     Keeping " + local.string() + c.kept_line), 1)
          << c.name << "\n" << result.out;
    }
  }
}

// A copy auto-delete removed is gone from its folder on disk before the
// record forgets it: after a crash the pass that reads the changes again
// would not find the file to remove a second time.
TEST_F(EndToEndTest, AutoDeleteFlushesTheFolderBeforeTheRecordForgetsTheFile) {
  json assets = json::array({text_asset("GONE", "IMG_0801.JPG", BASE_MS, {{"original", text_version("deleted")}})});
  start(assets);
  ASSERT_EQ(zelnor({}).status, 0);
  assets[0]["deleted"] = true;
  start(assets);
  const fs::path local = download_dir() / at(BASE_MS, "IMG_0801.JPG");
  const fs::path trace = work_.path() / "trace.txt";
  std::vector<std::pair<std::string, std::string>> environment = {
      {"ZELNOR_SERVICE_ORIGIN", standin_->origin()}, {"ZELNOR_FAULT_TRACE", trace.string()}};
  lay_fault_shim(environment);
  const ZelnorResult result =
      run_zelnor({"--password-provider", "parameter", "--no-progress-bar", "-u", "user@example.com", "-p", "password",
                  "--cookie-directory", cookies_.path().string(), "-d", download_dir().string(), "--auto-delete"},
                 environment, work_.path());
  ASSERT_EQ(result.status, 0) << result.out;
  ASSERT_FALSE(fs::exists(local));

  const std::vector<std::string> lines = lines_of(trace);
  const auto removed = std::find(lines.begin(), lines.end(), "unlink " + local.string());
  ASSERT_NE(removed, lines.end()) << read_bytes(trace);
  const auto next_record = std::find_if(removed, lines.end(), [](const std::string& line) {
    return line.starts_with("record ");
  });
  EXPECT_NE(std::find(removed, next_record, "fsync " + local.parent_path().string()), next_record)
      << read_bytes(trace);
}

// A record of the wrong shape costs its own asset only; the pass goes on, its
// summary counts it and the run ends with status 3.
TEST_F(EndToEndTest, UnreadableRecordCostsItsAssetOnly) {
  json assets = json::array();
  for (int i = 0; i < 3; ++i) {
    assets.push_back(text_asset("P" + std::to_string(i), "IMG_090" + std::to_string(i) + ".JPG", BASE_MS - i * DAY_MS,
                                {{"original", text_version("photo " + std::to_string(i))}}));
  }
  assets[1]["master_fields"] = {{"filenameEnc", {{"value", 12345}, {"type", "STRING"}}}};
  start(assets);
  // One at a time, and with the record met while other downloads are in flight.
  for (const std::vector<std::string>& options : {std::vector<std::string>{},
                                                   std::vector<std::string>{"--parallel-downloads", "4"}}) {
    start_afresh();
    fs::remove(work_.path() / "zelnor-photo-error.json");
    const ZelnorResult result = zelnor(options);
    EXPECT_EQ(result.status, 3) << result.out;
    EXPECT_EQ(tree().size(), 2u) << result.out;
    EXPECT_EQ(count_lines_with(result.out, "ERROR    Skipping an asset whose record cannot be read: "), 1)
        << result.out;
    EXPECT_EQ(count_lines_with(result.out, "zelnor has saved the photo record to: ./zelnor-photo-error.json"), 1);
    EXPECT_EQ(json::parse(read_bytes(work_.path() / "zelnor-photo-error.json"))["master_record"]["recordName"], "P1");
    EXPECT_EQ(count_lines_with(result.out, "INFO     Summary: 3 assets, 2 files downloaded, 0 already present, 1 failed, 0 deleted in "
                                           "iCloud, 0 deleted locally"),
              1)
        << result.out;
  }
}

}  // namespace
}  // namespace zelnor::testing
