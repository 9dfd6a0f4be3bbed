#include "app/status/progress.h"

#include <cmath>

#include <fmt/format.h>

namespace zelnor {

void Progress::set_photos_count(long long value) {
  photos_count_.store(value);
  recompute_percent();
  tell(RunEvent::ASSETS);
}

void Progress::set_photos_counter(long long value) {
  photos_counter_.store(value);
  recompute_percent();
  tell(RunEvent::ASSETS);
}

void Progress::tell(RunEvent event) const {
  // Both checks are needed: the pointer may be unset, and calling an empty std::function throws.
  if (watcher_ != nullptr && *watcher_) (*watcher_)(event);
}

void Progress::recompute_percent() {
  long long count = photos_count_.load();
  // An unknown or empty total gives 0 percent instead of a division by zero.
  if (count == 0) {
    photos_percent_.store(0);
    return;
  }
  // With a count of 8, a counter of 1 gives 12.5, stored as 12, and a counter of 3 gives 37.5,
  // stored as 38.
  double percent = 100.0 / static_cast<double>(count) * static_cast<double>(photos_counter_.load());
  // nearbyint rounds half to even under the default rounding mode.
  photos_percent_.store(static_cast<long long>(std::nearbyint(percent)));
}

std::string Progress::photos_last_message() const {
  std::lock_guard lock(text_mutex_);
  return photos_last_message_;
}

void Progress::set_photos_last_message(std::string message) {
  std::lock_guard lock(text_mutex_);
  photos_last_message_ = std::move(message);
}

std::string Progress::pass_line() const {
  std::lock_guard lock(text_mutex_);
  return pass_line_;
}

void Progress::set_pass_line(std::string line) {
  std::lock_guard lock(text_mutex_);
  pass_line_ = std::move(line);
}

std::string Progress::transfer_note() const {
  std::lock_guard lock(text_mutex_);
  return transfer_note_;
}

void Progress::set_transfer_note(std::string note) {
  std::lock_guard lock(text_mutex_);
  transfer_note_ = std::move(note);
}

void Progress::set_waiting(long long seconds) {
  waiting_.store(seconds);
  {
    // The inner scope frees the mutex before tell(), since a watcher that calls waiting_readable()
    // would otherwise lock it twice on one thread.
    std::lock_guard lock(text_mutex_);
    waiting_readable_ = readable_duration(seconds);
  }
  tell(RunEvent::PAUSE);
}

std::string Progress::waiting_readable() const {
  std::lock_guard lock(text_mutex_);
  return waiting_readable_;
}

void Progress::reset() {
  photos_count_.store(0);
  photos_counter_.store(0);
  photos_percent_.store(0);
  waiting_.store(0);
  resume_.store(false);
  cancel_.store(false);
  counting_albums_.store(false);
  reading_changes_.store(false);
  std::lock_guard lock(text_mutex_);
  waiting_readable_.clear();
  transfer_note_.clear();
}

std::string readable_duration(long long seconds) {
  // Floor division, so negative values read like a timedelta would.
  long long days = seconds >= 0 ? seconds / 86400 : -((-seconds + 86399) / 86400);
  // The rest is never negative, because days was rounded down: -1 second gives -1 day and a rest
  // of 86399, read as "-1 day, 23:59:59". 90061 seconds read as "1 day, 1:01:01".
  long long rest = seconds - days * 86400;
  std::string clock = fmt::format("{}:{:02d}:{:02d}", rest / 3600, (rest / 60) % 60, rest % 60);
  if (days == 0) return clock;
  return fmt::format("{} day{}, {}", days, (days == 1 || days == -1) ? "" : "s", clock);
}

}  // namespace zelnor
