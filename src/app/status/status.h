#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/settings/config.h"
#include "app/status/figures.h"
#include "app/status/progress.h"
#include "client/enum_table.h"

namespace zelnor {

/// Where the exchange of a password or code between run and web page stands.
enum class Status {
  NO_INPUT_NEEDED,
  NEED_MFA,
  SUPPLIED_MFA,
  CHECKING_MFA,
  NEED_PASSWORD,
  SUPPLIED_PASSWORD,
  CHECKING_PASSWORD,
};

template <>
struct EnumTable<Status> {
  static constexpr std::array<EnumEntry<Status>, 7> entries{{
      {Status::NO_INPUT_NEEDED, "NO_INPUT_NEEDED", "no_input_needed"},
      {Status::NEED_MFA, "NEED_MFA", "need_mfa"},
      {Status::SUPPLIED_MFA, "SUPPLIED_MFA", "supplied_mfa"},
      {Status::CHECKING_MFA, "CHECKING_MFA", "checking_mfa"},
      {Status::NEED_PASSWORD, "NEED_PASSWORD", "need_password"},
      {Status::SUPPLIED_PASSWORD, "SUPPLIED_PASSWORD", "supplied_password"},
      {Status::CHECKING_PASSWORD, "CHECKING_PASSWORD", "checking_password"},
  }};
};

/// The person's answer that the run waits for, and since when (seconds since the epoch).
struct AwaitedAnswer {
  std::optional<std::string> account;
  Status status;  // NEED_MFA or NEED_PASSWORD
  double since;
};

/// The one record shared by the run thread and the web server threads.
/// Every operation is atomic under one lock; status changes are compare-and-set.
/// Lives for the whole process.
class StatusExchange {
 public:
  [[nodiscard]] Status get_status() const;
  /// Compare-and-set; true when the status was `expected` and is now `next`.
  bool replace_status(Status expected, Status next);
  /// Only in NEED_MFA / NEED_PASSWORD: stores the answer, moves to SUPPLIED_*, clears the error.
  bool set_payload(std::string payload);
  /// The answer while it is supplied or being checked, otherwise nothing.
  [[nodiscard]] std::optional<std::string> get_payload() const;
  /// Only in CHECKING_MFA / CHECKING_PASSWORD: keeps the error, moves to NEED_MFA / NO_INPUT_NEEDED.
  bool set_error(std::string error);
  /// The error in NO_INPUT_NEEDED, NEED_PASSWORD and NEED_MFA, otherwise nothing.
  [[nodiscard]] std::optional<std::string> get_error() const;

  [[nodiscard]] Progress& get_progress() { return progress_; }
  [[nodiscard]] const Progress& get_progress() const { return progress_; }
  /// The run's figures per account, for monitors.
  [[nodiscard]] RunFigures& get_figures() { return figures_; }
  [[nodiscard]] const RunFigures& get_figures() const { return figures_; }
  /// What the run waits for from a person, if anything.
  [[nodiscard]] std::optional<AwaitedAnswer> awaited_answer() const;

  void set_global_config(GlobalConfig config);
  [[nodiscard]] std::optional<GlobalConfig> get_global_config() const;
  void set_user_configs(std::vector<UserConfig> configs);
  [[nodiscard]] std::vector<UserConfig> get_user_configs() const;

  void set_current_user(std::string name);
  [[nodiscard]] std::optional<std::string> get_current_user() const;
  void clear_current_user();

  /// Why the web server could not start, so that a run waiting for a web
  /// answer can say so instead of waiting silently. Absent while all is well.
  void set_server_error(std::string error);
  [[nodiscard]] std::optional<std::string> get_server_error() const;
  /// The web page listens (the server's thread says so once it is bound).
  void set_server_listening();

  /// From now on `watcher` hears what the run does through this record (and
  /// the web server's start). REQUIRES: set before other threads use the record.
  void set_watcher(RunWatcher watcher);
  /// The run calls this at each step of waiting for an answer from the page.
  void waited_one_step() const;
  /// Downloads of this process report their bytes to this record from now on
  /// (for the figures and the watcher) until it is destroyed.
  /// REQUIRES: no download runs when the record is destroyed.
  void hear_transfers();

  StatusExchange() = default;
  ~StatusExchange();
  StatusExchange(const StatusExchange&) = delete;
  StatusExchange& operator=(const StatusExchange&) = delete;

 private:
  friend class TransferReport;
  void tell(RunEvent event) const;
  void transferred(std::uint64_t bytes);
  void moved_to(Status next);  // REQUIRES: lock_ held

  mutable std::mutex lock_;
  Status status_ = Status::NO_INPUT_NEEDED;
  std::optional<std::string> payload_;
  std::optional<std::string> error_;
  std::optional<GlobalConfig> global_config_;
  std::vector<UserConfig> user_configs_;
  std::optional<std::string> current_user_;
  std::optional<std::string> server_error_;
  std::optional<double> awaiting_since_;
  Progress progress_;
  RunFigures figures_;
  RunWatcher watcher_;  // set before threads start, read-only after
};

}  // namespace zelnor
