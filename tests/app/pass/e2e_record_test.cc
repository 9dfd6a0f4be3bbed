// The download record against the real program: twins get their own files,
// nothing is deleted in iCloud unless a file is proven to hold it, files from
// before the record are adopted on request, and the record itself is never a
// single point of failure.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/pass/e2e_support.h"
#include "app/record/download_record.h"
#include "client/log.h"

namespace zelnor::testing {
namespace {

using namespace std::chrono_literals;

// Two phones on one trip: the same name, day and size, different photos.
json twins() {
  // Both texts are nine bytes long and both dates fall on one day, so folder, name and size are
  // equal and only the bytes tell the photos apart. TWIN1 comes first in the array, which makes
  // its download path /content/0/0/.
  return json::array({text_asset("TWIN1", "IMG_0001.JPG", BASE_MS + 60'000, {{"original", text_version("photo one")}}),
                      text_asset("TWIN2", "IMG_0001.JPG", BASE_MS, {{"original", text_version("photo two")}})});
}

// Drops the paths, so a test need not know which twin got the plain name and which a changed one.
// A multiset keeps repeats: the same photo saved twice gives a count of 2 and fails a check for
// exactly 1.
std::multiset<std::string> contents(const std::map<std::string, std::string>& tree) {
  std::multiset<std::string> values;
  for (const auto& [path, bytes] : tree) values.insert(bytes);
  return values;
}

// Adds a direct look into the record to the end-to-end fixture. The record lies in the cookie
// folder, so a test that empties that folder also starts without any record.
class RecordTest : public EndToEndTest {
 protected:
  [[nodiscard]] fs::path record_path() const { return cookies_.path() / "userexamplecom.downloads.db"; }
  // Opens the record in the test process and lets it go on return. Call it only while no run and
  // no other DownloadRecord holds the file, since a held record refuses a second user.
  [[nodiscard]] std::vector<RecordedFile> rows() const {
    std::vector<RecordedFile> all;
    DownloadRecord record(Logger::get("zelnor.test"), record_path());
    // Rows are asked for by asset, so only the assets named here are seen. A test that uses a new
    // id has to add it, or its rows are missing from the result without an error.
    for (const char* name : {"TWIN1-A", "TWIN2-A", "OLD-A", "P0-A", "P1-A", "P2-A", "P3-A", "P4-A", "P5-A"}) {
      for (auto& row : record.files_of("PrimarySync", name)) all.push_back(row);
    }
    return all;
  }
};

// The three faults of the name-and-size rule: a twin taken for present,
// deleted in iCloud with nothing on disk, or never downloaded at all.
TEST_F(RecordTest, TwinsBothEndOnDiskAndOnlyProvenOnesAreDeleted) {
  // Download paths are /content/<library>/<asset>/..., by their places in the scenario.
  const json refuse_first = {{"path", "/content/0/0/"}, {"status", 404}, {"times", 0}};
  for (const char* parallel : {"1", "4"}) {
    // The number of words tells the cases apart further down: none for no deletion, one for
    // deletion after download, two for the rule by age.
    for (const std::vector<std::string>& deletion :
         {std::vector<std::string>{}, std::vector<std::string>{"--delete-after-download"},
          std::vector<std::string>{"--keep-icloud-recent-days", "1"}}) {
      for (const bool refused : {false, true}) {
        const std::string name = std::string("N=") + parallel + (deletion.empty() ? " no deletion" : " " + deletion[0]) +
                                 (refused ? ", first refused" : ", both served");
        start(twins());
        if (refused) standin_->add_fault(refuse_first);
        // Files or rows left by the previous round would make the twins count as present. The
        // cookie folder is made again at once because remove_all takes the folder itself too.
        fs::remove_all(download_dir());
        fs::remove_all(cookies_.path());
        fs::create_directories(cookies_.path());
        std::vector<std::string> options = {"--parallel-downloads", parallel};
        options.insert(options.end(), deletion.begin(), deletion.end());
        const ZelnorResult result = zelnor(options);
        // A refused first twin leaves the run incomplete, hence 3; the second twin must still
        // arrive, whatever happened to the first.
        EXPECT_EQ(result.status, refused ? 3 : 0) << name << "\n" << result.out;
        const auto on_disk = contents(tree());
        EXPECT_EQ(on_disk.count("photo two"), 1u) << name << "\n" << result.out;
        EXPECT_EQ(on_disk.count("photo one"), refused ? 0u : 1u) << name << "\n" << result.out;
        for (const std::string& deleted : deleted_by_client(*standin_)) {
          // Each deleted id is matched with its own text. With the first twin refused, "photo one"
          // counts 0, so deleting TWIN1-A on the strength of its twin's file fails here.
          EXPECT_EQ(on_disk.count(deleted == "TWIN1-A" ? "photo one" : "photo two"), 1u)
              << name << ": " << deleted << " deleted without its bytes on disk\n" << result.out;
        }
        // Only the case with two words, --keep-icloud-recent-days 1, goes on to a second run.
        // Folder and record are kept, so the second twin's file already occupies the name that
        // both photos plan.
        if (refused && deletion.size() == 2) {
          // The next run fetches the refused twin under a name of its own.
          standin_->clear_faults();
          const ZelnorResult again = zelnor(options);
          EXPECT_EQ(again.status, 0) << name << "\n" << again.out;
          EXPECT_EQ(contents(tree()).count("photo one"), 1u) << name << "\n" << again.out;
        }
      }
    }
  }
}

// The first run downloads the photo and records it; the second has to notice that the file is no
// longer the one recorded. Both texts are 14 bytes, so a check of the size alone would take the
// edited file as proof and delete the original.
TEST_F(RecordTest, FileEditedAfterDownloadIsNoProof) {
  start(json::array({text_asset("OLD", "IMG_0600.JPG", BASE_MS, {{"original", text_version("original bytes")}})}));
  ASSERT_EQ(zelnor({}).status, 0);
  const fs::path local = download_dir() / at(BASE_MS, "IMG_0600.JPG");
  // Same length, other bytes: an editor saved over it.
  std::ofstream(local, std::ios::binary | std::ios::trunc) << "edited   bytes";
  const ZelnorResult result = zelnor({"--keep-icloud-recent-days", "1"});
  EXPECT_EQ(result.status, 0) << result.out;
  EXPECT_TRUE(deleted_by_client(*standin_).empty()) << result.out;
  EXPECT_EQ(count_lines_with(result.out, "INFO     Keeping IMG_0600.JPG in iCloud: no local file is known to hold it"), 1)
      << result.out;
  EXPECT_EQ(count_lines_with(result.out, ", 1 kept in iCloud unproven"), 1) << result.out;
}

// A library downloaded before the record: skipped as present, kept in iCloud,
// then adopted on request, except where two photos plan the same file.
TEST_F(RecordTest, FilesFromBeforeTheRecordAreAdoptedOnRequestUnlessAmbiguous) {
  // Three photos but two local files: "old photo" fits one photo only, while the nine bytes of
  // "photo one" fit both twins by name and size.
  json assets = twins();
  assets.push_back(text_asset("OLD", "IMG_0600.JPG", BASE_MS - DAY_MS, {{"original", text_version("old photo")}}));
  start(assets);
  const fs::path single = download_dir() / at(BASE_MS - DAY_MS, "IMG_0600.JPG");
  const fs::path shared = download_dir() / at(BASE_MS, "IMG_0001.JPG");
  fs::create_directories(single.parent_path());
  fs::create_directories(shared.parent_path());
  // The unnamed streams close at the end of their statements, so the bytes are on disk before the
  // program starts.
  std::ofstream(single) << "old photo";
  std::ofstream(shared) << "photo one";

  // Name and size are enough to skip a download, hence no content request, but not enough to
  // delete: all three photos are kept.
  ZelnorResult result = zelnor({"--keep-icloud-recent-days", "1"});
  EXPECT_EQ(result.status, 0) << result.out;
  EXPECT_EQ(content_requests(), 0u) << result.out;
  EXPECT_TRUE(deleted_by_client(*standin_).empty()) << result.out;
  EXPECT_EQ(count_lines_with(result.out, "no local file is known to hold it"), 3) << result.out;

  // Adoption needs a single candidate. The shared file does hold TWIN1's bytes, yet two photos
  // plan it, so it gets no row for either.
  result = zelnor({"--record-existing"});
  EXPECT_EQ(result.status, 0) << result.out;
  EXPECT_EQ(count_lines_with(result.out, "INFO     Adopted " + single.string()), 1) << result.out;
  EXPECT_EQ(count_lines_with(result.out, "INFO     Not adopting " + shared.string() + ": 2 photos"), 1) << result.out;

  // Only the adopted photo may go now; the two left without proof are the twins.
  result = zelnor({"--keep-icloud-recent-days", "1"});
  EXPECT_EQ(result.status, 0) << result.out;
  EXPECT_EQ(deleted_by_client(*standin_), std::vector<std::string>{"OLD-A"}) << result.out;
  EXPECT_EQ(count_lines_with(result.out, "no local file is known to hold it"), 2) << result.out;
}

TEST_F(RecordTest, RefusedCloudDeletionEndsWithStatusThree) {
  start(json::array({text_asset("OLD", "IMG_0600.JPG", BASE_MS, {{"original", text_version("original bytes")}})}));
  // The refusal sits in the body, under an HTTP status of 200. A client that looked at the status
  // alone would count the photo as deleted.
  standin_->add_fault({{"path", "/records/modify"},
                       {"status", 200},
                       {"body", {{"records", {{{"recordName", "OLD-A"}, {"serverErrorCode", "CONFLICT"},
                                               {"reason", "stale change tag"}}}}}}});
  const ZelnorResult result = zelnor({"--keep-icloud-recent-days", "1"});
  EXPECT_EQ(result.status, 3) << result.out;
  EXPECT_EQ(count_lines_with(result.out, "INFO     Summary: 1 asset, 1 file downloaded, 0 already present, 0 failed, 0 deleted in "
                                         "iCloud, 0 deleted locally, 1 failed deletion in iCloud"),
            1)
      << result.out;
}

// Two troubles with opposite outcomes: unreadable content is replaced and the run succeeds, while
// a record in use stops the run with status 1.
TEST_F(RecordTest, DamagedRecordIsReplacedAndHeldRecordRefusesTheRun) {
  start(json::array({text_asset("OLD", "IMG_0600.JPG", BASE_MS, {{"original", text_version("original bytes")}})}));
  std::ofstream(record_path()) << std::string(8192, 'x');
  ZelnorResult result = zelnor({});
  EXPECT_EQ(result.status, 0) << result.out;
  EXPECT_EQ(count_lines_with(result.out, "WARNING  The download record " + record_path().string() + " was damaged"), 1)
      << result.out;
  // The replacement must work as a record, not just exist: the photo downloaded in the same run
  // has its row. This call comes before the record is held below, as it opens the file itself.
  EXPECT_EQ(rows().size(), 1u);

  // A second process on the same account.
  DownloadRecord held(Logger::get("zelnor.test"), record_path());
  // The record stays held until the test ends, so a run that waited for it to come free would
  // never finish; the limit demands that it gives up by itself.
  const auto started = std::chrono::steady_clock::now();
  result = zelnor({});
  EXPECT_EQ(result.status, 1) << result.out;
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
  EXPECT_EQ(count_lines_with(result.out, "ERROR    The download record " + record_path().string() +
                                             " is in use by another zelnor process"),
            1)
      << result.out;
}

// Killed at any moment, the program may leave a file without its row but
// never a row without its file; the next runs prove what it left.
TEST_F(RecordTest, KillLeavesNoRowWithoutItsFile) {
  // Six photos on six days, each filled with its own letter, so no two plan the same file and
  // adoption is never ambiguous. The ids P0 to P5 are the ones rows() asks for.
  json assets = json::array();
  for (int i = 0; i < 6; ++i) {
    assets.push_back(text_asset("P" + std::to_string(i), "IMG_070" + std::to_string(i) + ".JPG", BASE_MS - i * DAY_MS,
                                {{"original", text_version(std::string(2000, static_cast<char>('a' + i)))}}));
  }
  // With 100 ms before each answer, the three delays stop the program at different stages of its
  // work.
  for (const int delay_ms : {150, 400, 700}) {
    start(assets);
    standin_->add_fault({{"kind", "pace"}, {"path", "/content/"}, {"delay_ms", 100}, {"times", 0}});
    fs::remove_all(download_dir());
    fs::remove_all(cookies_.path());
    fs::create_directories(cookies_.path());
    // The program is started by hand because the test needs its process id while it is still
    // running.
    const std::vector<std::string> args = {"--password-provider", "parameter", "--no-progress-bar", "-u",
                                           "user@example.com", "-p", "password", "--cookie-directory",
                                           cookies_.path().string(), "-d", download_dir().string()};
    std::vector<std::string> argv_text = {zelnor_binary().string()};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    // execve passes on nothing but this list. TZ is handed over so that program and test agree on
    // the day a photo belongs to.
    std::vector<std::string> env_text = {"ZELNOR_SERVICE_ORIGIN=" + standin_->origin(), "PATH=/usr/bin:/bin"};
    if (const char* tz = std::getenv("TZ")) env_text.push_back(std::string("TZ=") + tz);
    // The pointers refer to the strings above, which must stay unchanged until execve. They are
    // prepared before the fork, so the child has only system calls left to make.
    std::vector<char*> argv = c_strings(argv_text);
    std::vector<char*> envp = c_strings(env_text);
    const pid_t pid = ::fork();
    if (pid == 0) {
      const int null_fd = ::open("/dev/null", O_RDWR);
      ::dup2(null_fd, 0);
      ::dup2(null_fd, 1);
      ::dup2(null_fd, 2);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    ::kill(pid, SIGKILL);
    // Waiting makes sure that the killed process is gone, and with it its hold on the record,
    // before rows() opens the file.
    int status = 0;
    ::waitpid(pid, &status, 0);
    // An early kill can come before the record was created; then there are no rows to check.
    if (fs::exists(record_path())) {
      for (const RecordedFile& row : rows()) {
        const auto stamp = stamp_file((download_dir() / row.path).string());
        EXPECT_TRUE(stamp && *stamp == row.stamp) << delay_ms << " ms: row without its file: " << row.path;
      }
    }
    standin_->clear_faults();
    // The first run adopts files that were finished but not yet recorded. After the second, all
    // six must be deleted in iCloud, which needs proof for each, whether it was downloaded before
    // the kill or after it.
    ASSERT_EQ(zelnor({"--record-existing"}).status, 0);
    const ZelnorResult result = zelnor({"--keep-icloud-recent-days", "1"});
    EXPECT_EQ(result.status, 0) << result.out;
    EXPECT_EQ(deleted_by_client(*standin_).size(), 6u) << delay_ms << " ms\n" << result.out;
  }
}

}  // namespace
}  // namespace zelnor::testing
