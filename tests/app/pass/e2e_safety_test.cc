// What the program deletes, in the cloud and on disk, when things go wrong:
// failed downloads, print-only mode, its own deletions and look-alike files.

#include <chrono>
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
  bool ledger_found = false;
  for (const auto& entry : fs::directory_iterator(cookies_.path())) {
    if (entry.path().extension() == ".deleted") {
      ledger_found = true;
      EXPECT_EQ(read_bytes(entry.path()), "OURS-A\n");
    }
  }
  EXPECT_TRUE(ledger_found);
}

// Only a file recorded for the deleted photo and still the same goes: one
// edited since, or one that merely shares the name and day (camera counters
// wrap), stays with a line.
TEST_F(EndToEndTest, AutoDeleteRemovesOnlyRecordedFilesStillTheSame) {
  json assets = json::array({text_asset("GONE", "IMG_0800.JPG", BASE_MS, {{"original", text_version("deleted photo")}})});
  const struct {
    const char* name;
    bool downloaded;
    const char* replaced_by;  // written over the file before auto-delete; null: untouched
    const char* kept_line;    // null: removed
  } cases[] = {
      {"downloaded, untouched", true, nullptr, nullptr},
      {"downloaded, edited since", true, "deleted PHOTO", ": it is no longer the file zelnor downloaded for the deleted asset"},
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
    if (c.replaced_by != nullptr) {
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
