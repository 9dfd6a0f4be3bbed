#pragma once

#include <chrono>
#include <optional>
#include <string_view>

#include "app/settings/config.h"
#include "client/datetime.h"

namespace zelnor {

/// "20d", "20D", "20days": that many days (whatever follows the d is
/// ignored). Nothing when the text does not start with digits and a d.
std::optional<std::chrono::days> parse_timedelta(std::string_view text);

/// An ISO 8601 date (YYYY-MM-DD, YYYYMMDD or YYYY-Www-D), optionally with a
/// time after "T" or a blank (hh, hh:mm, hh:mm:ss[.fff], or without colons)
/// and an offset (Z, +hh:mm, +hhmm). Naive without an offset. Nothing otherwise.
std::optional<DateTime> parse_timestamp(std::string_view text);

/// A naive point as that wall-clock time in the host's zone; an aware one unchanged.
/// (The zone argument of the original design is always the host's zone here.)
std::optional<DateTime> ensure_tzinfo(const DateTime& point);

/// The interval, else the point in time, else nothing.
std::optional<CreationLimit> parse_timestamp_or_timedelta(std::string_view text);

/// The creation limit with a zone for every point in time. Throws
/// functional::ValueError "Not an ISO timestamp or time interval in days", or
/// a message saying the interval is too long for the calendar.
CreationLimit parse_timestamp_or_timedelta_tz_error(std::string_view text);

}  // namespace zelnor
