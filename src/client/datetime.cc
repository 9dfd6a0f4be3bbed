/*
 * Converts between moments, wall-clock fields and text around one value type, whose microsecond
 * count is a UTC moment when an offset is present and bare wall-clock fields when it is not.
 * Formatting runs through calendar_fields into a direct digit writer and falls back to strftime
 * for patterns that writer declines. Local times come from the C library's mktime and localtime_r,
 * so they follow the process's time zone. The two date parsers bypass the value type: they collect
 * integer fields and end in utc_seconds, which checks ranges and yields whole seconds.
 */
#include "client/datetime.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>
#include <ctime>

#include <fmt/format.h>

#include "functional/ascii.h"

namespace zelnor {

// The returned tm_zone points into `value`'s own string, so `value` must outlive the result.
std::tm calendar_fields(const DateTime& value) {
  using namespace std::chrono;
  auto wall = value.wall_clock();
  // floor rounds to the earlier day, which keeps the time of day non-negative before the epoch: -1
  // second becomes 1969-12-31 23:59:59.
  auto day_point = floor<days>(wall);
  year_month_day ymd{day_point};
  hh_mm_ss<Microseconds> hms{wall - day_point};
  std::tm tm{};
  tm.tm_year = static_cast<int>(ymd.year()) - 1900;
  tm.tm_mon = static_cast<int>(static_cast<unsigned>(ymd.month())) - 1;
  tm.tm_mday = static_cast<int>(static_cast<unsigned>(ymd.day()));
  tm.tm_hour = static_cast<int>(hms.hours().count());
  tm.tm_min = static_cast<int>(hms.minutes().count());
  tm.tm_sec = static_cast<int>(hms.seconds().count());
  tm.tm_wday = static_cast<int>(weekday{day_point}.c_encoding());
  tm.tm_yday = static_cast<int>((day_point - sys_days{ymd.year() / January / 1}).count());
  // glibc's strftime writes nothing for %z when tm_isdst is negative.
  tm.tm_isdst = value.is_aware() ? 0 : -1;
  tm.tm_gmtoff = value.utc_offset_seconds.value_or(0);
  tm.tm_zone = value.zone_abbreviation.empty() ? nullptr : value.zone_abbreviation.c_str();
  return tm;
}


SysMicros DateTime::wall_clock() const {
  return instant + std::chrono::seconds(utc_offset_seconds.value_or(0));
}

// The range test comes before the scaling, so the product stays near 2.5e17 at most and fits a
// long long. Fractions are rounded to the nearest microsecond: 1.5 gives 1500000.
std::optional<DateTime> datetime_from_unix_seconds(double seconds) {
  // Keep well inside what the calendar types can represent (years 1..9999).
  if (!std::isfinite(seconds) || seconds < -62135596800.0 || seconds > 253402300799.0) {
    return std::nullopt;
  }
  auto micros = static_cast<long long>(std::llround(seconds * 1e6));
  return DateTime{SysMicros{Microseconds{micros}}, 0, "UTC"};
}

// An aware value keeps its instant and only gains the local offset. A naive one has its fields
// read as local time by mktime, which yields a new instant.
std::optional<DateTime> to_local(const DateTime& value) {
  using namespace std::chrono;
  std::tm local{};
  if (!value.is_aware()) {
    std::tm fields = calendar_fields(value);
    // A negative flag leaves it to mktime to decide whether daylight saving time applies on that
    // date.
    fields.tm_isdst = -1;
    fields.tm_gmtoff = 0;
    fields.tm_zone = nullptr;
    std::time_t t = std::mktime(&fields);
    if (t == static_cast<std::time_t>(-1) && fields.tm_year != 69) return std::nullopt;
    if (localtime_r(&t, &local) == nullptr) return std::nullopt;
    // mktime counts whole seconds, so the microseconds are split off here and added back. Flooring
    // keeps them in 0..999999 before the epoch too.
    auto fraction = value.instant - floor<seconds>(value.instant);
    return DateTime{SysMicros{seconds{t}} + fraction, static_cast<int>(local.tm_gmtoff),
                    local.tm_zone ? local.tm_zone : ""};
  }
  // Half a second before the epoch belongs to second -1, not 0; truncation would look up the
  // offset for the wrong second.
  auto whole = floor<seconds>(value.instant);
  std::time_t t = static_cast<std::time_t>(whole.time_since_epoch().count());
  if (localtime_r(&t, &local) == nullptr) return std::nullopt;
  return DateTime{value.instant, static_cast<int>(local.tm_gmtoff), local.tm_zone ? local.tm_zone : ""};
}

// Falls back to UTC when the local zone cannot be applied, so the result is aware either way.
DateTime local_now() {
  auto now = std::chrono::time_point_cast<Microseconds>(std::chrono::system_clock::now());
  DateTime utc{now, 0, "UTC"};
  return to_local(utc).value_or(utc);
}

// Takes the offset in force at the epoch, not today's, then drops it: an offset of 3600 gives a
// naive 1970-01-01 01:00.
DateTime local_epoch() {
  const DateTime epoch{SysMicros{}, 0, "UTC"};
  return DateTime{to_local(epoch).value_or(epoch).wall_clock(), std::nullopt, ""};
}

// Fields are not range-checked. Hours, minutes and seconds are added as durations, so hour 24
// lands on the next day, and day 31 of April becomes 1 May.
DateTime naive_datetime(int year, unsigned month, unsigned day, int hour, int minute, int second) {
  using namespace std::chrono;
  sys_days date{std::chrono::year{year} / std::chrono::month{month} / std::chrono::day{day}};
  return DateTime{SysMicros{date} + hours{hour} + minutes{minute} + seconds{second}, std::nullopt, ""};
}

namespace {

// The numeric conversions of the usual date folders, written out directly
// (strftime costs about ten times as much); nothing when the pattern asks for
// anything else, or for a year whose width strftime decides.
std::optional<std::string> format_numeric(const std::tm& tm, std::string_view pattern) {
  std::string out;  // a date folder's text fits the string's own buffer
  // Correct for 0..99 only; the year and seconds cases check their range before calling it.
  const auto two_digits = [&out](int value) {
    out += static_cast<char>('0' + value / 10);
    out += static_cast<char>('0' + value % 10);
  };
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const char c = pattern[i];
    if (c == '\0') return std::nullopt;  // strftime stops there
    if (c != '%') {
      out += c;
      continue;
    }
    // A lone "%" at the end is left to strftime.
    if (++i == pattern.size()) return std::nullopt;
    switch (pattern[i]) {
      case 'Y': {
        const int year = tm.tm_year + 1900;
        // Within these bounds the year has exactly four digits, written as two pairs: 2021 gives
        // 20, then 21.
        if (year < 1000 || year > 9999) return std::nullopt;
        two_digits(year / 100);
        two_digits(year % 100);
        break;
      }
      case 'm':
        two_digits(tm.tm_mon + 1);
        break;
      case 'd':
        two_digits(tm.tm_mday);
        break;
      case 'H':
        two_digits(tm.tm_hour);
        break;
      case 'M':
        two_digits(tm.tm_min);
        break;
      case 'S':
        if (tm.tm_sec > 99) return std::nullopt;
        two_digits(tm.tm_sec);
        break;
      case '%':
        out += '%';
        break;
      default:
        // Giving up discards the text built so far; the caller starts over with strftime, so the
        // two outputs never mix.
        return std::nullopt;
    }
  }
  return out;
}

}  // namespace

std::string format_datetime(const DateTime& value, std::string_view pattern) {
  std::tm tm = calendar_fields(value);
  if (auto numeric = format_numeric(tm, pattern)) return std::move(*numeric);
  std::string fmt_pattern(pattern);
  if (!value.is_aware()) {
    // Naive values have no zone: %z and %Z render as empty text.
    std::string cleaned;
    // Each "%" is consumed together with the character after it. That keeps "%%z" intact as a
    // literal percent sign and a "z", while "%H%z" becomes "%H".
    for (std::size_t i = 0; i < fmt_pattern.size(); ++i) {
      if (fmt_pattern[i] == '%' && i + 1 < fmt_pattern.size()) {
        if (fmt_pattern[i + 1] == 'z' || fmt_pattern[i + 1] == 'Z') { ++i; continue; }
        cleaned += fmt_pattern[i];
        cleaned += fmt_pattern[++i];
        continue;
      }
      cleaned += fmt_pattern[i];
    }
    fmt_pattern = cleaned;
  }
  // Reached when stripping the zone conversions left nothing; strftime would return 0 for it and
  // run through all the retries below.
  if (fmt_pattern.empty()) return {};
  // Dates are short: a buffer on the stack first, no zeroed heap buffer.
  char first[256];
  if (const std::size_t n = std::strftime(first, sizeof first, fmt_pattern.c_str(), &tm); n > 0) {
    return std::string(first, n);
  }
  std::string out(sizeof first * 4, '\0');
  // strftime returns 0 both for a buffer that is too small and for an empty result, so the retries
  // are bounded. Sizes go from 1024 bytes to 4 MiB, after which the text is empty.
  for (int attempt = 1; attempt < 8; ++attempt) {
    std::size_t n = std::strftime(out.data(), out.size(), fmt_pattern.c_str(), &tm);
    if (n > 0) { out.resize(n); return out; }
    out.resize(out.size() * 4);
  }
  return {};
}

std::string datetime_text(const DateTime& value) {
  using namespace std::chrono;
  // The shifted fields are passed as a naive value, so the offset is not applied a second time.
  std::string text =
      format_datetime(DateTime{value.wall_clock(), std::nullopt, ""}, "%Y-%m-%d %H:%M:%S");
  auto micros = (value.instant - floor<seconds>(value.instant)).count();
  if (micros != 0) text += fmt::format(".{:06d}", micros);
  if (value.is_aware()) {
    int offset = *value.utc_offset_seconds;
    char sign = offset < 0 ? '-' : '+';
    // The sign is removed before dividing, so both parts come out non-negative: -12600 gives "-",
    // 3 and 30, printed as "-03:30".
    offset = std::abs(offset);
    text += fmt::format("{}{:02d}:{:02d}", sign, offset / 3600, (offset / 60) % 60);
  }
  return text;
}

double to_unix_seconds(const DateTime& value) {
  return static_cast<double>(value.instant.time_since_epoch().count()) / 1e6;
}

namespace {

// timegm reads the fields as UTC whatever the local zone, and carries a day past the month's end
// into the next month: 30 February 2021 becomes 2 March.
std::optional<std::int64_t> utc_seconds(int year, int month, int day, int hour, int minute, int second) {
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 61) {
    return std::nullopt;
  }
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  return static_cast<std::int64_t>(timegm(&tm));
}

// Compares the first three letters in any case, so "June" and "JUN" both give 6; 0 means no month.
int month_number(std::string_view token) {
  static constexpr std::string_view months[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                                "jul", "aug", "sep", "oct", "nov", "dec"};
  if (token.size() < 3) return 0;
  const std::string prefix = functional::ascii_lower(token.substr(0, 3));
  for (int i = 0; i < 12; ++i) {
    if (prefix == months[i]) return i + 1;
  }
  return 0;
}

}  // namespace

// Tokens are recognised by their form rather than their position, which lets one loop read all the
// layouts. In "Wednesday, 09-Jun-21 10:18:14 GMT" the weekday and "GMT" match nothing, 09 is the
// day, Jun the month and 21 the year.
std::optional<std::int64_t> parse_http_date(std::string_view text) {
  std::vector<std::string> tokens;
  std::string current;
  for (const char c : text) {
    if (c == ' ' || c == ',' || c == '-' || c == '\t') {
      if (!current.empty()) tokens.push_back(std::move(current));
      // A moved-from string has unspecified contents, so it is cleared before reuse.
      current.clear();
    } else {
      current += c;
    }
  }
  if (!current.empty()) tokens.push_back(std::move(current));
  int day = -1, month = 0, year = -1, hour = -1, minute = 0, second = 0;
  for (const auto& token : tokens) {
    if (token.find(':') != std::string::npos && hour < 0) {
      // Seconds may be missing and then stay 0; hours and minutes are required once a token has a
      // colon.
      if (std::sscanf(token.c_str(), "%d:%d:%d", &hour, &minute, &second) < 2) return std::nullopt;
    } else if (month == 0 && month_number(token) != 0 && std::isalpha(static_cast<unsigned char>(token[0]))) {
      month = month_number(token);
    } else if (!token.empty() && std::all_of(token.begin(), token.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; })) {
      // Nine digits at most fit an int, so stoi cannot overflow.
      const int number = std::stoi(token.substr(0, 9));
      // The first number of one or two digits is the day. A longer one goes to the year even if it
      // comes first.
      if (day < 0 && token.size() <= 2) {
        day = number;
      } else if (year < 0) {
        year = number;
      }
    }
  }
  if (day < 0 || month == 0 || year < 0) return std::nullopt;
  // A date without a time means midnight.
  if (hour < 0) hour = 0;
  // Two-digit years pivot at 70: 69 becomes 2069 and 70 becomes 1970.
  if (year < 100) year += year < 70 ? 2000 : 1900;
  return utc_seconds(year, month, day, hour, minute, second);
}

std::optional<std::int64_t> parse_iso_utc_date(std::string_view text) {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  const std::string copy(functional::ascii_trim(text));
  char sep = 0;
  // %c accepts whichever single character stands between date and time, and anything after the
  // seconds, such as "Z", is not examined.
  const int read = std::sscanf(copy.c_str(), "%d-%d-%d%c%d:%d:%d", &year, &month, &day, &sep, &hour, &minute,
                               &second);
  if (read < 3) return std::nullopt;
  // An incomplete time is dropped whole: "2021-06-09 10:18" fills six fields and is read as
  // midnight.
  if (read < 7) hour = minute = second = 0;
  return utc_seconds(year, month, day, hour, minute, second);
}

// Writes the layout parse_iso_utc_date reads; 0 gives "1970-01-01 00:00:00Z".
std::string iso_utc_text(std::int64_t seconds) {
  const auto t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

}  // namespace zelnor
