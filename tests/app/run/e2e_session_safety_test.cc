// Runs of the real program that share one cookie directory, and one whose
// cookie directory is full: the session files stay whole, one run at a time
// writes them, and the others say so in one line.

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/pass/e2e_support.h"

namespace zelnor::testing {
namespace {

json two_photos() {
  return json::array({text_asset("PHOTO0", "IMG_0001.JPG", BASE_MS, {{"original", text_version("photo one")}}),
                      text_asset("PHOTO1", "IMG_0002.JPG", BASE_MS - DAY_MS, {{"original", text_version("photo two")}})});
}

// The refusal a second run gives, as a pattern of its one line.
const std::regex REFUSAL(
    "ERROR    The session files of user@example\\.com in .+ are in use by another zelnor process \\(pid [0-9]+\\); "
    "not starting a second run for this account");

int refusal_lines(const std::string& out) {
  int count = 0;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    if (std::regex_search(line, REFUSAL)) ++count;
  }
  return count;
}

// Two runs of `args` started together.
std::array<ZelnorResult, 2> together(const std::function<ZelnorResult()>& run) {
  std::array<ZelnorResult, 2> results;
  std::thread other([&] { results[1] = run(); });
  results[0] = run();
  other.join();
  return results;
}

class SessionSafetyTest : public EndToEndTest {
 protected:
  [[nodiscard]] fs::path session_file() const { return cookies_.path() / "userexamplecom.session"; }
  [[nodiscard]] fs::path cookie_file() const { return cookies_.path() / "userexamplecom"; }
};

// Two --auth-only runs at once (one by hand beside a service, say) once
// failed in most tries with "filesystem error: Cannot replace file ...
// session.tmp", and one could rename the other's half-written file into place.
TEST_F(SessionSafetyTest, TwoSignInsAtOnceNeverFailOnTheSessionFiles) {
  start(two_photos());
  for (int attempt = 0; attempt < 20; ++attempt) {
    SCOPED_TRACE("try " + std::to_string(attempt));
    const auto results = together([&] { return zelnor({"--auth-only"}); });
    int signed_in = 0;
    for (const ZelnorResult& result : results) {
      EXPECT_EQ(result.err.find("error"), std::string::npos) << result.err;
      EXPECT_EQ(result.out.find("filesystem error"), std::string::npos) << result.out;
      if (result.status == 0) {
        ++signed_in;
        EXPECT_GE(count_lines_with(result.out, "Authentication completed successfully"), 1) << result.out;
      } else {
        EXPECT_EQ(result.status, 1) << result.out << result.err;
        EXPECT_EQ(refusal_lines(result.out), 1) << result.out;
        EXPECT_EQ(count_lines_with(result.out, "ERROR"), 1) << result.out;
      }
    }
    EXPECT_GE(signed_in, 1);
    const json session = json::parse(read_bytes(session_file()), nullptr, false);
    EXPECT_TRUE(session.is_object()) << read_bytes(session_file());
    EXPECT_TRUE(read_bytes(cookie_file()).starts_with("#LWP-Cookies-2.0\n"));
  }
  // Nothing is left beside the files: no temporary file, no stale holder.
  for (const auto& entry : fs::directory_iterator(cookies_.path())) {
    EXPECT_FALSE(entry.path().extension() == ".tmp") << entry.path();
  }
  EXPECT_EQ(read_bytes(cookies_.path() / "userexamplecom.lock"), "");
  // The session that is left signs in without a password.
  EXPECT_EQ(zelnor({"--auth-only"}, {}, "not-the-password").status, 0);
}

// Two syncs started at once on one cookie directory once refused each other
// (both "in use by another zelnor process", neither ended 0): exactly one
// runs, and the other says which process has the account, in one line.
TEST_F(SessionSafetyTest, TwoSyncsAtOnceRunOneAndRefuseTheOtherInOneLine) {
  start(two_photos());
  // Slow downloads: the first run still holds the account when the second asks.
  standin_->add_fault({{"path", "/content/"}, {"kind", "slow"}, {"delay_ms", 1500}, {"times", 0}});
  const auto results = together([&] { return zelnor({}); });
  const int winner = results[0].status == 0 ? 0 : 1;
  const ZelnorResult& ran = results[winner];
  const ZelnorResult& refused = results[1 - winner];
  ASSERT_EQ(ran.status, 0) << ran.out << ran.err;
  EXPECT_EQ(refused.status, 1) << refused.out << refused.err;
  EXPECT_EQ(refusal_lines(refused.out), 1) << refused.out;
  EXPECT_EQ(count_lines_with(refused.out, "ERROR"), 1) << refused.out;
  EXPECT_EQ(refused.out.find("Authenticat"), std::string::npos) << "refused before sign-in\n" << refused.out;
  EXPECT_EQ(refusal_lines(ran.out), 0) << ran.out;
  EXPECT_EQ(tree(), (std::map<std::string, std::string>{{at(BASE_MS, "IMG_0001.JPG"), "photo one"},
                                                        {at(BASE_MS - DAY_MS, "IMG_0002.JPG"), "photo two"}}));
}

// A tmpfs of its own over a folder, unmounted at the end; skipped where
// nothing can be mounted (not root, or no right to mount in a container).
class SmallDisk {
 public:
  explicit SmallDisk(fs::path folder) : folder_(std::move(folder)) {
    mounted_ = ::mount("tmpfs", folder_.c_str(), "tmpfs", 0, "size=1m,mode=0700") == 0;
    if (!mounted_) why_ = std::strerror(errno);
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(folder_.c_str(), MNT_DETACH);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  [[nodiscard]] bool mounted() const { return mounted_; }
  [[nodiscard]] const std::string& why() const { return why_; }

  // Takes every byte left.
  void fill() {
    const int fd = ::open((folder_ / "filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const std::string block(4096, 'x');
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    while (::write(fd, block.data(), 1) > 0) {
    }
    ::close(fd);
  }
  void make_room() { fs::remove(folder_ / "filler"); }

 private:
  fs::path folder_;
  bool mounted_ = false;
  std::string why_;
};

// A full disk under the cookie directory once ended the run with "unexpected
// error: filesystem error ...", status 1. It ends the pass with one line and
// status 3, the session on disk stays whole, and the next pass with room goes on.
TEST_F(SessionSafetyTest, AFullCookieDirectoryEndsThePassInOneLineAndLosesNothing) {
  SmallDisk disk(cookies_.path());
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs over the cookie directory: " << disk.why();
  start(two_photos());
  ASSERT_EQ(zelnor({"--auth-only"}).status, 0);
  const std::string session = read_bytes(session_file());
  const std::string cookies = read_bytes(cookie_file());
  ASSERT_FALSE(session.empty());
  disk.fill();
  // A service that forgot the session: the sign-in brings new tokens to save.
  start(two_photos());

  const ZelnorResult full = zelnor({});
  EXPECT_EQ(full.status, 3) << full.out << full.err;
  EXPECT_EQ(count_lines_with(full.out, "No space left on device"), 1) << full.out;
  EXPECT_EQ(count_lines_with(full.out, "ERROR    Cannot save the session file " + session_file().string() +
                                           ": No space left on device; ending this pass, the next one goes on"),
            1)
      << full.out;
  EXPECT_EQ(full.err.find("unexpected"), std::string::npos) << full.err;
  EXPECT_EQ(read_bytes(session_file()), session);
  EXPECT_EQ(read_bytes(cookie_file()), cookies);
  EXPECT_TRUE(tree().empty());

  disk.make_room();
  const ZelnorResult next = zelnor({});
  EXPECT_EQ(next.status, 0) << next.out << next.err;
  EXPECT_EQ(tree().size(), 2u);
  EXPECT_NE(read_bytes(session_file()), session);
}

// A wait of the downloads that is longer than two seconds says what it waits
// for and for how long, once.
TEST_F(SessionSafetyTest, ARefusedDownloadSaysHowLongItWaitsAndWhy) {
  start(json::array({two_photos()[0]}));
  standin_->add_fault({{"path", "/content/"}, {"kind", "status"}, {"status", 503}, {"headers", {{"Retry-After", "3"}}},
                       {"times", 1}});
  const ZelnorResult result = zelnor({});
  EXPECT_EQ(result.status, 0) << result.out << result.err;
  EXPECT_EQ(count_lines_with(result.out, "INFO     Waiting 3 s before retrying IMG_0001.JPG: the server answered 503"),
            1)
      << result.out;
  EXPECT_EQ(count_lines_with(result.out, "Waiting "), 1) << result.out;
  EXPECT_EQ(tree().size(), 1u);
}

}  // namespace
}  // namespace zelnor::testing
