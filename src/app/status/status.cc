#include "app/status/status.h"

namespace zelnor {

Status StatusExchange::get_status() const {
  std::lock_guard lock(lock_);
  return status_;
}

bool StatusExchange::replace_status(Status expected, Status next) {
  std::lock_guard lock(lock_);
  if (status_ != expected) return false;
  status_ = next;
  return true;
}

bool StatusExchange::set_payload(std::string payload) {
  std::lock_guard lock(lock_);
  if (status_ == Status::NEED_MFA) {
    status_ = Status::SUPPLIED_MFA;
  } else if (status_ == Status::NEED_PASSWORD) {
    status_ = Status::SUPPLIED_PASSWORD;
  } else {
    return false;
  }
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

bool StatusExchange::set_error(std::string error) {
  std::lock_guard lock(lock_);
  if (status_ == Status::CHECKING_MFA) {
    status_ = Status::NEED_MFA;
  } else if (status_ == Status::CHECKING_PASSWORD) {
    status_ = Status::NO_INPUT_NEEDED;
  } else {
    return false;
  }
  error_ = std::move(error);
  return true;
}

std::optional<std::string> StatusExchange::get_error() const {
  std::lock_guard lock(lock_);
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
  std::lock_guard lock(lock_);
  current_user_ = std::move(name);
}

std::optional<std::string> StatusExchange::get_current_user() const {
  std::lock_guard lock(lock_);
  return current_user_;
}

void StatusExchange::clear_current_user() {
  std::lock_guard lock(lock_);
  current_user_.reset();
}

void StatusExchange::set_server_error(std::string error) {
  std::lock_guard lock(lock_);
  server_error_ = std::move(error);
}

std::optional<std::string> StatusExchange::get_server_error() const {
  std::lock_guard lock(lock_);
  return server_error_;
}

}  // namespace zelnor
