#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

namespace zelnor {
namespace {

struct Outcome {
  int status;
  std::string out;
};

// Runs the real program with COLUMNS fixed; `out` is standard output, and
// standard error is discarded unless `redirect` says otherwise.
Outcome run_zelnor(const std::string& arguments, const std::string& redirect = "2>/dev/null") {
  // A hang shows as status 124 instead of stopping the suite.
  std::string command = "COLUMNS=80 ZELNOR_WEBUI_ADDRESS=127.0.0.1:0 timeout 60 '" ZELNOR_BINARY_DIR "/zelnor' " +
                        arguments + " " + redirect;
  FILE* pipe = popen(command.c_str(), "r");
  Outcome outcome{-1, ""};
  if (pipe == nullptr) return outcome;
  std::array<char, 4096> buffer{};
  std::size_t n;
  while ((n = fread(buffer.data(), 1, buffer.size(), pipe)) > 0) outcome.out.append(buffer.data(), n);
  int raw = pclose(pipe);
  outcome.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return outcome;
}

TEST(CliExecutableTest, ExitStatusesAndOutputs) {
  auto help = run_zelnor("");
  EXPECT_EQ(help.status, 0);
  EXPECT_TRUE(help.out.starts_with("usage: zelnor [GLOBAL] [COMMON]"));

  auto rule = run_zelnor("-u a");
  EXPECT_EQ(rule.status, 2);
  EXPECT_EQ(rule.out,
            "--auth-only, --directory, --list-libraries, or --list-albums are required for each "
            "configuration\n");

  auto parse_error = run_zelnor("--domain CN");
  EXPECT_EQ(parse_error.status, 2);
  EXPECT_EQ(parse_error.out,
            "zelnor: error: argument --domain: invalid choice: 'CN' (choose from 'com', 'cn')\n");

  auto no_account = run_zelnor("-d /tmp --recent 3");
  EXPECT_EQ(no_account.status, 2);
  EXPECT_TRUE(no_account.out.starts_with("No account given: add -u APPLE_ID")) << no_account.out;

  auto print_only = run_zelnor("--only-print-filenames -u a --auth-only --cookie-directory /nonexistent");
  EXPECT_EQ(print_only.out.find("INFO"), std::string::npos);  // the program logger is silent

  // Not an unexpected error: one line with the first folder that cannot be made and why.
  auto no_cookie_folder = run_zelnor(
      "-u a@b.c --auth-only --password-provider parameter -p x --cookie-directory /proc/zelnor-none/c",
      "2>&1 >/dev/null");
  EXPECT_EQ(no_cookie_folder.status, 1);
  EXPECT_EQ(no_cookie_folder.out,
            "zelnor: Cannot create the cookie directory /proc/zelnor-none: No such file or directory\n");

  auto version = run_zelnor("--version");
  EXPECT_EQ(version.status, 0);
  EXPECT_TRUE(version.out.starts_with("version:"));
}

// The web server's thread outlives the run; the process must still end cleanly
// (it used to log into loggers already destroyed at exit, crash or hang).
TEST(CliExecutableTest, EndsCleanlyWhileTheWebServerThreadRuns) {
  // The account fails at once (no cookie folder can be made), after the server started.
  for (int run = 0; run < 5; ++run) {
    auto outcome = run_zelnor(
        "--mfa-provider webui -u a@b.c --auth-only --password-provider parameter -p x "
        "--cookie-directory /proc/zelnor-none/c");
    EXPECT_EQ(outcome.status, 1) << "run " << run;
  }
}

}  // namespace
}  // namespace zelnor
