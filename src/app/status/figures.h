#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace zelnor {

/// What happened to the files of an account pass, as counts to add.
struct FileFigures {
  long long downloaded = 0;
  long long failed = 0;
  long long present = 0;
  long long cloud_deletions = 0;
  long long local_deletions = 0;
  long long assets_seen = 0;
};

/// One account's figures since the process started. Times are seconds since
/// the epoch; they and the status are absent until the first pass started or ended.
struct AccountFigures {
  std::string account;
  long long passes = 0;
  long long delta_passes = 0;  // of `passes`: those that read the library's changes
  long long full_walks = 0;    // of `passes`: those that walked the whole listing
  std::optional<double> last_pass_start;
  std::optional<double> last_pass_end;
  std::optional<int> last_pass_status;
  FileFigures files;
  std::uint64_t bytes_downloaded = 0;
};

/// The run's figures per account, for monitors (/metrics, /healthz). Written
/// by the run thread and by download workers (bytes), read by the web
/// server's threads; every call is atomic under the object's own lock.
/// Counts only grow.
class RunFigures {
 public:
  RunFigures();

  /// Lists the account (with zeros) before its first pass; known ones stay as they are.
  void add_account(const std::string& account);
  /// The account's pass begins: later files and bytes count for it.
  void pass_started(const std::string& account);
  /// The running pass reads the library's changes (`delta`) or walks its
  /// listing; a pass that does neither (sign-in failed, a listing command) is
  /// counted as a pass only.
  void pass_kind(bool delta);
  /// The account's pass ended with the status (0, 1 or 3); counts the pass.
  void pass_ended(const std::string& account, int status);
  /// Adds to the account whose pass runs; nothing between passes.
  void add_files(const FileFigures& figures);
  void add_bytes(std::uint64_t bytes);

  /// Every account in the order first listed.
  [[nodiscard]] std::vector<AccountFigures> accounts() const;
  /// When the process began, in seconds since the epoch.
  [[nodiscard]] double start_time() const { return start_time_; }

 private:
  AccountFigures& entry(const std::string& account);  // REQUIRES: lock_ held

  const double start_time_;
  mutable std::mutex lock_;
  std::vector<AccountFigures> accounts_;
  std::optional<std::size_t> running_;  // index of the account whose pass runs
  std::optional<bool> running_delta_;   // the running pass's kind, once known
};

/// Now, in seconds since the epoch.
double seconds_since_epoch();

}  // namespace zelnor
