#include "app/status/figures.h"

#include <chrono>

namespace zelnor {

double seconds_since_epoch() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

RunFigures::RunFigures() : start_time_(seconds_since_epoch()) {}

// Finds the account by linear search or appends it with zeros. The reference points into the
// vector, so it holds only until the next append and must be used under the same lock.
AccountFigures& RunFigures::entry(const std::string& account) {
  for (AccountFigures& known : accounts_) {
    if (known.account == account) return known;
  }
  accounts_.emplace_back().account = account;
  return accounts_.back();
}

void RunFigures::add_account(const std::string& account) {
  std::lock_guard lock(lock_);
  entry(account);
}

void RunFigures::pass_started(const std::string& account) {
  const double now = seconds_since_epoch();
  std::lock_guard lock(lock_);
  entry(account).last_pass_start = now;
  for (std::size_t i = 0; i < accounts_.size(); ++i) {
    if (accounts_[i].account == account) running_ = i;
  }
  running_delta_.reset();
}

void RunFigures::pass_kind(bool delta) {
  std::lock_guard lock(lock_);
  if (running_) running_delta_ = delta;
}

void RunFigures::pass_ended(const std::string& account, int status) {
  const double now = seconds_since_epoch();
  std::lock_guard lock(lock_);
  AccountFigures& figures = entry(account);
  ++figures.passes;
  if (running_delta_) ++(*running_delta_ ? figures.delta_passes : figures.full_walks);
  running_delta_.reset();
  figures.last_pass_end = now;
  figures.last_pass_status = status;
  running_.reset();
}

void RunFigures::add_files(const FileFigures& added) {
  std::lock_guard lock(lock_);
  if (!running_) return;
  FileFigures& files = accounts_[*running_].files;
  files.downloaded += added.downloaded;
  files.failed += added.failed;
  files.present += added.present;
  files.cloud_deletions += added.cloud_deletions;
  files.local_deletions += added.local_deletions;
  files.assets_seen += added.assets_seen;
}

void RunFigures::add_bytes(std::uint64_t bytes) {
  std::lock_guard lock(lock_);
  if (running_) accounts_[*running_].bytes_downloaded += bytes;
}

std::vector<AccountFigures> RunFigures::accounts() const {
  std::lock_guard lock(lock_);
  return accounts_;
}

}  // namespace zelnor
