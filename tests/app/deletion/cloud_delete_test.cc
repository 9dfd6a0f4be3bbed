#include "app/deletion/cloud_delete.h"

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "client/asset.h"
#include "client/log.h"
#include "client/naming.h"
#include "client/photos.h"
#include "client/service.h"
#include "support/log_capture.h"
#include "support/standin.h"
#include "support/temp_dir.h"

namespace zelnor {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using testing::LogCapture;
using testing::StandinProcess;

// A signed-in service on a stand-in whose library holds one photo, and the
// waits the deletion asked for.
class CloudDeleteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    json scenario = StandinProcess::basic_scenario();
    scenario["accounts"][0]["libraries"][0]["assets"] = json::array(
        {{{"id", "PHOTO1"}, {"filename", "IMG_0001.JPG"}, {"date", 1'714'557'600'000},
          {"versions", {{"original", {{"text", "photo"}}}}}}});
    standin_ = std::make_unique<StandinProcess>(StandinProcess::with_scenario(scenario));
    ::setenv("ZELNOR_SERVICE_ORIGIN", standin_->origin().c_str(), 1);
    service_ = std::make_unique<TrelvaneService>(
        "com", "user@example.com", [] { return std::optional<std::string>("password"); },
        TrelvaneService::ResponseObserver{}, cookies_.path().string());
    photo_ = service_->photos().all().photos().next();
    ASSERT_TRUE(photo_.has_value());
    logger_.set_level(LogSeverity::INFO);
    // Requests made while fetching the photo are dropped, so later counts start at the deletion.
    standin_->clear_requests();
  }

  bool remove(const PhotoAsset& photo) {
    // The wait callback only records the milliseconds. The longest case asks for 1000 + 2000 +
    // 4000 ms, which would otherwise be seven seconds of sleeping.
    return delete_photo(logger_, service_->photos(), photo, filename_builder_,
                        [this](std::chrono::milliseconds wait) { waits_.push_back(wait.count()); });
  }

  // The photo with one key of its asset record replaced.
  PhotoAsset with_asset_key(const std::string& key, const ordered_json& value) const {
    // Works on a copy, so photo_ keeps its valid record for the rows and tests that need it.
    ordered_json asset = photo_->asset_record();
    asset[key] = value;
    return PhotoAsset(photo_->master_record(), asset);
  }

  std::size_t deleted_in_standin() const {
    // Sums over every library of every account. A missing key falls back to an empty array and
    // counts as zero.
    std::size_t count = 0;
    const json state = standin_->state();
    for (const auto& account : state["accounts"]) {
      for (const auto& library : account.value("libraries", json::array())) {
        count += library.value("deleted_by_client", json::array()).size();
      }
    }
    return count;
  }

  testing::TempDir cookies_;
  std::unique_ptr<StandinProcess> standin_;
  std::unique_ptr<TrelvaneService> service_;
  std::optional<PhotoAsset> photo_;
  std::vector<long long> waits_;
  Logger& logger_ = Logger::get("zelnor");
  FilenameBuilder filename_builder_ =
      create_filename_builder(FileMatchPolicy::NAME_SIZE_DEDUP_WITH_SUFFIX, build_filename_cleaner(false));
};

TEST_F(CloudDeleteTest, ConfirmedDeletionIsReported) {
  LogCapture capture;
  EXPECT_TRUE(remove(*photo_));
  EXPECT_EQ(capture.messages(LogSeverity::INFO), std::vector<std::string>{"Deleted IMG_0001.JPG in iCloud"});
  EXPECT_EQ(deleted_in_standin(), 1u);
  EXPECT_TRUE(waits_.empty());
}

// A refusal of the record inside a 200 answer is a failure, said as one, and
// is not tried again: only a busy zone lock clears by itself.
TEST_F(CloudDeleteTest, RefusedRecordIsAFailureNotADeletion) {
  const struct {
    const char* name;
    PhotoAsset photo;
    json fault;
    std::string error;
  } cases[] = {
      {"stale change tag", with_asset_key("recordChangeTag", "stale"), nullptr,
       "Could not delete IMG_0001.JPG in iCloud: recordChangeTag does not match the record (CONFLICT)"},
      {"unknown record", with_asset_key("recordName", "NO-SUCH-RECORD"), nullptr,
       "Could not delete IMG_0001.JPG in iCloud: Record not found (NOT_FOUND)"},
      {"answer without results", *photo_, {{"path", "/records/modify"}, {"status", 200}, {"body", json::object()}},
       "Could not delete IMG_0001.JPG in iCloud: the answer holds no result for the record"},
      {"result without the flag", *photo_,
       {{"path", "/records/modify"}, {"status", 200}, {"body", {{"records", {{{"recordName", "x"}}}}}}},
       "Could not delete IMG_0001.JPG in iCloud: the answer does not show the record deleted"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    standin_->clear_faults();
    standin_->clear_requests();
    if (!c.fault.is_null()) standin_->add_fault(c.fault);
    LogCapture capture;
    EXPECT_FALSE(remove(c.photo));
    EXPECT_EQ(capture.messages(LogSeverity::ERROR), std::vector<std::string>{c.error});
    EXPECT_EQ(capture.messages(LogSeverity::INFO), std::vector<std::string>{});
    EXPECT_EQ(standin_->requests_to("/records/modify").size(), 1u);
    EXPECT_EQ(deleted_in_standin(), 0u);
    // waits_ is not cleared between these rows, so a wait in one row would fail the later ones
    // too.
    EXPECT_TRUE(waits_.empty());
  }
}

TEST_F(CloudDeleteTest, BusyZoneLockIsRetriedWithBackOff) {
  const std::string record = photo_->asset_record()["recordName"];
  // With two busy answers the third request succeeds, after waits of 1000 and 2000 ms. With
  // endless busy answers the fourth request is the last, after a further 4000 ms.
  const struct {
    int busy_answers;  // 0: for ever
    bool deleted;
    std::vector<long long> waits;
  } cases[] = {
      {2, true, {1000, 2000}},
      {0, false, {1000, 2000, 4000}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.busy_answers);
    standin_->clear_faults();
    standin_->clear_requests();
    waits_.clear();
    standin_->add_fault(
        {{"path", "/records/modify"}, {"preset", "try_again_later"}, {"record", record}, {"times", c.busy_answers}});
    LogCapture capture;
    EXPECT_EQ(remove(*photo_), c.deleted);
    EXPECT_EQ(waits_, c.waits);
    // Each wait is followed by one more request, which gives 3 requests in the first row and 4 in
    // the second.
    EXPECT_EQ(standin_->requests_to("/records/modify").size(), c.waits.size() + 1);
    const auto errors = capture.messages(LogSeverity::ERROR);
    if (c.deleted) {
      // Busy answers that a later attempt overcomes leave no error line.
      EXPECT_TRUE(errors.empty());
    } else {
      EXPECT_EQ(errors, std::vector<std::string>{"Could not delete IMG_0001.JPG in iCloud: Sync zone CAS Op-Lock "
                                                 "failed for zone PrimarySync (TRY_AGAIN_LATER)"});
    }
  }
}

}  // namespace
}  // namespace zelnor
