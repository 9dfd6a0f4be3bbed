#pragma once

#include <functional>

namespace zelnor {

/// What the run just did through the status record, for a watcher of the
/// run (the service manager's notifier).
enum class RunEvent {
  ACCOUNT,  // the current account was set or cleared
  INPUT,    // the run moved the exchange of a password or code on
  ASSETS,   // the counts of the album pass changed (an asset settled)
  PAUSE,    // a second of the pause between watch passes went by
  STEP,     // a step of waiting for an answer, or bytes arriving in a download
  PAGE,     // the web page listens or could not start (on the server's thread)
};

/// Hears RunEvents on the thread that caused them, without any lock of the
/// record held. Every event but PAGE comes from the run or its downloads.
using RunWatcher = std::function<void(RunEvent)>;

}  // namespace zelnor
