/*
 * Exercises the scheduling of parallel downloads: how ThrottleGate turns refusals into waits and a
 * lower limit, how DownloadRunner runs, retries, cancels and hands back transfers on its workers,
 * and how a Retry-After text becomes a wait. The runner tests start functions that return a
 * scripted TransferResult and collect the outcome with wait_for_one. Where waits matter, time
 * comes from a FakeClock that the test advances, while short real sleeps give the workers a chance
 * to act, rightly or wrongly. What the workers share with the test is atomic or guarded by a
 * mutex.
 */
#include "app/transfer/download_runner.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "app/notify/service_notifier.h"
#include "app/status/status.h"
#include "app/transfer/transfer_connection.h"

namespace zelnor {
namespace {

using namespace std::chrono_literals;
using Clock = ThrottleGate::Clock;
using std::chrono::milliseconds;

// A clock that moves only when the test says so, shared with the workers.
class FakeClock {
 public:
  Clock::time_point now() const {
    std::lock_guard lock(mutex_);
    return now_;
  }
  void advance(Clock::duration by) {
    std::lock_guard lock(mutex_);
    now_ += by;
  }
  // The returned function keeps a pointer to this clock, so the clock must outlive the runner; the
  // tests declare it first for that reason. Jitter of zero makes each wait exact to the
  // millisecond.
  DownloadRunner::Options options() {
    DownloadRunner::Options options;
    options.now = [this] { return now(); };
    options.jitter = [] { return 0.0; };
    return options;
  }

 private:
  mutable std::mutex mutex_;
  Clock::time_point now_{std::chrono::hours(1)};
};

TEST(ThrottleGate, BacksOffFromFiveSecondsOrAsTheServerSays) {
  struct Case {
    const char* name;
    int refusals;
    std::optional<milliseconds> retry_after;
    double jitter;
    milliseconds wait;
  };
  // Without Retry-After the wait is 5 s doubled per further refusal: the fourth gives 5 * 2 * 2 *
  // 2 = 40 s, and the twelfth would give 10240 s but is cut to 300 s. Jitter adds half its value
  // as a share: 5000 * (1 + 0.5 / 2) = 6250 ms. A Retry-After replaces both the doubling and the
  // jitter, zero included, but the 300 s ceiling still cuts it.
  const Case cases[] = {
      {"first refusal", 1, std::nullopt, 0.0, 5000ms},
      {"second refusal doubles", 2, std::nullopt, 0.0, 10000ms},
      {"fourth refusal", 4, std::nullopt, 0.0, 40000ms},
      {"jitter adds up to half", 1, std::nullopt, 0.5, 6250ms},
      {"never beyond five minutes before jitter", 12, std::nullopt, 0.0, 300000ms},
      {"retry-after wins", 3, 2000ms, 0.9, 2000ms},
      {"retry-after of zero", 1, 0ms, 0.9, 0ms},
      {"retry-after too long is cut", 1, milliseconds(86400000), 0.0, 300000ms},
  };
  for (const auto& c : cases) {
    const double jitter = c.jitter;
    ThrottleGate gate(8, [jitter] { return jitter; });
    const Clock::time_point now{std::chrono::hours(1)};
    // The moment returned for the refused transfer is also kept as not_before(), the gate's own
    // mark for holding back starts.
    EXPECT_EQ(gate.on_refused(now, gate.round(), c.refusals, c.retry_after) - now, c.wait) << c.name;
    EXPECT_EQ(gate.not_before() - now, c.wait) << c.name;
  }
}

TEST(ThrottleGate, HalvesOncePerRoundAndRecoversSlowly) {
  ThrottleGate gate(8, [] { return 0.0; });
  const Clock::time_point now{std::chrono::hours(1)};
  // Taken once and reused for three refusals: the first halves 8 to 4 and opens a new round, so
  // the other two carry an outdated number and leave the limit alone.
  const auto round = gate.round();
  gate.on_refused(now, round, 1, 1000ms);
  EXPECT_EQ(gate.limit(), 4u);
  // Transfers that started before the halving bring no news.
  gate.on_refused(now, round, 1, 1000ms);
  gate.on_refused(now, round, 1, 1000ms);
  EXPECT_EQ(gate.limit(), 4u);
  // Asking for the current round each time makes every refusal count: 4 to 2, 2 to 1, and then 1
  // stays 1.
  gate.on_refused(now, gate.round(), 1, 1000ms);
  EXPECT_EQ(gate.limit(), 2u);
  gate.on_refused(now, gate.round(), 1, 1000ms);
  gate.on_refused(now, gate.round(), 1, 1000ms);
  EXPECT_EQ(gate.limit(), 1u) << "never below one";

  // One more per limit's worth of successes, up to the configured number.
  std::vector<std::size_t> limits;
  // From a limit of 1 one success gives 2, two more give 3, three more give 4. Reaching 8 takes 1
  // + 2 + ... + 7 = 28 successes, so the rest of the 40 show that the limit stops at the
  // configured number.
  for (int i = 0; i < 40; ++i) {
    gate.on_success();
    limits.push_back(gate.limit());
  }
  EXPECT_EQ(limits[0], 2u);
  EXPECT_EQ(limits[1], 2u);
  EXPECT_EQ(limits[2], 3u);
  EXPECT_EQ(limits.back(), 8u);
  // A refusal in between starts the count again.
  gate.on_refused(now, gate.round(), 1, 0ms);
  EXPECT_EQ(gate.limit(), 4u);
}

TEST(DownloadRunner, KeepsUpToTheGivenNumberInFlightAndHandsEachBackOnce) {
  constexpr std::size_t PARALLEL = 3;
  DownloadRunner runner(PARALLEL);
  std::mutex mutex;
  std::condition_variable all_in;
  std::size_t running = 0;
  std::size_t peak = 0;
  std::set<std::size_t> workers_seen;
  auto work = [&](std::size_t worker) {
    std::unique_lock lock(mutex);
    workers_seen.insert(worker);
    peak = std::max(peak, ++running);
    // The first transfers wait for each other, so all of them are seen in
    // flight together however slowly the threads start.
    all_in.notify_all();
    // The condition looks at peak, which never falls, and not at running: once three have met,
    // later transfers pass straight through, even the last ones with no partners left. Waiting
    // releases the mutex so the others can enter. The time limit turns a runner that never reaches
    // three into a failed check instead of a hang.
    all_in.wait_for(lock, 10s, [&] { return peak >= PARALLEL; });
    --running;
    return TransferResult{true, false, std::nullopt};
  };
  // A multiset, so that an id handed back twice is counted twice and not hidden.
  std::multiset<std::uint64_t> back;
  std::uint64_t next = 0;
  // Each turn fills the free places and then takes one result back. After the twentieth start the
  // loop only drains, so wait_for_one is called only while something is outstanding.
  while (next < 20 || runner.outstanding() > 0) {
    while (next < 20 && runner.can_run_more()) runner.start(next++, work);
    EXPECT_LE(runner.outstanding(), PARALLEL);
    const auto done = runner.wait_for_one();
    EXPECT_TRUE(done.ok);
    back.insert(done.id);
  }
  EXPECT_EQ(peak, PARALLEL);
  EXPECT_EQ(back.size(), 20u);
  for (std::uint64_t id = 0; id < 20; ++id) EXPECT_EQ(back.count(id), 1u) << id;
  // Worker numbers run from zero to below the parallel number, so a transfer can use its number as
  // an index into that many slots.
  for (std::size_t worker : workers_seen) EXPECT_LT(worker, PARALLEL);
}

TEST(DownloadRunner, WaitsOutARefusalThenRetriesWithFewerInFlight) {
  FakeClock clock;
  DownloadRunner runner(8, clock.options());
  std::atomic<int> tries{0};
  // The three values of a TransferResult here are ok, throttled and retry_after: the first try is
  // refused for two seconds, the second succeeds.
  runner.start(1, [&](std::size_t) {
    return ++tries == 1 ? TransferResult{false, true, 2000ms} : TransferResult{true, false, std::nullopt};
  });
  // The retry waits for the clock, not for the wall.
  for (int i = 0; i < 50 && tries.load() < 1; ++i) std::this_thread::sleep_for(10ms);
  // The counter rises before the refusal is returned, so this pause lets the runner take the
  // result in before the limit is read. It also gives a premature retry time to show itself.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(tries.load(), 1);
  EXPECT_EQ(runner.limit(), 4u);
  // One millisecond short of the 2000 ms wait, to pin the boundary: the retry is due at the full
  // time and not before.
  clock.advance(1999ms);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(tries.load(), 1);
  clock.advance(1ms);
  // Advancing the FakeClock notifies nobody, so this returns only if the runner looks at its clock
  // again by itself.
  const auto done = runner.wait_for_one();
  EXPECT_EQ(done.id, 1u);
  EXPECT_TRUE(done.ok);
  EXPECT_EQ(tries.load(), 2);
}

TEST(DownloadRunner, GivesUpAfterRepeatedRefusals) {
  FakeClock clock;
  DownloadRunner runner(2, clock.options());
  std::atomic<int> tries{0};
  runner.start(7, [&](std::size_t) {
    ++tries;
    return TransferResult{false, true, 1000ms};
  });
  std::optional<DownloadRunner::Finished> done;
  // wait_for_one blocks until the transfer is given up, so it runs on its own thread while this
  // one moves the clock. The result is read only after the join.
  std::thread taker([&] { done = runner.wait_for_one(); });
  // Each step covers one whole 1000 ms wait. The loop can stop at MAX_REFUSALS because the last
  // refusal is final and needs no more time; the bound of 2000 steps keeps a stuck runner from
  // looping forever.
  for (int i = 0; i < 2000 && tries.load() < DownloadRunner::MAX_REFUSALS; ++i) {
    clock.advance(1000ms);
    std::this_thread::sleep_for(5ms);
  }
  taker.join();
  ASSERT_TRUE(done);
  EXPECT_EQ(done->id, 7u);
  EXPECT_FALSE(done->ok);
  // The flag survives into the final result, so the caller can tell a refusal by the server from
  // another failure.
  EXPECT_TRUE(done->throttled);
  EXPECT_EQ(tries.load(), DownloadRunner::MAX_REFUSALS);
}

TEST(DownloadRunner, CancelReturnsWaitingTransfersUnstartedAndLetsRunningOnesEnd) {
  DownloadRunner runner(1);
  std::mutex mutex;
  std::condition_variable changed;
  bool started = false;
  bool release = false;
  std::atomic<int> runs{0};
  // The only worker is held inside this transfer until release is set, so the second one can do
  // nothing but queue.
  runner.start(1, [&](std::size_t) {
    ++runs;
    std::unique_lock lock(mutex);
    started = true;
    changed.notify_all();
    changed.wait(lock, [&] { return release; });
    return TransferResult{true, false, std::nullopt};
  });
  {
    // Without this wait the cancel could arrive before the first transfer began and hand it back
    // unstarted too.
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return started; });
  }
  runner.start(2, [&](std::size_t) {
    ++runs;
    return TransferResult{true, false, std::nullopt};
  });
  runner.cancel();
  // The queued transfer comes back while the first is still blocked, so a cancel does not wait for
  // running work.
  const auto cancelled = runner.wait_for_one();
  EXPECT_EQ(cancelled.id, 2u);
  EXPECT_TRUE(cancelled.cancelled);
  {
    // The flag changes under the mutex that the waiting transfer checks it with; otherwise the
    // wake-up could fall between its check and its sleep and be lost.
    std::lock_guard lock(mutex);
    release = true;
  }
  changed.notify_all();
  const auto finished = runner.wait_for_one();
  EXPECT_EQ(finished.id, 1u);
  EXPECT_TRUE(finished.ok);
  // The second function was never called, not merely reported as cancelled.
  EXPECT_EQ(runs.load(), 1);
}

TEST(DownloadRunner, ATransferThatThrowsCostsOnlyItselfAndSaysWhy) {
  DownloadRunner runner(2);
  runner.start(1, [](std::size_t) -> TransferResult { throw std::runtime_error("boom"); });
  runner.start(2, [](std::size_t) { return TransferResult{true, false, std::nullopt}; });
  // Two workers may finish in either order, so the results are compared as a set.
  std::set<std::pair<std::uint64_t, bool>> results;
  for (int i = 0; i < 2; ++i) {
    const auto done = runner.wait_for_one();
    results.insert({done.id, done.ok});
    // The text of the exception arrives in error, and a transfer that ended normally leaves it
    // empty.
    EXPECT_EQ(done.error, done.id == 1 ? std::optional<std::string>("boom") : std::nullopt);
  }
  EXPECT_EQ(results, (std::set<std::pair<std::uint64_t, bool>>{{1, false}, {2, true}}));
}

TEST(DownloadRunner, ABrokenTransferResumesAfterItsPauseWithoutSlowingTheOthers) {
  FakeClock clock;
  DownloadRunner runner(8, clock.options());
  std::atomic<int> tries{0};
  runner.start(1, [&](std::size_t) {
    TransferResult result;
    if (++tries == 1) {
      // Only the pause is set; ok and throttled keep their defaults, which is what marks a broken
      // transfer as opposed to a refused one.
      result.resume_after = 1000ms;
    } else {
      result.ok = true;
    }
    return result;
  });
  for (int i = 0; i < 50 && tries.load() < 1; ++i) std::this_thread::sleep_for(10ms);
  runner.start(2, [](std::size_t) { return TransferResult{true, false, std::nullopt}; });
  // The other transfer goes at once: a break is no refusal.
  EXPECT_EQ(runner.wait_for_one().id, 2u);
  // A refusal would have halved this to 4.
  EXPECT_EQ(runner.limit(), 8u);
  EXPECT_EQ(tries.load(), 1);
  clock.advance(1000ms);
  const auto done = runner.wait_for_one();
  EXPECT_EQ(done.id, 1u);
  EXPECT_TRUE(done.ok);
  EXPECT_EQ(tries.load(), 2);
}

TEST(DownloadRunner, ATransferRefusedOrBrokenWhileACancelCameEndsWithTheCancel) {
  // Both answers ask for a retry after 0 ms, so it would be due at once and only the cancel can
  // prevent a second run.
  TransferResult refused{false, true, 0ms};
  TransferResult broken;
  broken.resume_after = 0ms;
  for (const TransferResult& answer : {refused, broken}) {
    DownloadRunner runner(1);
    std::mutex mutex;
    std::condition_variable changed;
    bool started = false;
    bool release = false;
    std::atomic<int> runs{0};
    runner.start(1, [&](std::size_t) {
      ++runs;
      std::unique_lock lock(mutex);
      started = true;
      changed.notify_all();
      changed.wait(lock, [&] { return release; });
      return answer;
    });
    {
      std::unique_lock lock(mutex);
      changed.wait(lock, [&] { return started; });
    }
    // The transfer is known to be running here, so its answer reaches the runner after the cancel.
    runner.cancel();
    {
      std::lock_guard lock(mutex);
      release = true;
    }
    changed.notify_all();
    const auto done = runner.wait_for_one();
    EXPECT_TRUE(done.cancelled) << answer.throttled;
    EXPECT_EQ(runs.load(), 1) << answer.throttled;
  }
}

// Waits until `done` holds, for at most `limit` of the wall clock.
template <typename Condition>
bool eventually(Condition done, std::chrono::milliseconds limit = 5000ms) {
  // Measured on the real clock, since a FakeClock stands still while the test waits. Running out
  // of time returns false, so that the caller's own check reports the failure.
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// Under systemd the watchdog must hear the run through a refusal's whole
// wait: a 40 s Retry-After, several of them per file, once went by without a
// ping, and a unit with a short WatchdogSec killed a process that was backing
// off as it should.
TEST(DownloadRunner, FeedsTheWatchdogThroughEverySecondOfARefusalsWait) {
  FakeClock clock;
  std::mutex sent_lock;
  std::vector<Clock::time_point> pings;
  ServiceNotifier notifier(
      [&](const std::string& message) {
        // The runner's threads may ping while the test counts, hence the lock. Each ping is
        // stamped with the fake time, so gaps can be measured in seconds of the simulated wait.
        std::lock_guard lock(sent_lock);
        if (message == "WATCHDOG=1") pings.push_back(clock.now());
      },
      true, [&] { return clock.now(); });
  StatusExchange exchange;
  exchange.hear_transfers();
  notifier.watch(exchange, false);
  const auto ping_count = [&] {
    std::lock_guard lock(sent_lock);
    return pings.size();
  };

  DownloadRunner::Options options = clock.options();
  options.say = [](const std::string&) {};
  DownloadRunner runner(4, options);
  std::atomic<int> tries{0};
  runner.start(1, [&](std::size_t) {
    TransferResult result;
    if (++tries == 1) {
      result.throttled = true;
      result.retry_after = 40s;
      result.refused_status = 503;
    } else {
      result.ok = true;
    }
    return result;
  });
  ASSERT_TRUE(eventually([&] { return tries.load() == 1; }));
  const auto start = clock.now();
  // The clock moves one second at a time and each step waits for a fresh ping. A single jump of 40
  // s could be answered by one ping and would prove nothing about the seconds between. The loop
  // stops at 39 s; the step after it makes the retry due.
  for (int second = 1; second < 40; ++second) {
    // Counted before the clock moves, so a ping that answers the step at once is not missed.
    const std::size_t before = ping_count();
    clock.advance(1s);
    ASSERT_TRUE(eventually([&] { return ping_count() > before; })) << "no ping in second " << second;
  }
  clock.advance(1s);
  const auto done = runner.wait_for_one();
  EXPECT_TRUE(done.ok);
  EXPECT_EQ(tries.load(), 2);
  std::lock_guard lock(sent_lock);
  // Never quiet for longer than a second of the wait: far under half of any
  // watchdog interval a unit would set.
  Clock::time_point last = start;
  for (const auto ping : pings) {
    // Pings sent before the refusal's wait was under way say nothing about it.
    if (ping < start) continue;
    EXPECT_LE(ping - last, 1s);
    last = ping;
  }
  EXPECT_GE(clock.now() - start, 40s);
}

// Every wait longer than two seconds is said once, with what it waits for
// and for how long; shorter ones pass without a word.
TEST(DownloadRunner, SaysEachLongWaitOnceWithWhatItWaitsFor) {
  struct Case {
    const char* name;
    TransferResult refusal;
    std::vector<std::string> lines;
  };
  TransferResult told;
  told.throttled = true;
  told.retry_after = 8s;
  told.subject = "IMG_0101.JPG";
  told.refused_status = 503;
  // A copy with only the wait changed: exactly two seconds is still short enough to pass in
  // silence.
  TransferResult short_wait = told;
  short_wait.retry_after = 2s;
  TransferResult backed_off;  // no Retry-After: 5 s of back-off, jitter 0
  backed_off.throttled = true;
  backed_off.subject = "IMG_0102.JPG";
  backed_off.refused_status = 429;
  // With neither subject nor status the line falls back to "a download" and "the server refused it
  // for now".
  TransferResult unnamed;
  unnamed.throttled = true;
  unnamed.retry_after = 3s;
  const Case cases[] = {
      {"a refusal with Retry-After", told, {"Waiting 8 s before retrying IMG_0101.JPG: the server answered 503"}},
      {"two seconds or less", short_wait, {}},
      {"back-off", backed_off, {"Waiting 5 s before retrying IMG_0102.JPG: the server answered 429"}},
      {"nothing known of it", unnamed, {"Waiting 3 s before retrying a download: the server refused it for now"}},
  };
  for (const auto& c : cases) {
    FakeClock clock;
    std::mutex said_lock;
    std::vector<std::string> said;
    DownloadRunner::Options options = clock.options();
    options.say = [&](const std::string& line) {
      std::lock_guard lock(said_lock);
      said.push_back(line);
    };
    DownloadRunner runner(2, options);
    std::atomic<int> tries{0};
    const TransferResult refusal = c.refusal;
    runner.start(1, [&tries, refusal](std::size_t) { return ++tries == 1 ? refusal : TransferResult{true, false, std::nullopt}; });
    ASSERT_TRUE(eventually([&] { return tries.load() == 1; })) << c.name;
    std::this_thread::sleep_for(50ms);  // workers go round several times: still one line
    // Ten steps of a second outlast the longest wait here, 8 s, and the real pause lets a worker
    // notice each step. A runner that repeated its line as the remaining time shrank would add
    // lines and fail the comparison.
    for (int i = 0; i < 10 && tries.load() < 2; ++i) {
      clock.advance(1s);
      std::this_thread::sleep_for(30ms);
    }
    EXPECT_TRUE(runner.wait_for_one().ok) << c.name;
    std::lock_guard lock(said_lock);
    EXPECT_EQ(said, c.lines) << c.name;
  }
}

// A transfer that never was refused but must wait for the throttle says so,
// once for that pause.
TEST(DownloadRunner, SaysOnceThatNewTransfersWaitForTheThrottle) {
  FakeClock clock;
  std::mutex said_lock;
  std::vector<std::string> said;
  DownloadRunner::Options options = clock.options();
  options.say = [&](const std::string& line) {
    std::lock_guard lock(said_lock);
    said.push_back(line);
  };
  DownloadRunner runner(4, options);
  std::atomic<int> tries{0};
  runner.start(1, [&](std::size_t) {
    TransferResult result;
    // Only the first call is refused; the retry of the same transfer succeeds.
    result.ok = ++tries > 1;
    if (!result.ok) {
      result.throttled = true;
      result.retry_after = 30s;
      result.subject = "IMG_0101.JPG";
      result.refused_status = 503;
    }
    return result;
  });
  ASSERT_TRUE(eventually([&] { return tries.load() == 1; }));
  // With 10 s of the 30 s gone before the others start, their line must name the 20 s that remain
  // and not the full wait.
  clock.advance(10s);
  std::atomic<int> later{0};
  // Two transfers are held back by the same pause, yet a single line is expected for both.
  for (std::uint64_t id = 2; id <= 3; ++id) {
    runner.start(id, [&](std::size_t) {
      ++later;
      return TransferResult{true, false, std::nullopt};
    });
  }
  // The workers need this time to find the new transfers held back and say so; if the clock moved
  // first, there would be no wait left to announce.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(later.load(), 0) << "held back by the throttle";
  // 10 s and 20 s complete the 30 s, which releases the retry and both held transfers together.
  clock.advance(20s);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(runner.wait_for_one().ok);
  std::lock_guard lock(said_lock);
  EXPECT_EQ(said, (std::vector<std::string>{
                      "Waiting 30 s before retrying IMG_0101.JPG: the server answered 503",
                      "Waiting 20 s before starting more downloads: the server is refusing them for now"}));
}

TEST(RetryAfter, ReadsWholeSeconds) {
  struct Case {
    std::optional<std::string> text;
    std::optional<milliseconds> wait;
  };
  // Spaces around the number are allowed; a sign, a fraction, an empty text or a plain word gives
  // no value, which leaves ThrottleGate to its own back-off. A date already past means no wait at
  // all, which is not the same as no value. Long waits are cut to a day, 86400000 ms, and the gate
  // shortens them further.
  const Case cases[] = {
      {"3", 3000ms},
      {" 0 ", 0ms},
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {"-1", std::nullopt},
      {"1.5", std::nullopt},
      {"Wed, 21 Oct 2015 07:28:00 GMT", 0ms},
      {"soon", std::nullopt},
      {"99999999", milliseconds(86400000)},
  };
  for (const auto& [text, wait] : cases) EXPECT_EQ(parse_retry_after(text), wait) << text.value_or("(none)");
}

TEST(RetryAfter, ReadsAnHttpDateAsTheTimeUntilIt) {
  const std::time_t later = std::time(nullptr) + 120;
  std::tm utc{};
  gmtime_r(&later, &utc);
  // A date in this form takes 29 characters, so the buffer has room to spare.
  char text[64];
  std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &utc);
  const auto wait = parse_retry_after(std::string(text));
  ASSERT_TRUE(wait) << text;
  // The date holds whole seconds and a little time passes before it is parsed, so up to two
  // seconds may be missing from the 120, but none can be added.
  EXPECT_GE(*wait, 118000ms) << text;
  EXPECT_LE(*wait, 120000ms) << text;
}

}  // namespace
}  // namespace zelnor
