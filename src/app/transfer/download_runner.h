#pragma once

// Keeps up to N transfers going beside the run thread. The run thread decides
// what to fetch, in walk order, and hands each transfer to the runner; the
// transfers run on worker threads; the run thread takes each result back and
// records it. Nothing but the transfer itself runs off the run thread.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "client/refusal_gate.h"

namespace zelnor {

/// How one try of a transfer ended, as far as pacing is concerned.
struct TransferResult {
  bool ok = false;
  /// The server refused for now (429 or 503): the transfer is tried again later.
  bool throttled = false;
  /// The server's Retry-After, when it gave one.
  std::optional<std::chrono::milliseconds> retry_after;
  /// The account's session has expired: the run thread signs in again.
  bool session_expired = false;
  /// The transfer broke off and resumes after this pause, off the limit and
  /// the pacing: a cut connection is no refusal.
  std::optional<std::chrono::milliseconds> resume_after{};
  /// The transfer broke off on its last try: failed for this run.
  bool broke = false;
  /// The file came whole after at least one resume.
  bool resumed = false;
  /// The disk (or the quota) is full.
  bool disk_full = false;
  /// What the transfer fetches ("IMG_0101.JPG"), for the line about its wait.
  std::string subject{};
  /// The status the server refused with (429, 503), for the same line.
  std::optional<int> refused_status{};
  /// With disk_full: the system's reason ("No space left on device").
  std::string disk_full_reason{};
};

/// The gate of downloads: the client's refusal gate, backing off from 5 s.
class ThrottleGate : public RefusalGate {
 public:
  static constexpr std::chrono::milliseconds FIRST_BACKOFF{5000};

  /// `jitter` gives numbers in [0, 1).
  ThrottleGate(std::size_t limit, std::function<double()> jitter)
      : RefusalGate(limit, FIRST_BACKOFF, std::move(jitter)) {}
};

/// Runs transfers on its own worker threads, at most `parallel` at once (fewer
/// while the server refuses). The run thread calls start(), wait_for_one()
/// and cancel(); the work functions run on the workers and must not touch what
/// the run thread owns. Destruction waits for the transfers in flight.
class DownloadRunner {
 public:
  using Clock = ThrottleGate::Clock;
  /// One try of a transfer on worker `worker` (0 .. parallel-1; one worker
  /// runs one transfer at a time, so per-worker state needs no lock).
  using Work = std::function<TransferResult(std::size_t worker)>;

  struct Finished {
    std::uint64_t id = 0;
    bool ok = false;
    /// Gave up after MAX_REFUSALS refusals.
    bool throttled = false;
    /// Never started: cancelled while waiting.
    bool cancelled = false;
    bool session_expired = false;
    bool broke = false;
    bool resumed = false;
    bool disk_full = false;
    std::string disk_full_reason{};
    /// What a transfer threw past its own handling; it counts as failed.
    std::optional<std::string> error{};
  };

  /// Refusals of one transfer after which it counts as failed.
  static constexpr int MAX_REFUSALS = 5;

  struct Options {
    std::function<Clock::time_point()> now;  // empty: the steady clock
    std::function<double()> jitter;          // empty: a seeded generator
    /// Called on a worker at least every RECHECK while transfers wait on
    /// purpose (out a refusal, a resume's pause, the throttle), so that a
    /// service manager's watchdog hears the run is alive. Empty:
    /// report_transfer_wait().
    std::function<void()> waiting;
    /// Says a wait longer than SAID_WAIT (client/backoff.h), once, on a worker. Empty: the
    /// program logger at info.
    std::function<void(const std::string&)> say;
  };

  explicit DownloadRunner(std::size_t parallel);
  DownloadRunner(std::size_t parallel, Options options);
  ~DownloadRunner();
  DownloadRunner(const DownloadRunner&) = delete;
  DownloadRunner& operator=(const DownloadRunner&) = delete;

  /// Room for another transfer: fewer than `parallel` started and not yet taken back.
  [[nodiscard]] bool can_run_more() const;
  /// Transfers started and not yet taken back by wait_for_one().
  [[nodiscard]] std::size_t outstanding() const;
  /// Hands a transfer to the workers. REQUIRES: can_run_more().
  void start(std::uint64_t id, Work work);
  /// Takes back one finished transfer, waiting for it. REQUIRES: outstanding() > 0.
  Finished wait_for_one();
  /// The same, waiting at most `limit`; nothing when none finished in time.
  std::optional<Finished> wait_for_one_for(std::chrono::milliseconds limit);
  /// Transfers that have not started yet will not start; they come back
  /// cancelled. Those in flight run to their end; one that is refused or
  /// breaks off then comes back cancelled instead of waiting for a new try.
  void cancel();
  [[nodiscard]] std::size_t limit() const;

 private:
  struct Job {
    std::uint64_t id;
    Work work;
    int refusals = 0;
    Clock::time_point due{};
  };

  void worker_loop(std::size_t worker);
  // REQUIRES: mutex_ held. The index of a job that may start now, if any.
  std::optional<std::size_t> ready_job(Clock::time_point now) const;
  // REQUIRES: mutex_ held. When a waiting worker should look again.
  [[nodiscard]] std::optional<Clock::time_point> next_wakeup() const;
  // REQUIRES: mutex_ held. The line for a transfer due now but held back by
  // the throttle, the first time a worker sees that pause; else empty.
  std::string throttle_line(Clock::time_point now);

  const std::size_t parallel_;
  std::function<Clock::time_point()> now_;
  std::function<void()> waiting_pulse_;
  std::function<void(const std::string&)> say_;
  mutable std::mutex mutex_;
  std::condition_variable work_ready_;
  std::condition_variable finished_ready_;
  ThrottleGate gate_;
  std::deque<Job> waiting_;
  std::deque<Finished> finished_;
  std::size_t running_ = 0;
  std::size_t outstanding_ = 0;
  bool stopping_ = false;
  bool cancelled_ = false;
  Clock::time_point throttle_said_until_{};  // the end of the last throttle pause said
  std::vector<std::thread> workers_;
};

}  // namespace zelnor
