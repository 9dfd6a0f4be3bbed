#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace zelnor {

using Microseconds = std::chrono::microseconds;
using SysMicros = std::chrono::sys_time<Microseconds>;

/// A point in time with an optional fixed UTC offset. Without an offset it is
/// "naive": `instant` then holds the wall-clock fields as if they were UTC.
struct DateTime {
  SysMicros instant{};                     // UTC moment (aware) or wall clock (naive)
  std::optional<int> utc_offset_seconds;   // east of UTC; absent for naive values
  std::string zone_abbreviation;           // "CET" etc. when made by to_local(); may be empty

  [[nodiscard]] bool is_aware() const { return utc_offset_seconds.has_value(); }
  /// Wall-clock fields (instant shifted by the offset) as a sys_time.
  [[nodiscard]] SysMicros wall_clock() const;
  friend bool operator==(const DateTime& a, const DateTime& b) = default;
};

/// The moment `seconds` after the epoch, in UTC (offset 0). Absent when out of range.
std::optional<DateTime> datetime_from_unix_seconds(double seconds);

/// The same moment in the host's local time zone. A naive value is taken as
/// local wall-clock time. Absent when the platform cannot place it.
std::optional<DateTime> to_local(const DateTime& value);

/// The local wall-clock time now, with the local offset.
DateTime local_now();

/// The epoch as the host's naive local wall-clock time (1969-12-31 19:00 in
/// New York): the stand-in date of records without a usable one.
DateTime local_epoch();

/// Naive wall-clock value from calendar fields (no zone).
DateTime naive_datetime(int year, unsigned month, unsigned day, int hour = 0, int minute = 0,
                        int second = 0);

/// The wall-clock fields as a struct tm (with weekday, day of year, offset and
/// zone); tm_isdst is 0 for aware values and -1 for naive ones.
std::tm calendar_fields(const DateTime& value);

/// strftime-style formatting of the wall-clock fields; %z and %Z use the offset
/// (empty for naive values). Uses the process's current C locale.
std::string format_datetime(const DateTime& value, std::string_view pattern);

/// "%Y-%m-%d %H:%M:%S", ".ffffff" when microseconds are not zero, "+HH:MM" when aware.
std::string datetime_text(const DateTime& value);

/// Seconds since the epoch of the moment (naive values taken as UTC).
double to_unix_seconds(const DateTime& value);

/// Seconds since the epoch of an HTTP date as servers write cookie expiry:
/// "Wed, 09 Jun 2021 10:18:14 GMT", "Wednesday, 09-Jun-21 10:18:14 GMT",
/// "Wed Jun  9 10:18:14 2021". Absent when it is none.
std::optional<std::int64_t> parse_http_date(std::string_view text);

/// Seconds since the epoch of "YYYY-MM-DD hh:mm:ssZ" (also with "T", without
/// "Z", or a date alone), read as UTC. Absent when it is none.
std::optional<std::int64_t> parse_iso_utc_date(std::string_view text);

/// "YYYY-MM-DD hh:mm:ssZ" in UTC.
std::string iso_utc_text(std::int64_t seconds);

}  // namespace zelnor
