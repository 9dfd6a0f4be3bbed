// The archive as a whole, run as a user runs it against the stand-in: the
// guard against an unmounted or emptied download folder, and the status
// report from the record alone.

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "app/pass/e2e_support.h"

namespace zelnor::testing {
namespace {

json four_photos() {
  json assets = json::array();
  for (int i = 0; i < 4; ++i) {
    assets.push_back(text_asset("PHOTO" + std::to_string(i), "IMG_000" + std::to_string(i) + ".JPG",
                                BASE_MS - i * DAY_MS, {{"original", text_version("photo " + std::to_string(i))}}));
  }
  return assets;
}

TEST_F(EndToEndTest, AnEmptiedDownloadFolderStopsThePassUntilAllowed) {
  start(four_photos());
  ASSERT_EQ(zelnor({}).status, 0);
  const std::size_t fetched = content_requests();
  fs::remove_all(download_dir());

  // Nothing is fetched, nothing deleted, on an unmounted share.
  const ZelnorResult stopped = zelnor({"--auto-delete", "--keep-icloud-recent-days", "0"});
  EXPECT_EQ(stopped.status, 1) << stopped.out;
  EXPECT_EQ(count_lines_with(stopped.out, "ERROR    The download folder " + download_dir().string() +
                                              " looks unmounted or emptied: 4 of 4 recorded files checked are "
                                              "missing; nothing was downloaded or deleted"),
            1)
      << stopped.out;
  EXPECT_EQ(content_requests(), fetched);
  EXPECT_TRUE(deleted_by_client(*standin_).empty());
  EXPECT_FALSE(fs::exists(download_dir()));

  // A user who emptied it on purpose says so.
  const ZelnorResult allowed = zelnor({"--allow-missing"});
  EXPECT_EQ(allowed.status, 0) << allowed.out;
  EXPECT_EQ(tree().size(), 4u);
  EXPECT_EQ(content_requests(), fetched + 4);
}

TEST_F(EndToEndTest, AFewFilesRemovedByHandAreDownloadedAgain) {
  start(four_photos());
  ASSERT_EQ(zelnor({}).status, 0);
  fs::remove(download_dir() / at(BASE_MS, "IMG_0000.JPG"));
  const ZelnorResult again = zelnor({});
  EXPECT_EQ(again.status, 0) << again.out;
  EXPECT_EQ(tree().size(), 4u);
}

TEST_F(EndToEndTest, StatusReportsFromTheRecordWithoutSigningIn) {
  start(four_photos());
  ASSERT_EQ(zelnor({}).status, 0);
  const std::size_t requests = standin_->requests_to("/").size();
  const ZelnorResult report = zelnor({"--status"});
  EXPECT_EQ(report.status, 0) << report.out;
  EXPECT_EQ(standin_->requests_to("/").size(), requests) << "--status asked the service";
  for (const std::string& line :
       {std::string("Account user@example.com"), std::string("Library PrimarySync: 4 files, 28 bytes held"),
        std::string(", full walk, status 0"), std::string("Library PrimarySync: 0 files failed in the last pass"),
        std::string("Library PrimarySync: 0 photos kept in iCloud unproven in the last pass"),
        std::string("Library PrimarySync: Summary: 4 assets, 4 files downloaded"), std::string("Last verify: never")}) {
    EXPECT_EQ(count_lines_with(report.out, line), 1) << line << "\n" << report.out;
  }
}

}  // namespace
}  // namespace zelnor::testing
