#pragma once

// The pauses between tries of a request whose answer broke off: about 1, 2,
// 4, 8 s, each with up to a quarter more at random so that transfers broken
// together do not come back together.

#include <chrono>
#include <string>

namespace zelnor {

/// Environment variable that sets the unit of every back-off pause in
/// milliseconds (default 1000). Tests and benchmarks shorten waits with it.
inline constexpr const char* BACKOFF_UNIT_VARIABLE = "ZELNOR_BACKOFF_UNIT_MS";

/// The unit of back-off pauses: 1 s, or the variable's value when it is a
/// whole number of milliseconds.
[[nodiscard]] std::chrono::milliseconds backoff_unit();

/// A jitter for backoff_pause(), drawn anew at each call from [0, 1).
[[nodiscard]] double backoff_jitter();
/// Waits longer than this are said, once each, with what they wait for.
inline constexpr std::chrono::milliseconds SAID_WAIT{2000};

/// "8 s": a wait as a person reads it, to the nearest second.
[[nodiscard]] std::string wait_text(std::chrono::milliseconds wait);

/// The pause before the `retry`-th new try (1 for the first): unit times
/// 2^(retry-1), plus `jitter` (in [0, 1)) times a quarter of that.
[[nodiscard]] std::chrono::milliseconds backoff_pause(int retry, double jitter, std::chrono::milliseconds unit);

}  // namespace zelnor
