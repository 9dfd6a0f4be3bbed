// The program run as a user runs it, against the stand-in: deletions,
// interrupted transfers, libraries, several accounts and the failure rules.

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/pass/e2e_support.h"

namespace zelnor::testing {
namespace {

json three_photos(std::int64_t newest_ms) {
  json assets = json::array();
  for (int i = 0; i < 3; ++i) {
    // Ten days between neighbours gives each photo its own date folder: counted from BASE_MS in
    // UTC they are 2024/05/01, 2024/04/21 and 2024/04/11.
    assets.push_back(text_asset("PHOTO" + std::to_string(i), "IMG_000" + std::to_string(i) + ".JPG",
                                newest_ms - i * 10 * DAY_MS, {{"original", text_version("photo " + std::to_string(i))}}));
  }
  return assets;
}

// A deletion shortens the listing while it is being walked, so the next asset moves into the rank
// just freed. A walk that went on to rank 1 after deleting PHOTO0 would find PHOTO2 there and miss
// PHOTO1.
TEST_F(EndToEndTest, DeleteAfterDownloadVisitsEveryAssetOnce) {
  start(three_photos(BASE_MS));
  const ZelnorResult result = zelnor({"--delete-after-download"});
  ASSERT_EQ(result.status, 0) << result.out;
  EXPECT_EQ(tree().size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(count_lines_with(result.out, "INFO     Deleted IMG_000" + std::to_string(i) + ".JPG in iCloud"), 1)
        << result.out;
  }
  EXPECT_EQ(deleted_by_client(*standin_).size(), 3u);
  EXPECT_EQ(count_lines_with(result.out, "INFO     Summary: 3 assets, 3 files downloaded, 0 already present, 0 failed, 3 deleted in "
                                         "iCloud, 0 deleted locally"),
            1)
      << result.out;
  const auto modifications = standin_->requests_to("/records/modify");
  ASSERT_EQ(modifications.size(), 3u);
  // The body is compared as text, so key order and spacing count too. The record named is the
  // CPLAsset "PHOTO0-A", not the bare id, and it carries its change tag.
  EXPECT_EQ(modifications[0]["body"].get<std::string>(),
            "{\"atomic\": true, \"desiredKeys\": [\"isDeleted\"], \"operations\": [{\"operationType\": \"update\", "
            "\"record\": {\"fields\": {\"isDeleted\": {\"value\": 1}}, \"recordChangeTag\": \"ct1\", "
            "\"recordName\": \"PHOTO0-A\", \"recordType\": \"CPLAsset\"}}], \"zoneID\": {\"zoneName\": \"PrimarySync\"}}");
  EXPECT_TRUE(query_value(modifications[0], "dsid").has_value());
  // Every page query after a deletion starts where the deleted asset was.
  for (const auto& query : standin_->requests_to("/records/query")) {
    // Queries without a startRank have no position to check.
    if (query["body"].get<std::string>().find("startRank") == std::string::npos) continue;
    EXPECT_NE(query["body"].get<std::string>().find("\"value\": 0"), std::string::npos) << query["body"];
  }
}

// Here nothing leaves the listing, so the walk has to advance by itself. Staying at rank 0, as is
// right after a real deletion, would meet PHOTO0 again.
TEST_F(EndToEndTest, DryRunDeletionsDoNotMoveTheListing) {
  start(three_photos(BASE_MS));
  const ZelnorResult result = zelnor({"--delete-after-download", "--dry-run"});
  ASSERT_EQ(result.status, 0) << result.out;
  EXPECT_EQ(count_lines_with(result.out, "INFO     [DRY RUN] Would delete "), 3) << result.out;
  EXPECT_EQ(count_lines_with(result.out, " in iCloud library PrimarySync"), 3);
  EXPECT_TRUE(deleted_by_client(*standin_).empty());
  // A dry run still requests content, once for each asset; a higher count would mean that an asset
  // was visited twice.
  EXPECT_EQ(content_requests(), 3u);
}

TEST_F(EndToEndTest, KeepRecentDaysDeletesOnlyOlderAssetsEvenWhenPresent) {
  // 5, 15 and 25 days old; keep 10 days.
  start(three_photos(now_ms() - 5 * DAY_MS));
  // This run fetches only the newest photo, so the next one finds one file present and two to
  // download. The dates count from the real clock because the program works out ages at run time.
  ASSERT_EQ(zelnor({"--recent", "1"}).status, 0);
  const ZelnorResult result = zelnor({"--keep-icloud-recent-days", "10"});
  ASSERT_EQ(result.status, 0) << result.out;
  EXPECT_EQ(count_lines_with(result.out,
                             "Skipping deletion of IMG_0000.JPG as it is within the keep_icloud_recent_days period (5 days old)"),
            1)
      << result.out;
  EXPECT_EQ(count_lines_with(result.out, "DEBUG    Keep iCloud recent days: 10"), 3);
  EXPECT_EQ(count_lines_with(result.out, "DEBUG    Age days: 15"), 1);
  // The photos of 15 and 25 days go and the one of 5 days stays, while all three remain on disk.
  EXPECT_EQ(deleted_by_client(*standin_).size(), 2u);
  EXPECT_EQ(tree().size(), 3u);
}

TEST_F(EndToEndTest, AutoDeleteRemovesLocalCopiesOfRecentlyDeletedAssets) {
  json assets = three_photos(BASE_MS);
  start(assets);
  ASSERT_EQ(zelnor({}).status, 0);
  // Deleted on a phone after it was downloaded.
  assets[1]["deleted"] = true;
  start(assets);
  const fs::path gone = download_dir() / at(BASE_MS - 10 * DAY_MS, "IMG_0001.JPG");
  std::ofstream(gone.string() + ".xmp") << "<x/>";

  // The dry run comes first because it has to leave both files in place for the real run below.
  const ZelnorResult dry = zelnor({"--auto-delete", "--dry-run"});
  ASSERT_EQ(dry.status, 0) << dry.out;
  // The photo's path is also the start of its sidecar's path, so this one search counts both
  // lines.
  EXPECT_EQ(count_lines_with(dry.out, "INFO     [DRY RUN] Would delete " + gone.string()), 2) << dry.out;
  EXPECT_TRUE(fs::exists(gone));

  const ZelnorResult result = zelnor({"--auto-delete"});
  ASSERT_EQ(result.status, 0) << result.out;
  EXPECT_EQ(count_lines_with(result.out, "INFO     Deleting any files found in 'Recently Deleted'..."), 1);
  EXPECT_EQ(count_lines_with(result.out, "INFO     Deleted " + gone.string() + ".xmp"), 1) << result.out;
  EXPECT_FALSE(fs::exists(gone));
  EXPECT_FALSE(fs::exists(gone.string() + ".xmp"));
  EXPECT_EQ(tree().size(), 2u);
  // Two files went, the photo and its .xmp, but the summary says 1: the sidecar is not counted.
  EXPECT_EQ(count_lines_with(result.out, "INFO     Summary: 2 assets, 0 files downloaded, 2 already present, 0 failed, 0 deleted in "
                                         "iCloud, 1 deleted locally"),
            1)
      << result.out;
}

TEST_F(EndToEndTest, BrokenDownloadResumesInTheSameRun) {
  start(json::array({json{{"id", "BIGONE"}, {"filename", "IMG_0100.HEIC"}, {"date", BASE_MS},
                          {"versions", {{"original", {{"size", 300000}}}}}}}));
  // The first body stops after 100000 of 300000 bytes. The fault has to spare the second request,
  // which asks only for the remaining 200000.
  standin_->add_fault({{"path", "/content/"}, {"kind", "break"}, {"after_bytes", 100000}});
  const ZelnorResult result = zelnor({});
  ASSERT_EQ(result.status, 0) << result.out;
  // A cut body is the link's fault, not the disk's.
  EXPECT_EQ(count_lines_with(result.out, "IOError while writing file"), 0) << result.out;
  EXPECT_EQ(count_lines_with(result.out, "broke off at "), 1) << result.out;
  EXPECT_EQ(count_lines_with(result.out, "Resuming downloading of "), 1) << result.out;
  const auto requests = standin_->requests_to("/content/");
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1]["headers"]["Range"], "bytes=100000-");
  const HttpReply whole = standin_->request("GET", requests[0]["path"].get<std::string>());
  // Byte for byte, and no .part left behind.
  EXPECT_EQ(tree(), (std::map<std::string, std::string>{{at(BASE_MS, "IMG_0100.HEIC"), whole.body}}));
}

TEST_F(EndToEndTest, RecordWithoutOriginalIsSavedInTheWorkingDirectory) {
  start(json::array({text_asset("NOORIGINAL", "IMG_0200.JPG", BASE_MS, {{"thumb", text_version("thumb")}}),
                     text_asset("FINE", "IMG_0201.JPG", BASE_MS - DAY_MS, {{"original", text_version("fine")}})}));
  const ZelnorResult result = zelnor({});
  // The unreadable record is a photo not copied: the run says so with status 3.
  ASSERT_EQ(result.status, 3) << result.out;
  // The expected text spans two lines, so it is searched for in the whole output; count_lines_with
  // looks at one line at a time and could not match it.
  EXPECT_NE(result.out.find("KeyError: 'original' attribute was not found in the photo fields.\n"
                            "zelnor has saved the photo record to: ./zelnor-photo-error.json\n"),
            std::string::npos)
      << result.out;
  const json dumped = json::parse(read_bytes(work_.path() / "zelnor-photo-error.json"));
  EXPECT_EQ(dumped["master_record"]["recordName"], "NOORIGINAL");
  // Only the readable photo arrives, which shows that the run went on past the bad record.
  EXPECT_EQ(tree().size(), 1u);
}

TEST_F(EndToEndTest, SharedLibraryIsChosenByName) {
  json scenario = StandinProcess::basic_scenario();
  scenario["accounts"][0]["libraries"][0]["assets"] =
      json::array({text_asset("PRIVATE", "IMG_0300.JPG", BASE_MS, {{"original", text_version("private")}})});
  scenario["accounts"][0]["libraries"].push_back(
      {{"zone", "SharedSync-1234"}, {"kind", "shared"},
       {"assets", json::array({text_asset("SHARED", "IMG_0301.JPG", BASE_MS, {{"original", text_version("shared")}})})}});
  start_scenario(scenario);
  const ZelnorResult listed = zelnor({"--list-libraries"});
  ASSERT_EQ(listed.status, 0);
  EXPECT_EQ(count_lines_with(listed.out, "PrimarySync"), 1) << listed.out;
  EXPECT_EQ(count_lines_with(listed.out, "SharedSync-1234"), 1);
  ASSERT_EQ(zelnor({"--library", "SharedSync-1234"}).status, 0);
  // Comparing the whole tree also proves that the private photo was not fetched.
  EXPECT_EQ(tree(), (std::map<std::string, std::string>{{at(BASE_MS, "IMG_0301.JPG"), "shared"}}));
}

TEST_F(EndToEndTest, TwoAccountsRunInOneProcess) {
  json scenario = StandinProcess::basic_scenario();
  scenario["accounts"][0]["libraries"][0]["assets"] =
      json::array({text_asset("FIRST", "IMG_0400.JPG", BASE_MS, {{"original", text_version("first")}})});
  scenario["accounts"].push_back(
      {{"apple_id", "other@example.com"}, {"password", "secret"},
       {"libraries", json::array({{{"zone", "PrimarySync"},
                                   {"assets", json::array({text_asset("SECOND", "IMG_0401.JPG", BASE_MS,
                                                                      {{"original", text_version("second")}})})}}})}});
  start_scenario(scenario);
  TempDir other;
  // The zelnor() helper passes one account only, so the arguments are spelled out here. Each -u
  // begins the options of another account; both share a cookie directory but have their own
  // download folders.
  const ZelnorResult result = run_zelnor(
      {"--password-provider", "parameter", "--no-progress-bar", "-u", "user@example.com", "-p", "password",
       "--cookie-directory", cookies_.path().string(), "-d", download_dir().string(), "-u", "other@example.com", "-p",
       "secret", "--cookie-directory", cookies_.path().string(), "-d", other.path().string()},
      {{"ZELNOR_SERVICE_ORIGIN", standin_->origin()}}, work_.path());
  ASSERT_EQ(result.status, 0) << result.out;
  EXPECT_EQ(tree(), (std::map<std::string, std::string>{{at(BASE_MS, "IMG_0400.JPG"), "first"}}));
  // Both photos have the same date and so the same folder name; only the separate roots show that
  // neither account's photo landed with the other.
  EXPECT_EQ(tree_of(other.path()), (std::map<std::string, std::string>{{at(BASE_MS, "IMG_0401.JPG"), "second"}}));
  EXPECT_EQ(count_lines_with(result.out, "INFO     Processing user: other@example.com"), 1);
}

TEST_F(EndToEndTest, AnswersAndFailuresEndWithTheirStatus) {
  json assets = json::array({text_asset("ONLY", "IMG_0500.JPG", BASE_MS, {{"original", text_version("only")}})});
  start(assets, {{"albums", json::array({{{"id", "F1"}, {"name", "Trip"}}})}});
  const struct {
    std::vector<std::string> options;
    std::string password;
    json fault;
    // In these cases 0 also covers errors the run recovered from, 1 a refused sign-in, an unknown
    // name or a refusing service, and 2 a bad argument.
    int status;
    // Searched for in the whole output, so it may hold line breaks: "\nTrip\n" matches only a line
    // that is exactly the album name.
    std::string output;
  } cases[] = {
      {{"--auth-only"}, "password", nullptr, 0, "INFO     Authentication completed successfully"},
      {{"--list-albums"}, "password", nullptr, 0, "\nTrip\n"},
      {{"--library", "Nowhere"}, "password", nullptr, 1, "ERROR    Unknown library: Nowhere"},
      {{"--album", "Nowhere"}, "password", nullptr, 1, "ERROR    Unknown album: Nowhere"},
      {{"--recent", "-1"}, "password", nullptr, 2, "zelnor: error: argument --recent: must not be negative: '-1'\n"},
      {{}, "wrong", nullptr, 1, "ERROR    Sign-in failed: Invalid email/password combination. (Apple: "},
      {{}, "password", {{"path", "/records/query"}, {"status", 503}, {"times", 0}}, 1,
       "ERROR    Apple iCloud is temporary refusing to serve zelnor"},
      // An expired session signs in again and the file is handed out again, at every N.
      {{}, "password", {{"path", "/content/"}, {"preset", "invalid_global_session"}}, 0,
       "ERROR    Session error, re-authenticating..."},
      {{}, "password", {{"path", "/records/query"}, {"kind", "break"}, {"after_bytes", 10}}, 0, "DEBUG    Retrying..."},
  };
  for (const auto& c : cases) {
    standin_->clear_faults();
    if (!c.fault.is_null()) standin_->add_fault(c.fault);
    std::error_code ignored;
    // Photos left by an earlier case would count as already present, and the content fault would
    // never be met.
    fs::remove_all(download_dir(), ignored);
    // A stored session would spare the wrong password its test.
    for (const auto& entry : fs::directory_iterator(cookies_.path())) fs::remove_all(entry.path(), ignored);
    const ZelnorResult result = zelnor(c.options, {}, c.password);
    // The checks below do not stop the loop, so the label has to tell which case failed.
    std::string label = c.password;
    for (const auto& option : c.options) label += " " + option;
    if (!c.fault.is_null()) label += " " + c.fault.dump();
    EXPECT_EQ(result.status, c.status) << label << "\n" << result.out << result.err;
    EXPECT_NE(result.out.find(c.output), std::string::npos) << label << "\n" << result.out;
  }
}

TEST_F(EndToEndTest, ListingPageThatBreaksOffIsAskedAgainAlone) {
  start(three_photos(BASE_MS));
  // Matching on startRank aims the fault at a listing page. The last case of the table above
  // breaks the first query of any kind, and there the whole attempt is retried.
  standin_->add_fault({{"path", "/records/query"}, {"body_contains", "startRank"}, {"kind", "break"}, {"after_bytes", 5}});
  const ZelnorResult result = zelnor({});
  ASSERT_EQ(result.status, 0) << result.out;
  EXPECT_EQ(count_lines_with(result.out, "WARNING  A listing page "), 1) << result.out;
  // The page alone, not the whole attempt with its sign-in.
  EXPECT_EQ(count_lines_with(result.out, "DEBUG    Retrying..."), 0) << result.out;
  EXPECT_EQ(tree().size(), 3u);
}

}  // namespace
}  // namespace zelnor::testing
