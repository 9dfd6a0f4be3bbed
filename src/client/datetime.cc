#include "client/datetime.h"

#include <cmath>
#include <ctime>

#include <fmt/format.h>

namespace zelnor {

std::tm calendar_fields(const DateTime& value) {
  using namespace std::chrono;
  auto wall = value.wall_clock();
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

std::optional<DateTime> datetime_from_unix_seconds(double seconds) {
  // Keep well inside what the calendar types can represent (years 1..9999).
  if (!std::isfinite(seconds) || seconds < -62135596800.0 || seconds > 253402300799.0) {
    return std::nullopt;
  }
  auto micros = static_cast<long long>(std::llround(seconds * 1e6));
  return DateTime{SysMicros{Microseconds{micros}}, 0, "UTC"};
}

std::optional<DateTime> to_local(const DateTime& value) {
  using namespace std::chrono;
  std::tm local{};
  if (!value.is_aware()) {
    std::tm fields = calendar_fields(value);
    fields.tm_isdst = -1;
    fields.tm_gmtoff = 0;
    fields.tm_zone = nullptr;
    std::time_t t = std::mktime(&fields);
    if (t == static_cast<std::time_t>(-1) && fields.tm_year != 69) return std::nullopt;
    if (localtime_r(&t, &local) == nullptr) return std::nullopt;
    auto fraction = value.instant - floor<seconds>(value.instant);
    return DateTime{SysMicros{seconds{t}} + fraction, static_cast<int>(local.tm_gmtoff),
                    local.tm_zone ? local.tm_zone : ""};
  }
  auto whole = floor<seconds>(value.instant);
  std::time_t t = static_cast<std::time_t>(whole.time_since_epoch().count());
  if (localtime_r(&t, &local) == nullptr) return std::nullopt;
  return DateTime{value.instant, static_cast<int>(local.tm_gmtoff), local.tm_zone ? local.tm_zone : ""};
}

DateTime local_now() {
  auto now = std::chrono::time_point_cast<Microseconds>(std::chrono::system_clock::now());
  DateTime utc{now, 0, "UTC"};
  return to_local(utc).value_or(utc);
}

DateTime local_epoch() {
  const DateTime epoch{SysMicros{}, 0, "UTC"};
  return DateTime{to_local(epoch).value_or(epoch).wall_clock(), std::nullopt, ""};
}

DateTime naive_datetime(int year, unsigned month, unsigned day, int hour, int minute, int second) {
  using namespace std::chrono;
  sys_days date{std::chrono::year{year} / std::chrono::month{month} / std::chrono::day{day}};
  return DateTime{SysMicros{date} + hours{hour} + minutes{minute} + seconds{second}, std::nullopt, ""};
}

std::string format_datetime(const DateTime& value, std::string_view pattern) {
  std::tm tm = calendar_fields(value);
  std::string fmt_pattern(pattern);
  if (!value.is_aware()) {
    // Naive values have no zone: %z and %Z render as empty text.
    std::string cleaned;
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
  if (fmt_pattern.empty()) return {};
  std::string out(256, '\0');
  for (int attempt = 0; attempt < 8; ++attempt) {
    std::size_t n = std::strftime(out.data(), out.size(), fmt_pattern.c_str(), &tm);
    if (n > 0) { out.resize(n); return out; }
    out.resize(out.size() * 4);
  }
  return {};
}

std::string datetime_text(const DateTime& value) {
  using namespace std::chrono;
  std::string text =
      format_datetime(DateTime{value.wall_clock(), std::nullopt, ""}, "%Y-%m-%d %H:%M:%S");
  auto micros = (value.instant - floor<seconds>(value.instant)).count();
  if (micros != 0) text += fmt::format(".{:06d}", micros);
  if (value.is_aware()) {
    int offset = *value.utc_offset_seconds;
    char sign = offset < 0 ? '-' : '+';
    offset = std::abs(offset);
    text += fmt::format("{}{:02d}:{:02d}", sign, offset / 3600, (offset / 60) % 60);
  }
  return text;
}

double to_unix_seconds(const DateTime& value) {
  return static_cast<double>(value.instant.time_since_epoch().count()) / 1e6;
}

}  // namespace zelnor
