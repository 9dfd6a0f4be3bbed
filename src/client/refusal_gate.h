#pragma once

// Pacing of requests that a service refuses for now (429 or 503): how many
// may be in flight and when the next may start.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace zelnor {

/// Decides how many requests may be in flight and when the next may start,
/// from the refusals and successes seen. Pure: time comes in as arguments.
///
/// A refusal pauses every start until its Retry-After (or an exponential
/// back-off from `first_backoff` with up to half again at random) has passed,
/// and halves the limit once per round: refusals of requests that started
/// before the last halving do not halve it again. Successes raise the limit
/// by one per limit's worth of successes, back up to the configured number.
class RefusalGate {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds LONGEST_WAIT{300000};

  /// `jitter` gives numbers in [0, 1).
  RefusalGate(std::size_t limit, std::chrono::milliseconds first_backoff, std::function<double()> jitter);

  [[nodiscard]] std::size_t limit() const { return limit_; }
  [[nodiscard]] Clock::time_point not_before() const { return not_before_; }
  /// The round a request starting now belongs to; hand it back on refusal.
  [[nodiscard]] std::uint64_t round() const { return round_; }

  /// A refusal at `now` of a request started in `round`, the `refusals`-th of
  /// that request (1 for the first). Returns when it may be tried again.
  Clock::time_point on_refused(Clock::time_point now, std::uint64_t round, int refusals,
                               std::optional<std::chrono::milliseconds> retry_after);
  void on_success();

 private:
  std::size_t max_limit_;
  std::size_t limit_;
  std::size_t successes_ = 0;
  std::uint64_t round_ = 0;
  Clock::time_point not_before_{};
  std::chrono::milliseconds first_backoff_;
  std::function<double()> jitter_;
};

/// A Retry-After value as seconds or as an HTTP date (the time until it,
/// none when it is past), at most a day; nothing for anything else.
std::optional<std::chrono::milliseconds> retry_after_delay(const std::optional<std::string>& value);

}  // namespace zelnor
