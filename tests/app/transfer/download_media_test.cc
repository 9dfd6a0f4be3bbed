#include "app/transfer/download_media.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "client/log.h"
#include "client/naming.h"
#include "client/photos.h"
#include "client/service.h"
#include "client/sha256.h"
#include "functional/string_utils.h"
#include "support/log_capture.h"
#include "support/standin.h"
#include "support/temp_dir.h"
#include "support/test_files.h"
#include "support/time_zone.h"

namespace zelnor {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::LogCapture;
using testing::StandinProcess;

constexpr std::int64_t kDateMs = 1'714'557'600'000;

std::string body_text() {
  std::string text;
  for (int i = 0; i < 300; ++i) text += "line " + std::to_string(i) + " of the photo\n";
  return text;
}

// A signed-in service on a stand-in whose library holds one photo.
class DownloadMediaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    json scenario = StandinProcess::basic_scenario();
    scenario["accounts"][0]["libraries"][0]["assets"] = json::array(
        {{{"id", "PHOTO1"}, {"filename", "IMG_0001.JPG"}, {"date", kDateMs},
          {"versions", {{"original", {{"text", body_text()}}}}}}});
    standin_ = std::make_unique<StandinProcess>(StandinProcess::with_scenario(scenario));
    ::setenv("ZELNOR_SERVICE_ORIGIN", standin_->origin().c_str(), 1);
    service_ = std::make_unique<TrelvaneService>(
        "com", "user@example.com", [] { return std::optional<std::string>("password"); },
        TrelvaneService::ResponseObserver{}, cookies_.path().string());
    photo_ = service_->photos().all().photos().next();
    ASSERT_TRUE(photo_.has_value());
    version_ = *photo_->versions().find(AssetVersionSize::ORIGINAL);
    path_ = (dir_.path() / "2024/05/01/IMG_0001.JPG").string();
    temp_path_ = (dir_.path() / "2024/05/01" / *temp_download_name(version_.checksum, photo_->asset_name(), "original", "IMG_0001.JPG"))
                     .string();
    logger_.set_level(LogSeverity::DEBUG);
    standin_->clear_requests();
  }

  bool download(bool dry_run = false) {
    return download_media(logger_, dry_run, *service_, *photo_, path_, version_, AssetVersionSize::ORIGINAL,
                          filename_builder_);
  }

  void write_part(const std::string& bytes) {
    fs::create_directories(fs::path(temp_path_).parent_path());
    std::ofstream(temp_path_, std::ios::binary) << bytes;
  }

  std::vector<std::string> ranges() const {
    std::vector<std::string> out;
    for (const auto& request : standin_->requests_to("/content/")) out.push_back(request["headers"].value("Range", ""));
    return out;
  }

  testing::TempDir cookies_;
  testing::TempDir dir_;
  std::unique_ptr<StandinProcess> standin_;
  std::unique_ptr<TrelvaneService> service_;
  std::optional<PhotoAsset> photo_;
  AssetVersion version_;
  std::string path_;
  std::string temp_path_;
  Logger& logger_ = Logger::get("zelnor");
  FilenameBuilder filename_builder_ =
      create_filename_builder(FileMatchPolicy::NAME_SIZE_DEDUP_WITH_SUFFIX, build_filename_cleaner(false));
};

TEST_F(DownloadMediaTest, WritesThroughTheTemporaryFileAndRenamesIt) {
  EXPECT_TRUE(download());
  EXPECT_EQ(ranges(), std::vector<std::string>{"bytes=0-"});
  EXPECT_EQ(testing::read_all(path_), body_text());
  EXPECT_FALSE(fs::exists(temp_path_));
  EXPECT_EQ(fs::last_write_time(path_).time_since_epoch(),
            std::chrono::file_clock::from_sys(std::chrono::sys_seconds{std::chrono::seconds{kDateMs / 1000}})
                .time_since_epoch());
}

TEST_F(DownloadMediaTest, ResumesFromPartialFile) {
  for (const std::size_t kept : {std::size_t{1000}, std::size_t{0}}) {
    SCOPED_TRACE(kept);
    standin_->clear_requests();
    write_part(body_text().substr(0, kept));
    LogCapture capture;
    EXPECT_TRUE(download());
    EXPECT_EQ(ranges(), std::vector<std::string>{"bytes=" + std::to_string(kept) + "-"});
    EXPECT_EQ(testing::read_all(path_), body_text());
    EXPECT_FALSE(fs::exists(temp_path_));
    EXPECT_EQ(capture.messages(LogSeverity::DEBUG),
              std::vector<std::string>{"Resuming downloading of " + path_ + " from " + std::to_string(kept)});
  }
}

// A success answer to a ranged request continues the temporary file unless it
// is plainly the whole version again.
TEST_F(DownloadMediaTest, SuccessAnswersToARangeRequest) {
  const std::string body = body_text();
  const struct {
    const char* name;
    std::string part;
    json fault;
  } cases[] = {
      // The server library cuts the body to the range but keeps the 200.
      {"200 with the range", body.substr(0, 1000),
       {{"path", "/content/"}, {"status", 200}, {"body", body}, {"content_type", "application/octet-stream"}}},
      {"whole body, range ignored", "stale bytes that are not the photo",
       {{"path", "/content/"}, {"status", 200}, {"body", body}, {"content_type", "application/octet-stream"},
        {"ignore_range", true}}},
      // Without a Content-Range a 200 is the whole body, even when it does not say its length.
      {"whole body without a length", body.substr(0, 1000),
       {{"path", "/content/"}, {"status", 200}, {"body", body}, {"content_type", "application/octet-stream"},
        {"ignore_range", true}, {"chunked", true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_part(c.part);
    standin_->add_fault(c.fault);
    EXPECT_TRUE(download());
    EXPECT_EQ(testing::read_all(path_), body);
    fs::remove(path_);
  }
}

// The content hash covers the whole file: a resumed download hashes the
// bytes already on disk once, then the rest as it streams.
TEST_F(DownloadMediaTest, TheStreamedHashIsTheWholeFilesAfterAResume) {
  const std::string body = body_text();
  for (const std::size_t kept : {std::size_t{0}, std::size_t{1000}}) {
    SCOPED_TRACE(kept);
    fs::remove(path_);
    if (kept > 0) write_part(body.substr(0, kept));
    const DownloadAttempt attempt =
        try_download(logger_, false, service_->photos().session(), [] {}, *photo_, path_, version_,
                     AssetVersionSize::ORIGINAL, filename_builder_);
    ASSERT_EQ(attempt.outcome, DownloadAttempt::Outcome::DONE);
    EXPECT_EQ(attempt.length, body.size());
    EXPECT_EQ(attempt.sha256, sha256_of(body));
    EXPECT_EQ(sha256_of_file(path_), sha256_of(body));
  }
}

// A temporary file that another transfer holds (another zelnor on the same
// folder) is neither written into nor renamed: this version waits for a
// later pass, and the other writer's bytes stay as they are.
TEST_F(DownloadMediaTest, APartHeldByAnotherWriterIsLeftToIt) {
  write_part("another writer's bytes");
  const int held = ::open(temp_path_.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  LogCapture capture;
  EXPECT_FALSE(download());
  EXPECT_TRUE(ranges().empty());
  EXPECT_FALSE(fs::exists(path_));
  EXPECT_EQ(testing::read_all(temp_path_), "another writer's bytes");
  EXPECT_EQ(capture.messages(LogSeverity::ERROR),
            std::vector<std::string>{"Could not download " + path_ + ": " + temp_path_ +
                                     " is being written by another transfer"});
  ::close(held);
  // Once the other writer is gone, the part is this transfer's to resume.
  EXPECT_TRUE(download());
}

TEST_F(DownloadMediaTest, DryRunAsksButWritesNothing) {
  LogCapture capture;
  EXPECT_TRUE(download(/*dry_run=*/true));
  EXPECT_EQ(ranges(), std::vector<std::string>{"bytes=0-"});
  EXPECT_FALSE(fs::exists(dir_.path() / "2024"));
  EXPECT_EQ(capture.messages(LogSeverity::INFO), std::vector<std::string>{"[DRY RUN] Would download " + path_});
  EXPECT_EQ(capture.messages(LogSeverity::DEBUG),
            std::vector<std::string>{"[DRY RUN] Would create folder hierarchy " + (dir_.path() / "2024/05/01").string()});

  write_part(body_text().substr(0, 1000));
  standin_->clear_requests();
  capture.clear();
  EXPECT_TRUE(download(/*dry_run=*/true));
  EXPECT_EQ(ranges(), std::vector<std::string>{"bytes=1000-"});
  EXPECT_EQ(capture.messages(LogSeverity::DEBUG),
            std::vector<std::string>{"Resuming downloading of " + path_ + " from 1000"});
  EXPECT_EQ(testing::read_all(temp_path_).size(), 1000u);
}

// The line names the system's reason once, whichever folder of the path is a file.
TEST_F(DownloadMediaTest, FolderThatCannotBeCreatedFailsBeforeAnyRequest) {
  for (const char* file_in_the_way : {"2024", "2024/05/01"}) {
    SCOPED_TRACE(file_in_the_way);
    std::filesystem::remove_all(dir_.path() / "2024");
    std::filesystem::create_directories((dir_.path() / file_in_the_way).parent_path());
    std::ofstream(dir_.path() / file_in_the_way) << "a file where the folder should be";
    LogCapture capture;
    EXPECT_FALSE(download());
    EXPECT_TRUE(ranges().empty());
    EXPECT_EQ(capture.messages(LogSeverity::ERROR),
              std::vector<std::string>{"Could not create folder " + (dir_.path() / "2024/05/01").string() +
                                       ": Not a directory"});
  }
}

TEST_F(DownloadMediaTest, InvalidGlobalSessionSignsInAgainAndGivesUp) {
  standin_->add_fault({{"path", "/content/"}, {"preset", "invalid_global_session"}});
  LogCapture capture;
  EXPECT_FALSE(download());
  std::vector<std::string> errors;
  for (const auto& line : capture.lines()) {
    if (line.severity == LogSeverity::ERROR && line.logger == "zelnor") errors.push_back(line.message);
  }
  EXPECT_EQ(errors, (std::vector<std::string>{"Session error, re-authenticating...",
                                              "Could not download IMG_0001.JPG. Please try again later."}));
  EXPECT_EQ(standin_->requests_to("/setup/ws/1/validate").size(), 1u);
  EXPECT_FALSE(fs::exists(path_));
}

TEST_F(DownloadMediaTest, OtherFailuresAreReported) {
  const struct {
    json fault;
    std::vector<std::string> errors;
  } cases[] = {
      // The file is named: the session's own line names none.
      {{{"path", "/content/"}, {"status", 404}, {"body", "gone"}, {"content_type", "text/plain"}},
       {"Could not download " + path_ + ": Not Found (404)"}},
      // A break is the network's doing, not the disk's.
      {{{"path", "/content/"}, {"kind", "break"}, {"after_bytes", 100}},
       {"Download of " + path_ + " broke off at " + bytes_of_total(100, body_text().size()) +
        " (the connection closed early); the next run resumes it"}},
  };
  for (const auto& c : cases) {
    standin_->clear_faults();
    standin_->add_fault(c.fault);
    LogCapture capture;
    EXPECT_FALSE(download()) << c.fault;
    std::vector<std::string> errors;
    for (const auto& line : capture.lines()) {
      if (line.severity == LogSeverity::ERROR && line.logger == "zelnor") errors.push_back(line.message);
    }
    EXPECT_EQ(errors, c.errors) << c.fault;
    EXPECT_FALSE(fs::exists(path_));
  }
}

// A finished body whose length is not the record's size never takes the final
// name, and its bytes are not kept as a resume point.
TEST_F(DownloadMediaTest, BodyOfTheWrongLengthIsDiscarded) {
  const std::string body = body_text();
  const struct {
    const char* name;
    std::int64_t size;  // the record's size; the body is what the server sends
    json fault;
    std::string received;
  } cases[] = {
      {"record says one byte more", static_cast<std::int64_t>(body.size()) + 1, nullptr,
       std::to_string(body.size())},
      {"server sends less", static_cast<std::int64_t>(body.size()),
       {{"path", "/content/"}, {"status", 200}, {"body", "short"}, {"content_type", "image/jpeg"}}, "5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    standin_->clear_faults();
    if (!c.fault.is_null()) standin_->add_fault(c.fault);
    version_.size = c.size;
    LogCapture capture;
    EXPECT_FALSE(download());
    EXPECT_FALSE(fs::exists(path_));
    EXPECT_FALSE(fs::exists(temp_path_));
    EXPECT_EQ(capture.messages(LogSeverity::ERROR),
              (std::vector<std::string>{"Could not download " + path_ + ": got " + c.received +
                                            " bytes where the cloud gave " + std::to_string(c.size) +
                                            "; the partial file is removed"}));
  }
}

// A URL the transport must not be handed costs this download only: nothing is
// requested (a file: URL would copy a local file) and the caller goes on.
TEST_F(DownloadMediaTest, UnfetchableUrlFailsThatDownloadOnly) {
  const struct {
    const char* url;
    const char* why;
  } cases[] = {
      {"file:///etc/hostname", "its download URL has the scheme \"file\", which is never fetched"},
      {"ftp://127.0.0.1/photo.jpg", "its download URL has the scheme \"ftp\", which is never fetched"},
      {"not a url at all", "its download URL cannot be fetched"},
      {"/content/relative", "its download URL cannot be fetched"},
      {"https://", "its download URL cannot be fetched"},
  };
  for (const auto& [url, why] : cases) {
    SCOPED_TRACE(url);
    version_.url = url;
    LogCapture capture;
    EXPECT_FALSE(download());
    EXPECT_TRUE(ranges().empty());
    EXPECT_FALSE(fs::exists(path_));
    EXPECT_EQ(capture.messages(LogSeverity::ERROR),
              (std::vector<std::string>{"Could not download " + path_ + ": " + why}));
  }
}

// Plain http is only for the loopback service origin: the session refuses any other
// host before a byte is sent, and that costs this download only.
TEST_F(DownloadMediaTest, UrlRefusedBySessionFailsThatDownloadOnly) {
  version_.url = "http://10.255.255.1/photo.jpg";
  LogCapture capture;
  EXPECT_FALSE(download());
  EXPECT_FALSE(fs::exists(path_));
  const auto errors = capture.messages(LogSeverity::ERROR);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_THAT(errors[0], ::testing::StartsWith("Could not download " + path_ + ": "));
  EXPECT_THAT(errors[0], ::testing::HasSubstr("http"));
}

TEST_F(DownloadMediaTest, MalformedChecksumFailsThatAssetOnly) {
  version_.checksum = "not/base64!";
  LogCapture capture;
  EXPECT_FALSE(download());
  EXPECT_TRUE(ranges().empty());
  EXPECT_EQ(capture.messages(LogSeverity::ERROR).size(), 1u);
}

TEST(SetUtimeTest, FileTimesFollowTheDateInTheLocalZone) {
  testing::ScopedTimeZone zone("CET-1CEST,M3.5.0,M10.5.0/3");
  testing::TempDir dir;
  const std::string path = (dir.path() / "f").string();
  std::ofstream(path) << "x";
  auto mtime = [&] {
    struct stat info {};
    ::stat(path.c_str(), &info);
    return static_cast<long long>(info.st_mtime);
  };
  const struct {
    const char* name;
    double utc_seconds;
    long long expected;
  } cases[] = {
      {"summer", 1'719'835'200.0, 1'719'835'200},
      // 02:30 happens twice on 27 October 2024; both moments keep their own time.
      {"first 02:30 (+02:00)", 1'729'989'000.0, 1'729'989'000},
      {"second 02:30 (+01:00)", 1'729'992'600.0, 1'729'992'600},
  };
  for (const auto& c : cases) {
    set_utime(path, *to_local(*datetime_from_unix_seconds(c.utc_seconds)));
    EXPECT_EQ(mtime(), c.expected) << c.name;
  }
}

TEST(BytesOfTotalTest, SpeaksInTheUnitOfTheTotal) {
  static const struct {
    std::uintmax_t received;
    std::uintmax_t total;
    const char* text;
  } cases[] = {
      {1'200'000'000, 3'400'000'000, "1.2 of 3.4 GB"},
      {0, 20'000, "0.0 of 20.0 kB"},
      {512, 999, "512 of 999 B"},
      {1'500'000, 2'000'000, "1.5 of 2.0 MB"},
      {700, 0, "700 of 0 B"},
  };
  for (const auto& [received, total, text] : cases) EXPECT_EQ(bytes_of_total(received, total), text) << text;
}

TEST(TempDownloadNameTest, IsTheChecksumInBase32) {
  static const struct {
    const char* bytes;
    const char* base32;
  } vectors[] = {{"f", "MY======"},       {"fo", "MZXQ===="},         {"foo", "MZXW6==="},
                 {"foob", "MZXW6YQ="},    {"fooba", "MZXW6YTB"},      {"foobar", "MZXW6YTBOI======"}};
  for (const auto& v : vectors) EXPECT_EQ(base32_encode(v.bytes), v.base32) << v.bytes;
  const auto name = [](std::string_view checksum) { return temp_download_name(checksum, "A-1", "original", "I.JPG"); };
  EXPECT_THAT(name("Zm9vYmFy"), ::testing::Optional(::testing::StartsWith("MZXW6YTBOI======-")));
  EXPECT_THAT(name("Zm9vYmFy"), ::testing::Optional(::testing::EndsWith(".part")));
  // "/" and "+" of Base64 never reach the name.
  EXPECT_THAT(name("//++"), ::testing::Optional(::testing::StartsWith("77734===-")));
  EXPECT_EQ(name(""), std::nullopt);
  EXPECT_EQ(name("../../x"), std::nullopt);
}

// One checksum may be bound for several files (a photo imported twice, twins
// under name-id7): each asset, version and target gets a part of its own, the
// same on every run so that the next one resumes it, and never two that a
// folder ignoring letter case would take for one.
TEST(TempDownloadNameTest, OnePartPerAssetVersionAndTarget) {
  const std::string checksum = "Zm9vYmFy";
  const auto base = temp_download_name(checksum, "A-1", "original", "IMG_0001.JPG");
  ASSERT_TRUE(base);
  EXPECT_EQ(temp_download_name(checksum, "A-1", "original", "IMG_0001.JPG"), base);
  std::set<std::string> folded{functional::lower(*base)};
  for (const auto& other : {temp_download_name(checksum, "A-2", "original", "IMG_0001.JPG"),
                            temp_download_name(checksum, "A-1", "live_original", "IMG_0001.JPG"),
                            temp_download_name(checksum, "A-1", "original", "IMG_0001_RDA=.JPG"),
                            temp_download_name(checksum, "A-1", "original", "IMG_0001.jpg")}) {
    ASSERT_TRUE(other);
    EXPECT_TRUE(folded.insert(functional::lower(*other)).second) << *other;
  }
}

}  // namespace
}  // namespace zelnor
