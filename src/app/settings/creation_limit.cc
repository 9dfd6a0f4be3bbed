/*
 * Reads a creation limit from text, either a number of days back from now or an ISO date with
 * optional time and offset. Small readers share one cursor and consume the text left to right:
 * date first, then time, then offset, and a timestamp counts only if nothing is left over. Refusal
 * travels as an empty optional through these layers. parse_timestamp_or_timedelta_tz_error() turns
 * it into an exception, gives naive points the host's zone and bounds the interval.
 */
#include "app/settings/creation_limit.h"

#include <string>

#include "functional/errors.h"

namespace zelnor {
namespace {

using namespace std::chrono;

class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}
  [[nodiscard]] bool done() const { return pos_ == text_.size(); }
  // The end reads as '\0', which is neither a digit nor a separator, so callers can test the next
  // character without checking done() first.
  [[nodiscard]] char peek() const { return done() ? '\0' : text_[pos_]; }
  bool accept(char c) {
    if (peek() != c) return false;
    ++pos_;
    return true;
  }
  /// Exactly n decimal digits.
  std::optional<int> digits(int n) {
    // The cursor moves only after all n digits have been checked, so a refused read leaves it
    // where it was.
    if (pos_ + static_cast<std::size_t>(n) > text_.size()) return std::nullopt;
    int value = 0;
    for (int i = 0; i < n; ++i) {
      char c = text_[pos_ + static_cast<std::size_t>(i)];
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + (c - '0');
    }
    pos_ += static_cast<std::size_t>(n);
    return value;
  }
  [[nodiscard]] bool digit_next() const { return peek() >= '0' && peek() <= '9'; }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

std::optional<sys_days> read_date(Reader& in) {
  auto year_value = in.digits(4);
  if (!year_value || *year_value == 0) return std::nullopt;
  year y{*year_value};
  bool dashed = in.accept('-');
  if (in.accept('W')) {
    // ISO week date: YYYY-Www-D.
    if (!dashed) return std::nullopt;
    auto week = in.digits(2);
    if (!week || !in.accept('-')) return std::nullopt;
    auto weekday_number = in.digits(1);
    if (!weekday_number || *weekday_number < 1 || *weekday_number > 7 || *week < 1) return std::nullopt;
    // Week 1 is the week holding January 4th; weeks start on Monday.
    sys_days jan4{y / January / 4};
    // In 2024, January 4th is a Thursday (4), so going back 3 days gives Monday, January 1st.
    sys_days week1_monday = jan4 - days{(weekday{jan4}.iso_encoding() - 1)};
    sys_days next_week1_monday;
    {
      sys_days next_jan4{(y + years{1}) / January / 4};
      next_week1_monday = next_jan4 - days{(weekday{next_jan4}.iso_encoding() - 1)};
    }
    sys_days date = week1_monday + days{(*week - 1) * 7 + (*weekday_number - 1)};
    // Refuses week 53 in a year of 52 weeks. 2024-W53-1 lands on December 30th 2024, which is
    // already the Monday of week 1 of 2025.
    if (date >= next_week1_monday) return std::nullopt;
    return date;
  }
  auto month_value = in.digits(2);
  if (!month_value) return std::nullopt;
  if (dashed && !in.accept('-')) return std::nullopt;  // YYYY-MM alone is refused
  auto day_value = in.digits(2);
  if (!day_value) return std::nullopt;
  year_month_day ymd{y, month{static_cast<unsigned>(*month_value)}, day{static_cast<unsigned>(*day_value)}};
  // The calendar check catches month 13 or February 30th, which the two-digit reads let through.
  if (!ymd.ok()) return std::nullopt;
  return sys_days{ymd};
}

// hh, hh:mm, hh:mm:ss, hh:mm:ss.fff and the same without colons.
std::optional<microseconds> read_time(Reader& in) {
  auto hour = in.digits(2);
  if (!hour || *hour > 23) return std::nullopt;
  microseconds result = hours{*hour};
  // Anything but a colon or a digit ends the time here and is left for parse_timestamp() to read
  // as an offset.
  if (in.done() || !(in.peek() == ':' || in.digit_next())) return result;
  bool colons = in.accept(':');
  auto minute = in.digits(2);
  if (!minute || *minute > 59) return std::nullopt;
  result += minutes{*minute};
  // The first separator fixes the style. In "12:3045" the time stops after 12:30, and the leftover
  // "45" is then refused because it is no offset.
  if (colons ? !in.accept(':') : !in.digit_next()) return result;
  auto second = in.digits(2);
  if (!second || *second > 59) return std::nullopt;
  result += seconds{*second};
  if (in.accept('.') || in.accept(',')) {
    if (!in.digit_next()) return std::nullopt;
    long long fraction = 0;
    int count = 0;
    while (in.digit_next()) {
      // Digits past the sixth are consumed but dropped, so the fraction is cut to microseconds,
      // not rounded.
      if (count < 6) fraction = fraction * 10 + (in.peek() - '0');
      ++count;
      in.accept(in.peek());
    }
    // Scales a short fraction up to microseconds: ".5" gives 5, then five zeros, so 500000.
    for (int i = count; i < 6; ++i) fraction *= 10;
    result += microseconds{fraction};
  }
  return result;
}

// Z, +hh:mm, +hhmm (and the same with -), in seconds east of UTC.
std::optional<int> read_offset(Reader& in) {
  if (in.accept('Z')) return 0;
  int sign;
  if (in.accept('+')) {
    sign = 1;
  } else if (in.accept('-')) {
    sign = -1;
  } else {
    return std::nullopt;
  }
  auto hh = in.digits(2);
  if (!hh) return std::nullopt;
  in.accept(':');
  auto mm = in.digits(2);
  if (!mm || *hh > 23 || *mm > 59) return std::nullopt;
  // The sign covers hours and minutes alike: "-05:30" gives -(18000 + 1800) = -19800.
  return sign * (*hh * 3600 + *mm * 60);
}

}  // namespace

std::optional<std::chrono::days> parse_timedelta(std::string_view text) {
  std::size_t digits = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
  // The letter after the digits keeps dates out: "20240131" ends with its digits and "2024-01-31"
  // goes on with a dash, so neither is an interval.
  if (digits == 0 || digits >= text.size() || (text[digits] != 'd' && text[digits] != 'D')) {
    return std::nullopt;
  }
  // More than nine digits is far beyond any calendar; keep the number in range.
  std::string_view number = text.substr(0, digits);
  while (number.size() > 1 && number.front() == '0') number.remove_prefix(1);
  // Leading zeros are gone by now, so only the size of the number counts. The replacement value is
  // still too long for parse_timestamp_or_timedelta_tz_error(), which refuses it.
  if (number.size() > 9) return days{1'000'000'000};
  return days{std::stol(std::string(number))};
}

std::optional<DateTime> parse_timestamp(std::string_view text) {
  Reader in(text);
  auto date = read_date(in);
  if (!date) return std::nullopt;
  microseconds time_of_day{0};
  std::optional<int> offset;
  if (!in.done()) {
    if (!(in.accept('T') || in.accept(' '))) return std::nullopt;
    auto time = read_time(in);
    if (!time) return std::nullopt;
    time_of_day = *time;
    if (!in.done()) {
      offset = read_offset(in);
      if (!offset) return std::nullopt;
    }
  }
  if (!in.done()) return std::nullopt;
  SysMicros wall = SysMicros{*date} + time_of_day;
  // The offset is subtracted to reach UTC: 12:00+02:00 is stored as the instant 10:00. A naive
  // point keeps its wall-clock reading as the instant until ensure_tzinfo() places it.
  if (offset) return DateTime{wall - seconds{*offset}, offset, ""};
  return DateTime{wall, std::nullopt, ""};
}

std::optional<DateTime> ensure_tzinfo(const DateTime& point) {
  if (point.is_aware()) return point;
  return to_local(point);
}

std::optional<CreationLimit> parse_timestamp_or_timedelta(std::string_view text) {
  // No text fits both forms, since a timestamp's leading digits are never followed by a d.
  if (auto interval = parse_timedelta(text)) return CreationLimit{*interval};
  if (auto point = parse_timestamp(text)) return CreationLimit{*point};
  return std::nullopt;
}

CreationLimit parse_timestamp_or_timedelta_tz_error(std::string_view text) {
  auto limit = parse_timestamp_or_timedelta(text);
  if (!limit) throw functional::ValueError("Not an ISO timestamp or time interval in days");
  if (auto* interval = std::get_if<days>(&*limit)) {
    // The interval is subtracted from the current time at every asset; it
    // must not reach back before the first day the calendar can hold.
    auto earliest = sys_days{year{1} / January / 1};
    auto today = floor<days>(system_clock::now());
    // An interval that lands exactly on the first day passes. On 2024-01-01 the longest one
    // accepted is 738885 days.
    if (*interval > today - earliest) {
      throw functional::ValueError("An interval of " + std::to_string(interval->count()) +
                                   " days reaches back before the year 1");
    }
    return *limit;
  }
  auto aware = ensure_tzinfo(std::get<DateTime>(*limit));
  if (!aware) throw functional::ValueError("Not an ISO timestamp or time interval in days");
  return *aware;
}

}  // namespace zelnor
