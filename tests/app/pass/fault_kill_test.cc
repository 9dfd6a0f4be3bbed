// The program against faults it cannot prevent: killed at any moment, or out
// of room on the disk. Whatever it leaves must never pass for a photo it is
// not, and the next ordinary run must finish the job.

#include <chrono>
#include <set>
#include <thread>

#include "app/pass/background_run.h"
#include "app/pass/e2e_support.h"

namespace zelnor::testing {
namespace {

using namespace std::chrono_literals;

bool ends_with(const std::string& text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Photos big enough to take a while at the paced rate; JPEGs, so they are
// stamped, and every one gets a sidecar.
json fault_assets() {
  json assets = json::array();
  for (int i = 0; i < 5; ++i) {
    assets.push_back({{"id", "M" + std::to_string(i)},
                      {"filename", "IMG_000" + std::to_string(i) + ".JPG"},
                      {"date", BASE_MS - i * DAY_MS},
                      {"versions", {{"original", {{"size", 60'000 + 7'000 * i}}}}}});
  }
  return assets;
}

class FaultTest : public EndToEndTest {
 protected:
  void SetUp() override {
    start(fault_assets());
    // What a whole run writes, as served and as stamped, to judge every state a kill leaves.
    served_ = reference_tree({});
    finished_ = reference_tree({"--set-exif-datetime", "--xmp-sidecar"});
    ASSERT_EQ(finished_.size(), 10u);
    standin_->clear_requests();
  }

  std::map<std::string, std::string> reference_tree(const std::vector<std::string>& options) {
    TempDir target;
    TempDir cookies;
    std::vector<std::string> args = {"--password-provider", "parameter", "--no-progress-bar", "-u",
                                     "user@example.com", "-p", "password", "--cookie-directory",
                                     cookies.path().string(), "-d", target.path().string()};
    args.insert(args.end(), options.begin(), options.end());
    const ZelnorResult result = run_zelnor(args, {{"ZELNOR_SERVICE_ORIGIN", standin_->origin()}}, work_.path());
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    return tree_of(target.path());
  }

  std::vector<std::string> run_args() const {
    return {"--password-provider", "parameter", "--no-progress-bar", "-u", "user@example.com", "-p", "password",
            "--cookie-directory", cookies_.path().string(), "-d", download_dir().string(),
            "--set-exif-datetime", "--xmp-sidecar"};
  }

  // Every file under a final name is a photo as served or as stamped, or a
  // whole sidecar; a temporary file is the only thing allowed besides.
  void expect_no_wrong_file(const std::string& moment) {
    for (const auto& [name, bytes] : tree()) {
      if (ends_with(name, ".part") || ends_with(name, ".tmp")) continue;
      const auto finished = finished_.find(name);
      ASSERT_NE(finished, finished_.end()) << moment << ": unexpected file " << name;
      const auto served = served_.find(name);
      const bool as_served = served != served_.end() && served->second == bytes;
      EXPECT_TRUE(as_served || finished->second == bytes)
          << moment << ": " << name << " is neither as served nor as stamped (" << bytes.size() << " bytes)";
    }
  }

  // The next ordinary run signs in with what the killed one left and
  // completes the tree.
  void expect_next_run_completes(const std::string& moment) {
    const ZelnorResult result = zelnor({"--set-exif-datetime", "--xmp-sidecar"});
    EXPECT_EQ(result.status, 0) << moment << "\n" << result.out << result.err;
    std::set<std::string> names;
    for (const auto& [name, bytes] : tree()) {
      EXPECT_FALSE(ends_with(name, ".part")) << moment << ": " << name << " left behind";
      if (!ends_with(name, ".tmp")) names.insert(name);
    }
    std::set<std::string> expected;
    for (const auto& [name, bytes] : finished_) expected.insert(name);
    EXPECT_EQ(names, expected) << moment;
    expect_no_wrong_file(moment + ", then a whole run");
  }

  std::map<std::string, std::string> served_;
  std::map<std::string, std::string> finished_;
};

TEST_F(FaultTest, KillAtAnyMomentLeavesNoWrongFileAndTheNextRunCompletes) {
  // Every photo waits before its answer, so the kills land while photos,
  // stamps and sidecars are being written, whatever the machine's speed.
  standin_->add_fault({{"path", "/content/"}, {"kind", "slow"}, {"delay_ms", 700}, {"times", 0}});
  for (const auto delay : {300ms, 1500ms, 2600ms, 4100ms}) {
    const std::string moment = "killed after " + std::to_string(delay.count()) + " ms";
    SCOPED_TRACE(moment);
    {
      BackgroundRun run(run_args(), standin_->origin(), work_.path());
      std::this_thread::sleep_for(delay);
      run.kill_now();
      run.wait();
    }
    expect_no_wrong_file(moment);
  }
  standin_->clear_faults();
  expect_next_run_completes("after the kills");
}

// Killed after a file went in place but before its row was written: the
// pending row, durable before the rename, lets the next pass prove that file
// by its bytes, so the photo can still be freed from iCloud.
TEST_F(FaultTest, AKillBetweenTheRenameAndTheRowCostsNoProof) {
  for (const char* nth : {"1", "3"}) {
    SCOPED_TRACE(std::string("killed after file ") + nth);
    fs::remove_all(download_dir());
    fs::remove_all(cookies_.path());
    fs::create_directories(cookies_.path());
    ::setenv("ZELNOR_FAULT_KILL_AFTER_RENAME", nth, 1);
    {
      BackgroundRun run(run_args(), standin_->origin(), work_.path());
      EXPECT_EQ(run.wait(), 128 + SIGKILL) << run.output();
    }
    ::unsetenv("ZELNOR_FAULT_KILL_AFTER_RENAME");
    expect_no_wrong_file("killed after a rename");
    std::vector<std::string> args = {"--set-exif-datetime", "--xmp-sidecar", "--keep-icloud-recent-days", "0",
                                     "--dry-run"};
    const ZelnorResult result = zelnor(args);
    EXPECT_EQ(result.status, 0) << result.out;
    EXPECT_EQ(count_lines_with(result.out, "no local file is known to hold it"), 0) << result.out;
    EXPECT_EQ(count_lines_with(result.out, "that an interrupted pass had put in place"), 1) << result.out;
  }
}

TEST_F(FaultTest, FullDiskEndsTheRunCleanlyAndARunWithRoomCompletes) {
  // Room for the smallest photos only: the larger ones fail part-way.
  BackgroundRun run(run_args(), standin_->origin(), work_.path(), 70'000);
  // Files that did not fit are failed downloads: the run ends on its own with status 3.
  EXPECT_EQ(run.wait(), 3);
  const std::string output = run.output();
  EXPECT_GE(count_lines_with(output, "You might have run out of disk space"), 1) << output;
  expect_no_wrong_file("disk full");
  std::size_t photos = 0;
  for (const auto& [name, bytes] : tree()) photos += ends_with(name, ".JPG") ? 1 : 0;
  EXPECT_LT(photos, 5u) << "the limit stopped no photo";
  expect_next_run_completes("after the full disk");
}

}  // namespace
}  // namespace zelnor::testing
