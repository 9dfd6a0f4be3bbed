#include "app/transfer/parallel_downloads.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/metadata/exif_datetime.h"
#include "app/run/account_functions.h"
#include "app/run/account_run.h"
#include "app/status/status.h"
#include "client/log.h"
#include "client/paths.h"
#include "support/log_capture.h"
#include "support/standin.h"
#include "support/temp_dir.h"

namespace zelnor {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::LogCapture;
using testing::StandinProcess;

// core_single_run in this process, so the test can cancel from inside the walk.
class ParallelRunTest : public ::testing::Test {
 protected:
  static constexpr int PHOTOS = 8;
  static constexpr int SIZE = 120000;

  void SetUp() override {
    json assets = json::array();
    for (int i = 0; i < PHOTOS; ++i) {
      assets.push_back({{"id", "P" + std::to_string(i)}, {"filename", "IMG_100" + std::to_string(i) + ".JPG"},
                        {"date", 1'714'557'600'000 - i * 3'600'000}, {"versions", {{"original", {{"size", SIZE}}}}}});
    }
    json scenario = StandinProcess::basic_scenario();
    scenario["accounts"][0]["libraries"][0]["assets"] = assets;
    // Slow enough that several are still on their way when the walk is cancelled.
    scenario["faults"] = {{{"kind", "pace"}, {"path", "/content/"}, {"delay_ms", 200}, {"rate", 200000}}};
    standin_ = std::make_unique<StandinProcess>(StandinProcess::with_scenario(scenario));
    ::setenv("ZELNOR_SERVICE_ORIGIN", standin_->origin().c_str(), 1);
    global_.password_providers = {PasswordProvider::PARAMETER};
    global_.no_progress_bar = true;
    user_.username = "user@example.com";
    user_.password = "password";
    user_.cookie_directory = cookies_.path().string();
    user_.directory = dir_.path().string();
    user_.folder_structure = "none";
    user_.parallel_downloads = 4;
    Logger::get("zelnor").set_level(LogSeverity::DEBUG);
  }

  int run(const Passer& passer_override = nullptr) {
    AccountFunctions functions = build_account_functions(Logger::get("zelnor"), status_, global_, user_);
    return core_single_run(Logger::get("zelnor"), status_, global_, user_, functions.password_providers,
                           passer_override ? passer_override : functions.passer, functions.downloader,
                           functions.notificator, functions.lp_filename_generator);
  }

  std::map<std::string, std::uintmax_t> files() const {
    std::map<std::string, std::uintmax_t> found;
    for (const auto& entry : fs::directory_iterator(dir_.path())) {
      found[entry.path().filename().string()] = entry.file_size();
    }
    return found;
  }

  testing::TempDir cookies_;
  testing::TempDir dir_;
  std::unique_ptr<StandinProcess> standin_;
  StatusExchange status_;
  GlobalConfig global_;
  UserConfig user_;
};

TEST_F(ParallelRunTest, CancelStopsHandingOutDownloadsAndLeavesOnlyWholeFiles) {
  LogCapture capture;
  int seen = 0;
  ASSERT_EQ(run([&](const PhotoAsset&) {
              if (++seen == 3) status_.get_progress().set_cancel(true);
              return true;
            }),
            0);
  const auto info = capture.messages(LogSeverity::INFO);
  EXPECT_NE(std::find(info.begin(), info.end(), "Iteration was cancelled"), info.end());
  EXPECT_EQ(seen, 3) << "the walk goes no further than the cancel";
  const auto first = files();
  // The third asset's transfer may not have reached a worker before the cancel.
  EXPECT_LE(first.size(), 3u);
  for (const auto& [name, size] : first) {
    // Transfers in flight run to their end; a .part would be resumed by the next run.
    if (name.ends_with(".part")) continue;
    EXPECT_EQ(size, static_cast<std::uintmax_t>(SIZE)) << name;
  }

  status_.get_progress().set_cancel(false);
  ASSERT_EQ(run(), 0);
  const auto second = files();
  EXPECT_EQ(second.size(), static_cast<std::size_t>(PHOTOS));
  for (const auto& [name, size] : second) {
    EXPECT_FALSE(name.ends_with(".part")) << name;
    EXPECT_EQ(size, static_cast<std::uintmax_t>(SIZE)) << name;
  }
}

TEST_F(ParallelRunTest, AnExpiredSessionSignsInOnceForEveryWorker) {
  // A first run leaves a stored session: the next one starts with one validation.
  user_.auth_only = true;
  ASSERT_EQ(run(), 0);
  user_.auth_only = false;
  standin_->clear_requests();
  // Every download of the first round meets the expired session.
  standin_->add_fault({{"preset", "invalid_global_session"}, {"path", "/content/"}, {"times", 4}});
  LogCapture capture;
  ASSERT_EQ(run(), 0);
  const auto errors = capture.messages(LogSeverity::ERROR);
  EXPECT_EQ(std::count(errors.begin(), errors.end(), "Session error, re-authenticating..."), 4);
  // The run's own validation and one more for all four; one at a time would make four more.
  EXPECT_EQ(standin_->requests_to("/validate").size(), 2u);
  // Each file that met it is handed out again after the new sign-in.
  EXPECT_EQ(files().size(), static_cast<std::size_t>(PHOTOS));
}

TEST_F(ParallelRunTest, ACancelDuringAStormOfRefusalsEndsEveryTransferWithinSeconds) {
  // Every download is refused with a long wait: only the cancel can end the walk soon.
  standin_->add_fault({{"path", "/content/"}, {"status", 503}, {"times", 0}, {"headers", {{"Retry-After", "60"}}}});
  for (const long long parallel : {1LL, 4LL}) {
    user_.parallel_downloads = parallel;
    // Signed in once first, so that the cancel below falls into the walk.
    user_.auth_only = true;
    ASSERT_EQ(run(), 0);
    user_.auth_only = false;
    std::thread canceller([this] {
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
      status_.get_progress().set_cancel(true);
    });
    const auto started = std::chrono::steady_clock::now();
    (void)run();
    const auto took = std::chrono::steady_clock::now() - started;
    canceller.join();
    EXPECT_LT(took, std::chrono::seconds(10)) << parallel;
    EXPECT_TRUE(files().empty()) << parallel;
  }
}

// The run thread unwinds (here: the filter fails) while transfers are on
// their way: every file that reaches its final name still gets its EXIF date.
TEST_F(ParallelRunTest, ARunThreadThatUnwindsLeavesNoFinalFileWithoutItsExifDate) {
  // Small JPEGs the EXIF writer takes, each answer slow enough that some are
  // on their way when the walk fails.
  json assets = json::array();
  for (int i = 0; i < PHOTOS; ++i) {
    assets.push_back({{"id", "P" + std::to_string(i)}, {"filename", "IMG_100" + std::to_string(i) + ".JPG"},
                      {"date", 1'714'557'600'000 - i * 3'600'000}, {"versions", {{"original", {{"size", 6000}}}}}});
  }
  json scenario = StandinProcess::basic_scenario();
  scenario["accounts"][0]["libraries"][0]["assets"] = assets;
  scenario["faults"] = {{{"kind", "pace"}, {"path", "/content/"}, {"delay_ms", 700}}};
  standin_ = std::make_unique<StandinProcess>(StandinProcess::with_scenario(scenario));
  ::setenv("ZELNOR_SERVICE_ORIGIN", standin_->origin().c_str(), 1);
  user_.set_exif_datetime = true;
  int seen = 0;
  EXPECT_THROW(run([&](const PhotoAsset&) {
                 if (++seen == 6) throw std::runtime_error("the walk fails");
                 return true;
               }),
               std::runtime_error);
  const auto found = files();
  ASSERT_FALSE(found.empty());
  for (const auto& [name, size] : found) {
    if (name.ends_with(".part")) continue;
    EXPECT_FALSE(get_photo_exif(Logger::get("zelnor"), dir_.path() / name).value_or("").empty()) << name;
  }
}

}  // namespace
}  // namespace zelnor

namespace zelnor {
namespace {

// On a folder that ignores letter case IMG_0001.JPG and IMG_0001.jpg are one
// file: a second download bound for it must see the first on its way. Each
// folder is asked once, and only when a file is bound for it.
TEST(PendingFiles, NamesAreTheSameWhereTheirFolderSaysSo) {
  std::vector<std::string> asked;
  PendingFiles pending([&](const std::string& folder) {
    asked.push_back(folder);
    return folder == "/fat/2024";
  });
  EXPECT_FALSE(pending.find("/fat/2024/IMG_0001.JPG"));
  EXPECT_TRUE(asked.empty()) << "a lookup alone never probes";
  pending.add("/fat/2024/IMG_0001.JPG", PendingFile{"A-1", "c1"});
  pending.add("/ext4/2024/IMG_0001.JPG", PendingFile{"A-1", "c1"});
  pending.add("/fat/2024/IMG_0002.JPG", PendingFile{"A-2", "c2"});
  EXPECT_EQ(asked, (std::vector<std::string>{"/fat/2024", "/ext4/2024"}));
  const auto folded = pending.find("/fat/2024/img_0001.jpg");
  ASSERT_TRUE(folded);
  EXPECT_EQ(folded->asset, "A-1");
  EXPECT_FALSE(pending.find("/ext4/2024/IMG_0001.jpg")) << "a folder that minds case keeps both names";
  EXPECT_TRUE(pending.find("/ext4/2024/IMG_0001.JPG"));
  pending.remove("/fat/2024/Img_0001.Jpg");
  EXPECT_FALSE(pending.find("/fat/2024/IMG_0001.JPG"));
  EXPECT_TRUE(pending.find("/fat/2024/IMG_0002.JPG"));
}

TEST(PendingFiles, AFolderOfThisMachineIsProbedWithoutALeftover) {
  testing::TempDir dir;
  // The test machine's own folders mind case; the probe leaves nothing.
  EXPECT_FALSE(folder_ignores_case(dir.path().string()));
  EXPECT_FALSE(folder_ignores_case((dir.path() / "not" / "made" / "yet").string()));
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

}  // namespace
}  // namespace zelnor
