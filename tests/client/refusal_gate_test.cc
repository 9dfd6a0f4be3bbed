// Pacing after refusals: the limit halves once per round and grows back with
// successes; a refused request waits its Retry-After or a doubling back-off.

#include "client/refusal_gate.h"

#include <gtest/gtest.h>

namespace zelnor {
namespace {

using std::chrono::milliseconds;
using Clock = RefusalGate::Clock;

TEST(RefusalGateTest, HalvesOncePerRoundAndGrowsBackWithSuccesses) {
  RefusalGate gate(8, milliseconds(100), [] { return 0.0; });
  const Clock::time_point now{};
  const std::uint64_t round = gate.round();
  // Eight requests of one round refused together halve the limit once.
  for (int i = 0; i < 8; ++i) (void)gate.on_refused(now, round, 1, std::nullopt);
  EXPECT_EQ(gate.limit(), 4u);
  (void)gate.on_refused(now, gate.round(), 1, std::nullopt);
  EXPECT_EQ(gate.limit(), 2u);
  // One limit's worth of successes raises it by one, up to where it began.
  for (int i = 0; i < 2; ++i) gate.on_success();
  EXPECT_EQ(gate.limit(), 3u);
  for (int i = 0; i < 100; ++i) gate.on_success();
  EXPECT_EQ(gate.limit(), 8u);
}

TEST(RefusalGateTest, ARefusedRequestWaitsItsRetryAfterOrADoublingBackOff) {
  static const struct {
    int refusals;
    std::optional<milliseconds> retry_after;
    double jitter;
    milliseconds wait;
  } cases[] = {
      {1, std::nullopt, 0.0, milliseconds(100)},  {3, std::nullopt, 0.0, milliseconds(400)},
      {1, std::nullopt, 0.5, milliseconds(125)},  {30, std::nullopt, 0.0, RefusalGate::LONGEST_WAIT},
      {1, milliseconds(2000), 0.9, milliseconds(2000)}, {1, milliseconds(86400000), 0.0, RefusalGate::LONGEST_WAIT},
  };
  for (const auto& [refusals, retry_after, jitter, wait] : cases) {
    RefusalGate gate(4, milliseconds(100), [jitter = jitter] { return jitter; });
    const Clock::time_point now{};
    EXPECT_EQ(gate.on_refused(now, gate.round(), refusals, retry_after) - now, wait) << refusals;
    EXPECT_EQ(gate.not_before() - now, wait) << refusals;
  }
}

TEST(RefusalGateTest, RetryAfterIsSecondsOrADate) {
  static const struct {
    std::optional<std::string> value;
    std::optional<milliseconds> delay;
  } cases[] = {
      {std::nullopt, std::nullopt},   {"", std::nullopt},          {" 3 ", milliseconds(3000)},
      {"0", milliseconds(0)},         {"-1", std::nullopt},        {"soon", std::nullopt},
      {"999999", milliseconds(86400000)}, {"Wed, 21 Oct 2015 07:28:00 GMT", milliseconds(0)},
  };
  for (const auto& [value, delay] : cases) EXPECT_EQ(retry_after_delay(value), delay) << value.value_or("(none)");
}

}  // namespace
}  // namespace zelnor
