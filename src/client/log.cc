#include "client/log.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <mutex>
#include <vector>

namespace zelnor {

struct LoggerState {
  std::optional<LogSeverity> level;
  bool disabled = false;
  std::vector<std::shared_ptr<LogFilter>> filters;
};

struct LoggerRegistry {
  std::mutex mutex;
  std::map<std::string, std::unique_ptr<Logger>, std::less<>> loggers;
  std::map<const Logger*, LoggerState> states;
  // Shared, so that a line copies a pointer rather than the sink's state.
  std::shared_ptr<const LogSink> sink;

  // Never destroyed: threads that outlive main (the web server's) still log
  // while the process exits.
  static LoggerRegistry& instance() {
    static auto* registry = new LoggerRegistry();
    return *registry;
  }

  Logger& get_locked(std::string_view name) {
    if (auto it = loggers.find(name); it != loggers.end()) return *it->second;
    Logger* parent = nullptr;
    if (!name.empty()) {
      auto dot = name.rfind('.');
      parent = &get_locked(dot == std::string_view::npos ? std::string_view{} : name.substr(0, dot));
    }
    std::unique_ptr<Logger> logger(new Logger(std::string(name), parent));
    Logger& ref = *logger;
    loggers.emplace(std::string(name), std::move(logger));
    LoggerState state;
    // Library loggers stay at warning unless the program says otherwise.
    if (name.empty()) state.level = LogSeverity::WARNING;
    ref.state_ = &states.emplace(&ref, state).first->second;
    return ref;
  }

  static LogSeverity level_locked(const Logger* logger) {
    for (; logger != nullptr; logger = logger->parent_) {
      if (logger->state_->level) return *logger->state_->level;
    }
    return LogSeverity::WARNING;
  }

  static bool enabled_locked(const Logger* logger, LogSeverity severity) {
    for (const Logger* each = logger; each != nullptr; each = each->parent_) {
      if (each->state_->disabled) return false;
    }
    return static_cast<int>(severity) >= static_cast<int>(level_locked(logger));
  }
};

std::string_view severity_name(LogSeverity severity) {
  switch (severity) {
    case LogSeverity::DEBUG: return "DEBUG";
    case LogSeverity::INFO: return "INFO";
    case LogSeverity::WARNING: return "WARNING";
    case LogSeverity::ERROR: return "ERROR";
  }
  return "UNKNOWN";
}

Logger::Logger(std::string name, Logger* parent) : name_(std::move(name)), parent_(parent) {}

Logger& Logger::get(std::string_view name) {
  auto& registry = LoggerRegistry::instance();
  std::lock_guard lock(registry.mutex);
  return registry.get_locked(name);
}

Logger& Logger::child(std::string_view suffix) {
  if (name_.empty()) return get(suffix);
  return get(name_ + "." + std::string(suffix));
}

void Logger::set_level(std::optional<LogSeverity> level) {
  auto& registry = LoggerRegistry::instance();
  std::lock_guard lock(registry.mutex);
  state_->level = level;
}

void Logger::set_disabled(bool disabled) {
  auto& registry = LoggerRegistry::instance();
  std::lock_guard lock(registry.mutex);
  state_->disabled = disabled;
}

LogSeverity Logger::effective_level() const {
  auto& registry = LoggerRegistry::instance();
  std::lock_guard lock(registry.mutex);
  return LoggerRegistry::level_locked(this);
}

// Asked before every line, most of which are not written: one lock, no copies.
bool Logger::is_enabled_for(LogSeverity severity) const {
  auto& registry = LoggerRegistry::instance();
  std::lock_guard lock(registry.mutex);
  return LoggerRegistry::enabled_locked(this, severity);
}

void Logger::add_filter(std::shared_ptr<LogFilter> filter) {
  auto& registry = LoggerRegistry::instance();
  std::lock_guard lock(registry.mutex);
  state_->filters.push_back(std::move(filter));
}

bool Logger::has_filter(const LogFilter* filter) const {
  auto& registry = LoggerRegistry::instance();
  std::lock_guard lock(registry.mutex);
  for (const auto& f : state_->filters) {
    if (f.get() == filter) return true;
  }
  return false;
}

void Logger::log(LogSeverity severity, std::string message) {
  std::vector<std::shared_ptr<LogFilter>> filters;
  std::shared_ptr<const LogSink> sink;
  {
    auto& registry = LoggerRegistry::instance();
    std::lock_guard lock(registry.mutex);
    if (!LoggerRegistry::enabled_locked(this, severity)) return;
    if (!state_->filters.empty()) filters = state_->filters;
    sink = registry.sink;
  }
  LogRecord record{name_, severity, std::move(message), std::chrono::system_clock::now()};
  for (const auto& filter : filters) {
    if (!filter->filter(record)) return;
  }
  if (sink && *sink) {
    (*sink)(record);
  } else {
    std::string line = format_log_line(record);
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  }
}

void set_log_sink(LogSink sink) {
  auto& registry = LoggerRegistry::instance();
  std::lock_guard lock(registry.mutex);
  registry.sink = std::make_shared<const LogSink>(std::move(sink));
}

void format_log_line(const LogRecord& record, std::string& line) {
  // Lines come many to the second: the local time is worked out once a
  // second (and again when TZ changes, as tests do).
  struct Stamp {
    std::time_t second = -1;
    std::string zone;
    char text[32] = {};
    std::size_t length = 0;
  };
  thread_local Stamp stamp;
  const std::time_t seconds = std::chrono::system_clock::to_time_t(record.time);
  const char* zone = std::getenv("TZ");
  const std::string_view zone_text = zone != nullptr ? zone : "\x01";  // unset differs from every value
  if (seconds != stamp.second || zone_text != stamp.zone) {
    std::tm local{};
    localtime_r(&seconds, &local);
    stamp.length = std::strftime(stamp.text, sizeof stamp.text, "%Y-%m-%d %H:%M:%S", &local);
    stamp.second = seconds;
    stamp.zone = zone_text;
  }
  const std::string_view severity = severity_name(record.severity);
  line.clear();
  line.reserve(stamp.length + 10 + record.message.size());
  line.append(stamp.text, stamp.length);
  line += ' ';
  line += severity;
  line.append(severity.size() < 8 ? 8 - severity.size() : 0, ' ');
  line += ' ';
  line += record.message;
}

std::string format_log_line(const LogRecord& record) {
  std::string line;
  format_log_line(record, line);
  return line;
}

}  // namespace zelnor
