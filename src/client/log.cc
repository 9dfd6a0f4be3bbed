#include "client/log.h"

#include <time.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <map>
#include <mutex>
#include <vector>

namespace zelnor {

// Levels and switches are read by every line without the registry's lock;
// they are written under it.
struct LoggerState {
  std::atomic<int> level{0};  // the severity's number; 0 inherits
  std::atomic<bool> disabled{false};
  std::atomic<bool> has_filters{false};
  std::vector<std::shared_ptr<LogFilter>> filters;  // guarded by the registry's mutex
};

struct LoggerRegistry {
  std::mutex mutex;
  std::map<std::string, std::unique_ptr<Logger>, std::less<>> loggers;
  std::map<const Logger*, LoggerState> states;
  // Shared, so that a line copies a pointer rather than the sink's state.
  std::shared_ptr<const LogSink> sink;
  // Goes up with every set_log_sink, so a thread can tell that the sink it
  // keeps is still the one to use without taking the lock.
  std::atomic<std::uint64_t> sink_generation{1};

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
    LoggerState& state = states.try_emplace(&ref).first->second;
    // Library loggers stay at warning unless the program says otherwise.
    if (name.empty()) state.level.store(static_cast<int>(LogSeverity::WARNING), std::memory_order_relaxed);
    ref.state_ = &state;
    return ref;
  }

  static LogSeverity level_of(const Logger* logger) {
    for (; logger != nullptr; logger = logger->parent_) {
      if (const int level = logger->state_->level.load(std::memory_order_relaxed)) {
        return static_cast<LogSeverity>(level);
      }
    }
    return LogSeverity::WARNING;
  }

  static bool enabled(const Logger* logger, LogSeverity severity) {
    for (const Logger* each = logger; each != nullptr; each = each->parent_) {
      if (each->state_->disabled.load(std::memory_order_relaxed)) return false;
    }
    return static_cast<int>(severity) >= static_cast<int>(level_of(logger));
  }
};

namespace {

// Each thread keeps the sink it last wrote through and takes the registry's
// again only after set_log_sink: a line costs no lock and no reference count.
// A line logged from within a sink, or after the thread's cache is gone (at
// exit), takes its own reference as before, so the sink under way is never
// dropped.
thread_local bool sink_cache_gone = false;
thread_local int sink_depth = 0;

struct SinkCache {
  std::shared_ptr<const LogSink> sink;
  std::uint64_t generation = 0;
  ~SinkCache() { sink_cache_gone = true; }
};
thread_local SinkCache sink_cache;

// The sink for a line; `keep` holds it when the thread's cache may not.
const LogSink* current_sink(std::shared_ptr<const LogSink>& keep) {
  auto& registry = LoggerRegistry::instance();
  if (sink_cache_gone || sink_depth > 0) {
    std::lock_guard lock(registry.mutex);
    keep = registry.sink;
    return keep.get();
  }
  if (sink_cache.generation != registry.sink_generation.load(std::memory_order_acquire)) {
    std::lock_guard lock(registry.mutex);
    sink_cache.sink = registry.sink;
    sink_cache.generation = registry.sink_generation.load(std::memory_order_relaxed);
  }
  return sink_cache.sink.get();
}

}  // namespace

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
  state_->level.store(level ? static_cast<int>(*level) : 0, std::memory_order_relaxed);
}

void Logger::set_disabled(bool disabled) { state_->disabled.store(disabled, std::memory_order_relaxed); }

LogSeverity Logger::effective_level() const { return LoggerRegistry::level_of(this); }

// Asked before every line, most of which are not written: no lock, no copies.
bool Logger::is_enabled_for(LogSeverity severity) const { return LoggerRegistry::enabled(this, severity); }

void Logger::add_filter(std::shared_ptr<LogFilter> filter) {
  auto& registry = LoggerRegistry::instance();
  std::lock_guard lock(registry.mutex);
  state_->filters.push_back(std::move(filter));
  state_->has_filters.store(true, std::memory_order_release);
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
  if (!LoggerRegistry::enabled(this, severity)) return;
  std::vector<std::shared_ptr<LogFilter>> filters;
  if (state_->has_filters.load(std::memory_order_acquire)) {
    auto& registry = LoggerRegistry::instance();
    std::lock_guard lock(registry.mutex);
    filters = state_->filters;
  }
  LogRecord record{name_, severity, std::move(message), std::chrono::system_clock::now()};
  for (const auto& filter : filters) {
    if (!filter->filter(record)) return;
  }
  std::shared_ptr<const LogSink> keep;
  const LogSink* sink = current_sink(keep);
  if (sink != nullptr && *sink) {
    struct Depth {
      Depth() { ++sink_depth; }
      ~Depth() { --sink_depth; }
      Depth(const Depth&) = delete;
      Depth& operator=(const Depth&) = delete;
    } depth;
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
  registry.sink_generation.fetch_add(1, std::memory_order_release);
}

void format_log_line(const LogRecord& record, std::string& line) {
  // Lines come many to the second: the local time is worked out once a
  // second, and again when the time zone changes (as tests do). localtime_r
  // follows the zone that tzset() last read, and tzset() sets the zone's
  // names and offsets: those tell a change without reading the environment.
  struct Zone {
    const char* names[2] = {nullptr, nullptr};
    long offset = 0;
    int daylight = 0;
    bool operator==(const Zone&) const = default;
  };
  struct Stamp {
    std::time_t second = -1;
    Zone zone;
    char text[32] = {};
    std::size_t length = 0;
  };
  thread_local Stamp stamp;
  const auto zone_now = [] { return Zone{{::tzname[0], ::tzname[1]}, ::timezone, ::daylight}; };
  const std::time_t seconds = std::chrono::system_clock::to_time_t(record.time);
  if (seconds != stamp.second || zone_now() != stamp.zone) {
    std::tm local{};
    localtime_r(&seconds, &local);
    stamp.length = std::strftime(stamp.text, sizeof stamp.text, "%Y-%m-%d %H:%M:%S", &local);
    stamp.second = seconds;
    stamp.zone = zone_now();  // after the call: the first one reads the zone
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
