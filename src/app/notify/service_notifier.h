#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "functional/string_utils.h"

namespace zelnor {

class StatusExchange;
enum class RunEvent;

/// Tells the service manager (systemd, through the socket named by
/// NOTIFY_SOCKET) how the process is doing: when it is ready, a line of
/// status, watchdog pings while the run makes progress, and that it stops.
/// Safe to call from any thread.
class ServiceNotifier {
 public:
  using Send = std::function<void(const std::string& message)>;
  using Now = std::function<std::chrono::steady_clock::time_point()>;

  /// `send` hands one message to the manager; `watchdog` says whether it
  /// expects pings.
  ServiceNotifier(Send send, bool watchdog, Now now = std::chrono::steady_clock::now);

  /// The process's notifier when NOTIFY_SOCKET is set (messages go through
  /// sd_notify; a SIGTERM sends STOPPING=1 before it ends the process), else nothing.
  static std::unique_ptr<ServiceNotifier> from_environment();

  /// READY=1, the first time only.
  void ready();
  /// STATUS=line unless it is the line last sent. A line of the same kind as
  /// the last one waits a second after it (counts change with every asset);
  /// one of another kind goes at once.
  void status(const std::string& line, int kind);
  /// WATCHDOG=1 when the manager keeps a watchdog, at most once a second.
  void alive();
  /// STOPPING=1, the first time only.
  void stopping();

  /// Hears the run through `exchange` from now on: pings on the run's
  /// progress, status lines from what it does, and READY=1 once the web page
  /// listens or could not start (when `ready_with_page`; else now).
  /// REQUIRES: called before other threads use `exchange`; both outlive the run.
  void watch(StatusExchange& exchange, bool ready_with_page);

 private:
  void heard(StatusExchange& exchange, RunEvent event);

  Send send_;
  const bool watchdog_;
  Now now_;
  std::atomic<bool> ready_sent_{false};
  std::atomic<bool> stopping_sent_{false};
  std::atomic<std::chrono::steady_clock::rep> last_ping_;
  std::mutex status_lock_;  // guards the three fields below
  std::string last_line_;
  int last_kind_ = -1;
  std::chrono::steady_clock::time_point last_status_{};
};

using functional::grouped;

}  // namespace zelnor
