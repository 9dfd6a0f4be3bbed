/*
 * Starts the program under test as a child process, waits for it to end and hands back its exit
 * status and everything it printed. run_zelnor sends both output streams to files in a scratch
 * directory and reads them once the child is gone, so a child that prints a lot cannot block on a
 * full pipe while the parent waits. c_strings builds the pointer arrays for arguments and
 * environment; the strings they point into must stay in place until the spawn.
 */
#include "support/zelnor_process.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>

#include "support/temp_dir.h"

extern char** environ;

namespace zelnor::testing {
namespace {

std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

std::vector<char*> c_strings(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  pointers.reserve(texts.size() + 1);
  // No string may be added to or changed in `texts` afterwards, as that could move the characters
  // these pointers refer to.
  for (auto& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

std::filesystem::path zelnor_binary() {
#ifdef ZELNOR_BINARY_DIR
  return std::filesystem::path(ZELNOR_BINARY_DIR) / "zelnor";
#else
  return "zelnor";
#endif
}

ZelnorResult run_zelnor(const std::vector<std::string>& args,
                        const std::vector<std::pair<std::string, std::string>>& env,
                        const std::optional<std::filesystem::path>& working_directory) {
  TempDir scratch;
  const std::string out_path = (scratch.path() / "out").string();
  const std::string err_path = (scratch.path() / "err").string();

  // Keyed by name so that an entry of `env` replaces the inherited one instead of standing beside
  // it as a duplicate.
  std::map<std::string, std::string> variables;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const char* equals = std::strchr(*entry, '=');
    if (equals == nullptr) continue;
    // Splits at the first '=', so a value may itself hold one: "A=b=c" gives name "A" and value
    // "b=c".
    variables[std::string(static_cast<const char*>(*entry), equals)] = equals + 1;
  }
  for (const auto& [name, value] : env) variables[name] = value;
  std::vector<std::string> env_texts;
  for (const auto& [name, value] : variables) env_texts.push_back(name + "=" + value);
  std::vector<char*> envp = c_strings(env_texts);

  const std::string binary = zelnor_binary().string();
  std::vector<std::string> arg_texts{binary};
  arg_texts.insert(arg_texts.end(), args.begin(), args.end());
  std::vector<char*> argv = c_strings(arg_texts);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // File actions run in the order they were added, so the output files are opened before the
  // directory changes.
  if (working_directory) posix_spawn_file_actions_addchdir_np(&actions, working_directory->c_str());
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, binary.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start " + binary + ": " + std::strerror(rc));

  int wait_status = 0;
  // A signal can interrupt the wait while the child still runs; only then is it tried again.
  while (::waitpid(pid, &wait_status, 0) < 0) {
    if (errno != EINTR) throw std::runtime_error("waitpid failed");
  }
  ZelnorResult result;
  // A child killed by SIGKILL (9) is reported as 137, the way a shell does it.
  result.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
  result.out = slurp(out_path);
  result.err = slurp(err_path);
  return result;
}

}  // namespace zelnor::testing
