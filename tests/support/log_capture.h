#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "client/log.h"

namespace zelnor::testing {

/// Collects every record that reaches the process-wide sink while it lives,
/// then puts the default sink back. Thread-safe; one at a time per process.
class LogCapture {
 public:
  struct Line {
    std::string logger;
    LogSeverity severity;
    std::string message;
    friend bool operator==(const Line&, const Line&) = default;
  };

  LogCapture() {
    set_log_sink([this](const LogRecord& record) {
      std::lock_guard lock(mutex_);
      lines_.push_back({record.logger_name, record.severity, record.message});
    });
  }
  ~LogCapture() { set_log_sink(nullptr); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  [[nodiscard]] std::vector<Line> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  /// Messages of one severity, in order.
  [[nodiscard]] std::vector<std::string> messages(LogSeverity severity) const {
    std::vector<std::string> out;
    for (const auto& line : lines()) {
      if (line.severity == severity) out.push_back(line.message);
    }
    return out;
  }
  /// Every message, in order, whatever its severity.
  [[nodiscard]] std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const auto& line : lines()) out.push_back(line.message);
    return out;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Line> lines_;
};

}  // namespace zelnor::testing
