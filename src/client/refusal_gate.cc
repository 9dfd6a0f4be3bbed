#include "client/refusal_gate.h"

#include <algorithm>
#include <charconv>
#include <utility>

#include "client/datetime.h"

namespace zelnor {

using std::chrono::milliseconds;

RefusalGate::RefusalGate(std::size_t limit, milliseconds first_backoff, std::function<double()> jitter)
    : max_limit_(std::max<std::size_t>(1, limit)),
      limit_(max_limit_),
      first_backoff_(first_backoff),
      jitter_(std::move(jitter)) {}

RefusalGate::Clock::time_point RefusalGate::on_refused(Clock::time_point now, std::uint64_t round, int refusals,
                                                        std::optional<milliseconds> retry_after) {
  if (round == round_) {
    limit_ = std::max<std::size_t>(1, limit_ / 2);
    ++round_;
  }
  successes_ = 0;
  milliseconds wait;
  if (retry_after) {
    wait = std::clamp(*retry_after, milliseconds(0), LONGEST_WAIT);
  } else {
    const int doublings = std::clamp(refusals - 1, 0, 16);
    const milliseconds base =
        std::min<milliseconds>(LONGEST_WAIT, milliseconds(first_backoff_.count() * (1LL << doublings)));
    // Up to half again, so that requests refused together do not return together.
    wait = base + milliseconds(static_cast<long long>(static_cast<double>(base.count()) * 0.5 * jitter_()));
  }
  not_before_ = std::max(not_before_, now + wait);
  return now + wait;
}

void RefusalGate::on_success() {
  if (limit_ >= max_limit_) return;
  if (++successes_ >= limit_) {
    ++limit_;
    successes_ = 0;
  }
}

std::optional<milliseconds> retry_after_delay(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  const std::string& text = *value;
  const auto first = text.find_first_not_of(" \t");
  const auto last = text.find_last_not_of(" \t");
  if (first == std::string::npos) return std::nullopt;
  long long seconds = 0;
  const char* begin = text.data() + first;
  const char* end = text.data() + last + 1;
  const auto [ptr, error] = std::from_chars(begin, end, seconds);
  if (error != std::errc() || ptr != end || seconds < 0) {
    // Or the moment to come back at, as an HTTP date; one already past means now.
    const auto when = parse_http_date(std::string_view(begin, static_cast<std::size_t>(end - begin)));
    if (!when) return std::nullopt;
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    seconds = std::max<long long>(0, *when - now);
  }
  return milliseconds(std::min(seconds, 86400LL) * 1000);
}

}  // namespace zelnor
