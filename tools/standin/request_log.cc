/*
 * Records answered requests as JSON values in memory and mirrors them to an optional append-only
 * file, with one mutex covering the numbering, the file and the list.
 */
#include "standin/request_log.h"

#include <stdexcept>

namespace zelnor::standin {

RequestLog::RequestLog(const std::optional<std::filesystem::path>& file) {
  if (file) {
    file_.open(*file, std::ios::app);
    if (!file_) throw std::runtime_error("cannot open log file " + file->string());
  }
}

void RequestLog::add(nlohmann::json entry) {
  std::lock_guard lock(mutex_);
  entry["seq"] = next_seq_++;
  if (file_.is_open()) {
    file_ << entry.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << '\n';
    file_.flush();
  }
  entries_.push_back(std::move(entry));
}

nlohmann::json RequestLog::entries() const {
  std::lock_guard lock(mutex_);
  return nlohmann::json(entries_);
}

void RequestLog::clear() {
  std::lock_guard lock(mutex_);
  // next_seq_ is not reset, so numbering continues after a clear.
  entries_.clear();
}

}  // namespace zelnor::standin
