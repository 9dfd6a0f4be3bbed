/*
 * Worker threads share one queue of transfers under `mutex_`. A started job waits in `waiting_`
 * until it is due and the gate allows another; a worker then runs it and either puts it back with
 * a later due time or turns it into a `Finished`. The run thread takes that back, and only then
 * does `outstanding_` fall. `work_ready_` wakes workers and `finished_ready_` the run thread. The
 * work, the log lines and the waiting pulse are called with the mutex released, so a slow one
 * holds up nobody else.
 */
#include "app/transfer/download_runner.h"

#include <algorithm>
#include <exception>
#include <memory>
#include <random>
#include <utility>

#include <fmt/format.h>

#include "app/status/transfers.h"
#include "client/backoff.h"
#include "client/log.h"

namespace zelnor {
namespace {

using std::chrono::milliseconds;

// While a transfer waits out a refusal the workers look at the clock this
// often; the clock may be a test's, which no condition variable can watch.
constexpr milliseconds RECHECK{20};

// The generator sits behind a shared pointer because std::function copies its callable: copies
// then draw from one sequence instead of repeating each other's numbers.
std::function<double()> seeded_jitter() {
  auto generator = std::make_shared<std::mt19937_64>(std::random_device{}());
  return [generator] { return std::uniform_real_distribution<double>(0.0, 1.0)(*generator); };
}

std::string seconds_text(DownloadRunner::Clock::duration wait) {
  return wait_text(std::chrono::duration_cast<milliseconds>(wait));
}

std::string refusal_line(DownloadRunner::Clock::duration wait, const TransferResult& result) {
  const std::string subject = result.subject.empty() ? std::string("a download") : result.subject;
  const std::string reason = result.refused_status
                                 ? fmt::format("the server answered {}", *result.refused_status)
                                 : std::string("the server refused it for now");
  return fmt::format("Waiting {} before retrying {}: {}", seconds_text(wait), subject, reason);
}

}  // namespace

DownloadRunner::DownloadRunner(std::size_t parallel) : DownloadRunner(parallel, Options{}) {}

// At least one worker is made even for 0, or a started transfer would never finish. The threads
// start in the body, once the members they use are all built.
DownloadRunner::DownloadRunner(std::size_t parallel, Options options)
    : parallel_(std::max<std::size_t>(1, parallel)),
      now_(options.now ? std::move(options.now) : [] { return Clock::now(); }),
      waiting_pulse_(options.waiting ? std::move(options.waiting) : [] { report_transfer_wait(); }),
      say_(options.say ? std::move(options.say)
                       : [](const std::string& line) { Logger::get("zelnor").info("{}", line); }),
      gate_(parallel_, options.jitter ? std::move(options.jitter) : seeded_jitter()) {
  workers_.reserve(parallel_);
  for (std::size_t worker = 0; worker < parallel_; ++worker) {
    workers_.emplace_back([this, worker] { worker_loop(worker); });
  }
}

// Workers check `stopping_` before they look for a job, so transfers still queued are dropped
// without a `Finished`, while join() waits for the running ones.
DownloadRunner::~DownloadRunner() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  work_ready_.notify_all();
  for (auto& worker : workers_) worker.join();
}

// Transfers waiting for a retry and results not yet taken back count too: with `parallel` 4, one
// running, two waiting and one finished leave no room.
bool DownloadRunner::can_run_more() const {
  std::lock_guard lock(mutex_);
  return outstanding_ < parallel_;
}

std::size_t DownloadRunner::outstanding() const {
  std::lock_guard lock(mutex_);
  return outstanding_;
}

std::size_t DownloadRunner::limit() const {
  std::lock_guard lock(mutex_);
  return gate_.limit();
}

void DownloadRunner::start(std::uint64_t id, Work work) {
  {
    std::lock_guard lock(mutex_);
    ++outstanding_;
    waiting_.push_back(Job{id, std::move(work), 0, {}});
  }
  work_ready_.notify_one();
}

DownloadRunner::Finished DownloadRunner::wait_for_one() {
  std::unique_lock lock(mutex_);
  finished_ready_.wait(lock, [this] { return !finished_.empty(); });
  Finished done = finished_.front();
  finished_.pop_front();
  --outstanding_;
  return done;
}

// A timeout leaves `outstanding_` as it was, since the transfer is still owed to the caller.
std::optional<DownloadRunner::Finished> DownloadRunner::wait_for_one_for(milliseconds limit) {
  std::unique_lock lock(mutex_);
  if (!finished_ready_.wait_for(lock, limit, [this] { return !finished_.empty(); })) return std::nullopt;
  Finished done = std::move(finished_.front());
  finished_.pop_front();
  --outstanding_;
  return done;
}

void DownloadRunner::cancel() {
  {
    std::lock_guard lock(mutex_);
    cancelled_ = true;
    // Cancelled jobs still count in `outstanding_`, so the run thread must take each one back like
    // any other result.
    for (const Job& job : waiting_) finished_.push_back(Finished{.id = job.id, .cancelled = true});
    waiting_.clear();
  }
  finished_ready_.notify_all();
}

std::optional<std::size_t> DownloadRunner::ready_job(Clock::time_point now) const {
  // The limit can drop below the number already running, hence `>=`. The gate's pause holds back
  // every job, even one whose own wait is over.
  if (running_ >= gate_.limit() || now < gate_.not_before()) return std::nullopt;
  // First come, first served among those whose wait is over: the walk order
  // is kept as far as refusals allow.
  for (std::size_t i = 0; i < waiting_.size(); ++i) {
    if (waiting_[i].due <= now) return i;
  }
  return std::nullopt;
}

std::optional<DownloadRunner::Clock::time_point> DownloadRunner::next_wakeup() const {
  // At the limit no polling is needed: a transfer that ends notifies all workers.
  if (waiting_.empty() || running_ >= gate_.limit()) return std::nullopt;
  return now_() + RECHECK;
}

std::string DownloadRunner::throttle_line(Clock::time_point now) {
  const Clock::time_point until = gate_.not_before();
  if (until <= now || until <= throttle_said_until_) return {};
  const bool held = std::any_of(waiting_.begin(), waiting_.end(), [now](const Job& job) { return job.due <= now; });
  if (!held) return {};
  // Keeping the pause's end rather than a flag lets one worker speak for all, yet a pause pushed
  // further out can be announced again.
  throttle_said_until_ = until;
  if (until - now <= SAID_WAIT) return {};
  return fmt::format("Waiting {} before starting more downloads: the server is refusing them for now",
                     seconds_text(until - now));
}

void DownloadRunner::worker_loop(std::size_t worker) {
  std::unique_lock lock(mutex_);
  while (true) {
    if (stopping_) return;
    const auto index = ready_job(now_());
    if (!index) {
      if (next_wakeup()) {
        // Transfers wait on purpose: out a refusal, a pause, the throttle.
        const std::string line = throttle_line(now_());
        work_ready_.wait_for(lock, RECHECK);
        lock.unlock();
        if (!line.empty()) say_(line);
        waiting_pulse_();
        lock.lock();
      } else {
        // No wakeup is lost here: the mutex is held from the check until the wait begins, and new
        // work, an ended transfer and stopping all notify.
        work_ready_.wait(lock);
      }
      continue;
    }
    // The index holds only while the mutex does, so the job is taken out and counted as running
    // before the unlock.
    Job job = std::move(waiting_[*index]);
    waiting_.erase(waiting_.begin() + static_cast<std::ptrdiff_t>(*index));
    ++running_;
    // Read before the try starts, so a refusal is reported to the gate with the round the try
    // began in, not the one current when it ends.
    const std::uint64_t round = gate_.round();
    lock.unlock();
    TransferResult result;
    std::optional<std::string> error;
    try {
      result = job.work(worker);
    } catch (const std::exception& failure) {
      // A transfer's own failures are its business; one that escapes costs
      // this transfer only, and the run thread says so.
      result = TransferResult{};
      // The cleared result is neither ok nor throttled, so it leaves the gate alone and ends as a
      // failure carrying this text.
      error = failure.what();
    } catch (...) {
      result = TransferResult{};
      error = "an unknown error";
    }
    lock.lock();
    --running_;
    std::string line;
    // This foretells the branches below without counting the refusal yet: after 3 earlier refusals
    // 3 + 1 < 5 means another try, after 4 the transfer is over and keeps its real result even
    // when cancelled.
    const bool again = result.resume_after || (result.throttled && job.refusals + 1 < MAX_REFUSALS);
    if (again && cancelled_) {
      // The cancel came while it ran: it ends here, neither fetched nor failed.
      finished_.push_back(Finished{.id = job.id, .cancelled = true});
      finished_ready_.notify_all();
    } else if (result.resume_after) {
      job.due = now_() + *result.resume_after;
      // At the front, the job goes before later ones once it is due; until then its slot is free
      // for them. A resume does not add to `refusals`.
      waiting_.push_front(std::move(job));
    } else if (result.throttled && ++job.refusals < MAX_REFUSALS) {
      const Clock::time_point now = now_();
      job.due = gate_.on_refused(now, round, job.refusals, result.retry_after);
      if (job.due - now > SAID_WAIT) line = refusal_line(job.due - now, result);
      waiting_.push_front(std::move(job));
    } else {
      if (result.throttled) {
        // The last refusal still reaches the gate, as it concerns the other transfers too. Breaks,
        // a full disk and errors tell it nothing.
        gate_.on_refused(now_(), round, job.refusals, result.retry_after);
      } else if (result.ok) {
        gate_.on_success();
      }
      finished_.push_back(Finished{.id = job.id,
                                   .ok = result.ok,
                                   .throttled = result.throttled,
                                   .session_expired = result.session_expired,
                                   .broke = result.broke,
                                   .resumed = result.resumed,
                                   .disk_full = result.disk_full,
                                   .disk_full_reason = result.disk_full_reason,
                                   .error = std::move(error)});
      finished_ready_.notify_all();
    }
    // A slot came free, or the limit changed: another worker may go.
    work_ready_.notify_all();
    if (!line.empty()) {
      lock.unlock();
      say_(line);
      lock.lock();
    }
  }
}

}  // namespace zelnor
