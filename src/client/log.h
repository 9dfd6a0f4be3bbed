#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace zelnor {

/// Severity of a log record; the numbers order them.
enum class LogSeverity { DEBUG = 10, INFO = 20, WARNING = 30, ERROR = 40 };

/// Upper-case name used in log lines ("DEBUG", "INFO", "WARNING", "ERROR").
std::string_view severity_name(LogSeverity severity);

struct LogRecord {
  std::string logger_name;
  LogSeverity severity;
  std::string message;  // fully rendered; filters may rewrite it
  std::chrono::system_clock::time_point time;
};

/// A filter sees every record logged directly on the logger that holds it
/// (not records of its children) and may rewrite it. Returning false drops it.
class LogFilter {
 public:
  virtual ~LogFilter() = default;
  virtual bool filter(LogRecord& record) = 0;
};

/// Named hierarchical logger ("zelnor", "zelnor.web", "trelvane.session").
/// Loggers live for the whole process; get() hands out stable references.
/// Thread-safe: levels, filters and the sink are guarded internally.
class Logger {
 public:
  /// The logger of this dotted name, created on first use. "" is the root.
  static Logger& get(std::string_view name);

  [[nodiscard]] const std::string& name() const { return name_; }
  /// The logger named "<this>.<suffix>".
  Logger& child(std::string_view suffix);

  /// Threshold of this logger; absent means: inherit from the nearest ancestor.
  void set_level(std::optional<LogSeverity> level);
  /// A disabled logger and its descendants emit nothing.
  void set_disabled(bool disabled);
  [[nodiscard]] LogSeverity effective_level() const;
  [[nodiscard]] bool is_enabled_for(LogSeverity severity) const;

  void add_filter(std::shared_ptr<LogFilter> filter);
  [[nodiscard]] bool has_filter(const LogFilter* filter) const;

  void log(LogSeverity severity, std::string message);

  template <typename... Args>
  void debug(fmt::format_string<Args...> format, Args&&... args) {
    emit(LogSeverity::DEBUG, format, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void info(fmt::format_string<Args...> format, Args&&... args) {
    emit(LogSeverity::INFO, format, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void warning(fmt::format_string<Args...> format, Args&&... args) {
    emit(LogSeverity::WARNING, format, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void error(fmt::format_string<Args...> format, Args&&... args) {
    emit(LogSeverity::ERROR, format, std::forward<Args>(args)...);
  }

  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

 private:
  explicit Logger(std::string name, Logger* parent);
  friend struct LoggerRegistry;

  template <typename... Args>
  void emit(LogSeverity severity, fmt::format_string<Args...> format, Args&&... args) {
    if (!is_enabled_for(severity)) return;  // skip formatting costly messages
    log(severity, fmt::format(format, std::forward<Args>(args)...));
  }

  std::string name_;
  Logger* parent_;
  struct LoggerState* state_ = nullptr;  // the registry's entry, looked up once
};

/// Where every record that passes its logger ends up. One per process;
/// the default writes formatted lines to standard output.
using LogSink = std::function<void(const LogRecord&)>;
void set_log_sink(LogSink sink);

/// "%Y-%m-%d %H:%M:%S LEVEL    message" in local time.
std::string format_log_line(const LogRecord& record);
/// format_log_line() into `line` (cleared first), so a caller can keep one buffer.
void format_log_line(const LogRecord& record, std::string& line);

}  // namespace zelnor
