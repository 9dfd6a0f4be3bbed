#include "app/status/status.h"

#include <atomic>

#include "app/status/transfers.h"

namespace zelnor {
namespace {

bool awaits_person(Status status) { return status == Status::NEED_MFA || status == Status::NEED_PASSWORD; }

// The record that hears this process's downloads (see hear_transfers).
std::atomic<StatusExchange*> transfer_listener{nullptr};
std::atomic<long long> in_flight{0};

}  // namespace

StatusExchange::~StatusExchange() {
  // compare_exchange_strong writes to its first argument on a mismatch, hence the local copy. The
  // pointer is cleared only if it still names this record, so another record that registered later
  // keeps listening.
  StatusExchange* self = this;
  transfer_listener.compare_exchange_strong(self, nullptr);
}

// Stamps the time when a wait begins and drops it when the wait ends. A change from one NEED state
// straight to the other keeps the first time, as the person has been awaited since then.
void StatusExchange::moved_to(Status next) {
  if (!awaits_person(next)) {
    awaiting_since_.reset();
  } else if (!awaits_person(status_)) {
    awaiting_since_ = seconds_since_epoch();
  }
  status_ = next;
}

Status StatusExchange::get_status() const {
  std::lock_guard lock(lock_);
  return status_;
}

bool StatusExchange::replace_status(Status expected, Status next) {
  {
    std::lock_guard lock(lock_);
    // Test and change share one lock, so of two threads trying the same step only one gets true.
    if (status_ != expected) return false;
    moved_to(next);
  }
  tell(RunEvent::INPUT);
  return true;
}

bool StatusExchange::set_payload(std::string payload) {
  std::lock_guard lock(lock_);
  if (status_ == Status::NEED_MFA) {
    moved_to(Status::SUPPLIED_MFA);
  } else if (status_ == Status::NEED_PASSWORD) {
    moved_to(Status::SUPPLIED_PASSWORD);
  } else {
    return false;
  }
  // Stored under the same lock as the new status, so a reader that sees SUPPLIED also finds the
  // answer.
  payload_ = std::move(payload);
  error_.reset();
  return true;
}

std::optional<std::string> StatusExchange::get_payload() const {
  std::lock_guard lock(lock_);
  switch (status_) {
    case Status::SUPPLIED_MFA:
    case Status::CHECKING_MFA:
    case Status::SUPPLIED_PASSWORD:
    case Status::CHECKING_PASSWORD:
      return payload_;
    default:
      return std::nullopt;
  }
}

// A refused code goes back to NEED_MFA, which asks for another at once, while a refused password
// ends in NO_INPUT_NEEDED. In other states the error is dropped and nobody is told.
bool StatusExchange::set_error(std::string error) {
  {
    std::lock_guard lock(lock_);
    if (status_ == Status::CHECKING_MFA) {
      moved_to(Status::NEED_MFA);
    } else if (status_ == Status::CHECKING_PASSWORD) {
      moved_to(Status::NO_INPUT_NEEDED);
    } else {
      return false;
    }
    error_ = std::move(error);
  }
  tell(RunEvent::INPUT);
  return true;
}

std::optional<std::string> StatusExchange::get_error() const {
  std::lock_guard lock(lock_);
  // While an answer is supplied or being checked, an error would belong to an earlier try, so none
  // is given.
  switch (status_) {
    case Status::NO_INPUT_NEEDED:
    case Status::NEED_PASSWORD:
    case Status::NEED_MFA:
      return error_;
    default:
      return std::nullopt;
  }
}

void StatusExchange::set_global_config(GlobalConfig config) {
  std::lock_guard lock(lock_);
  global_config_ = std::move(config);
}

std::optional<GlobalConfig> StatusExchange::get_global_config() const {
  std::lock_guard lock(lock_);
  return global_config_;
}

void StatusExchange::set_user_configs(std::vector<UserConfig> configs) {
  std::lock_guard lock(lock_);
  user_configs_ = std::move(configs);
}

std::vector<UserConfig> StatusExchange::get_user_configs() const {
  std::lock_guard lock(lock_);
  return user_configs_;
}

void StatusExchange::set_current_user(std::string name) {
  {
    std::lock_guard lock(lock_);
    current_user_ = std::move(name);
  }
  tell(RunEvent::ACCOUNT);
}

std::optional<std::string> StatusExchange::get_current_user() const {
  std::lock_guard lock(lock_);
  return current_user_;
}

void StatusExchange::clear_current_user() {
  {
    std::lock_guard lock(lock_);
    current_user_.reset();
  }
  tell(RunEvent::ACCOUNT);
}

void StatusExchange::set_server_error(std::string error) {
  {
    std::lock_guard lock(lock_);
    server_error_ = std::move(error);
  }
  tell(RunEvent::PAGE);
}

void StatusExchange::set_server_listening() { tell(RunEvent::PAGE); }

std::optional<std::string> StatusExchange::get_server_error() const {
  std::lock_guard lock(lock_);
  return server_error_;
}

std::optional<AwaitedAnswer> StatusExchange::awaited_answer() const {
  std::lock_guard lock(lock_);
  if (!awaits_person(status_) || !awaiting_since_) return std::nullopt;
  return AwaitedAnswer{current_user_, status_, *awaiting_since_};
}

void StatusExchange::set_watcher(RunWatcher watcher) {
  // Progress gets the address of the member, not of the parameter, so the pointer stays valid as
  // long as the record does.
  watcher_ = std::move(watcher);
  progress_.set_watcher(&watcher_);
}

void StatusExchange::tell(RunEvent event) const {
  if (watcher_) watcher_(event);
}

void StatusExchange::waited_one_step() const { tell(RunEvent::STEP); }

void StatusExchange::hear_transfers() { transfer_listener.store(this); }

void StatusExchange::transferred(std::uint64_t bytes) {
  // Takes the lock of the figures, not lock_, so the many small reports of downloads do not hold
  // up the exchange.
  figures_.add_bytes(bytes);
  tell(RunEvent::STEP);
}

TransferReport::TransferReport() { in_flight.fetch_add(1); }

TransferReport::~TransferReport() { in_flight.fetch_sub(1); }

void TransferReport::moved(std::size_t bytes) {
  // Transfers end before the run that heard them returns, so the record is
  // still there (REQUIRES of hear_transfers).
  if (StatusExchange* listener = transfer_listener.load()) listener->transferred(bytes);
}

void report_transfer_wait() {
  if (StatusExchange* listener = transfer_listener.load()) listener->waited_one_step();
}

long long transfers_in_flight() { return in_flight.load(); }

}  // namespace zelnor
