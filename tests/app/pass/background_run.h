#pragma once

// The program running in the background, so that a test can kill it at a
// chosen moment.

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/pass/e2e_support.h"

extern char** environ;

namespace zelnor::testing {

// The program running in the background, its output in a file, so it can be
// killed at a chosen moment. `file_size_limit` caps every file it writes, the
// way a full disk stops a write part-way.
class BackgroundRun {
 public:
  BackgroundRun(const std::vector<std::string>& args, const std::string& origin, const fs::path& folder,
                std::optional<rlim_t> file_size_limit = std::nullopt)
      : output_(folder / "output.txt") {
    std::vector<std::string> argv_text = {zelnor_binary().string()};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<std::string> env_text = {"ZELNOR_SERVICE_ORIGIN=" + origin};
    for (char** entry = environ; *entry != nullptr; ++entry) {
      if (std::string_view(*entry).rfind("ZELNOR_SERVICE_ORIGIN=", 0) != 0) env_text.emplace_back(*entry);
    }
    std::vector<char*> argv = c_strings(argv_text);
    std::vector<char*> envp = c_strings(env_text);
    const std::string output = output_.string();
    const std::string work = folder.string();
    pid_ = ::fork();
    if (pid_ == 0) {
      // Only calls that are safe between fork and exec.
      const int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const int null_fd = ::open("/dev/null", O_RDONLY);
      if (fd < 0 || null_fd < 0 || ::chdir(work.c_str()) != 0) ::_exit(127);
      ::dup2(null_fd, 0);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      if (file_size_limit) {
        // Writes past the limit then fail with EFBIG instead of killing the process.
        ::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{*file_size_limit, *file_size_limit};
        ::setrlimit(RLIMIT_FSIZE, &limit);
      }
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
  }
  ~BackgroundRun() {
    if (pid_ > 0 && !waited_) {
      ::kill(pid_, SIGKILL);
      wait();
    }
  }
  BackgroundRun(const BackgroundRun&) = delete;
  BackgroundRun& operator=(const BackgroundRun&) = delete;

  void kill_now() { ::kill(pid_, SIGKILL); }
  // Exit status, or 128 + signal.
  int wait() {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    waited_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  [[nodiscard]] std::string output() const { return read_bytes(output_); }

 private:
  fs::path output_;
  pid_t pid_ = -1;
  bool waited_ = false;
};

}  // namespace zelnor::testing
