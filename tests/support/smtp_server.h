/*
 * Runs helper programs as child processes for mail tests: the openssl tool to make a certificate,
 * and a Python SMTP server that lives as long as its SmtpServer object. The constructor turns the
 * options into command-line arguments, starts the script and blocks until it prints its port.
 * After that the two sides share only the output directory, where session() waits for the JSON
 * file of a finished session.
 */
#pragma once

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

extern char** environ;

namespace zelnor::testing {

/// Runs a program (searched on PATH) with arguments and waits; returns its exit status.
inline int run_program(const std::vector<std::string>& args) {
  // posix_spawnp wants mutable char pointers, so argv points into a private copy that must outlive
  // the call. The list needs at least the program name, since argv[0] is what gets started.
  std::vector<char*> argv;
  std::vector<std::string> copy = args;
  for (auto& arg : copy) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  // A child ended by a signal has no exit status and yields -1, the same as a failed start.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

/// A self-signed certificate for 127.0.0.1 made with the openssl tool.
struct TestCertificate {
  std::filesystem::path cert;
  std::filesystem::path key;

  static TestCertificate make(const std::filesystem::path& dir) {
    TestCertificate made{dir / "cert.pem", dir / "key.pem"};
    // -nodes leaves the key without a passphrase, so nothing has to prompt for one. The
    // subjectAltName entry is there because clients match an IP address against it rather than the
    // common name.
    const int rc = run_program({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                                "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2", "-subj",
                                "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                                "-keyout", made.key.string(), "-out", made.cert.string()});
    if (rc != 0) throw std::runtime_error("openssl req failed");
    return made;
  }
};

/// The loopback SMTP server of tests/support/smtp_server.py, started on a free
/// port and stopped with the object. Records of finished sessions land in `out_dir`.
class SmtpServer {
 public:
  struct Options {
    std::optional<TestCertificate> certificate;
    std::optional<std::string> user;
    std::optional<std::string> password;
  };

  SmtpServer(std::filesystem::path out_dir, const Options& options) : out_dir_(std::move(out_dir)) {
    // The system interpreter starts much faster than a version-manager shim.
    const std::string python =
        std::filesystem::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
    std::vector<std::string> args = {
        python, std::string(ZELNOR_SOURCE_DIR) + "/tests/support/smtp_server.py", "--out",
        out_dir_.string()};
    if (options.certificate) {
      args.insert(args.end(), {"--cert", options.certificate->cert.string(), "--key",
                               options.certificate->key.string()});
    }
    if (options.user) args.insert(args.end(), {"--user", *options.user});
    if (options.password) args.insert(args.end(), {"--password", *options.password});
    // The pointers refer to the strings in args, so args must not change from here on.
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);

    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
    const int rc = posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The child holds its own copy of the write end. If the parent kept this one open, the read
    // below would never see end of file when the child dies early.
    close(pipe_fds[1]);
    if (rc != 0) {
      close(pipe_fds[0]);
      throw std::runtime_error("cannot start python3");
    }
    FILE* out = fdopen(pipe_fds[0], "r");
    char line[32] = {};
    const bool got = std::fgets(line, sizeof line, out) != nullptr;
    std::fclose(out);
    if (!got) throw std::runtime_error("the SMTP server did not start");
    // stoi stops at the first character that is not a digit, so the line "40321\n" gives 40321.
    port_ = std::stoi(line);
  }
  ~SmtpServer() {
    kill(pid_, SIGTERM);
    int status = 0;
    // Reaps the child so that no zombie stays behind; this blocks until the server has exited.
    waitpid(pid_, &status, 0);
  }
  SmtpServer(const SmtpServer&) = delete;
  SmtpServer& operator=(const SmtpServer&) = delete;

  [[nodiscard]] int port() const { return port_; }

  /// The record of the n-th finished session (from 1); waits up to ten seconds for it.
  [[nodiscard]] std::optional<nlohmann::json> session(int n) const {
    const auto path = out_dir_ / ("session-" + std::to_string(n) + ".json");
    // The steady clock keeps the limit independent of changes to the system time. A file that
    // already exists is read without any wait.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!std::filesystem::exists(path)) {
      if (std::chrono::steady_clock::now() > give_up) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::ifstream in(path);
    return nlohmann::json::parse(in);
  }

 private:
  std::filesystem::path out_dir_;
  pid_t pid_ = 0;
  int port_ = 0;
};

}  // namespace zelnor::testing
