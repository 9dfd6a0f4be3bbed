#pragma once

#include <atomic>
#include <mutex>
#include <string>

#include "app/status/run_event.h"

namespace zelnor {

/// Progress of the current album pass and of the watch pause, shared by the
/// run thread and the web server threads. Every field is read and written
/// whole; no reader relies on two fields agreeing.
class Progress {
 public:
  [[nodiscard]] long long photos_count() const { return photos_count_.load(); }
  /// Also recomputes photos_percent.
  void set_photos_count(long long value);
  [[nodiscard]] long long photos_counter() const { return photos_counter_.load(); }
  /// Also recomputes photos_percent.
  void set_photos_counter(long long value);
  [[nodiscard]] long long photos_percent() const { return photos_percent_.load(); }

  /// Whether the counts are of albums (the album folders' pass) rather than
  /// of the assets of one album.
  [[nodiscard]] bool counting_albums() const { return counting_albums_.load(); }
  void set_counting_albums(bool value) { counting_albums_.store(value); }

  [[nodiscard]] std::string photos_last_message() const;
  void set_photos_last_message(std::string message);

  /// Which kind of pass runs and why ("Looking for changes since ...",
  /// "Walking the whole library: ..."); empty before the first pass. Kept
  /// by reset(): it names the whole pass, not one album.
  [[nodiscard]] std::string pass_line() const;
  void set_pass_line(std::string line);
  /// Whether the counts are of the changed assets of a delta pass.
  [[nodiscard]] bool reading_changes() const { return reading_changes_.load(); }
  void set_reading_changes(bool value) { reading_changes_.store(value); }

  /// The latest retry or resume of a download ("resuming IMG_0042.MOV at
  /// 1.2 of 3.4 GB, try 2 of 5"); empty when there is none.
  [[nodiscard]] std::string transfer_note() const;
  void set_transfer_note(std::string note);

  [[nodiscard]] long long waiting() const { return waiting_.load(); }
  /// Also sets waiting_readable.
  void set_waiting(long long seconds);
  [[nodiscard]] std::string waiting_readable() const;

  [[nodiscard]] bool resume() const { return resume_.load(); }
  void set_resume(bool value) { resume_.store(value); }
  [[nodiscard]] bool cancel() const { return cancel_.load(); }
  void set_cancel(bool value) { cancel_.store(value); }

  /// Zeroes counts, percent and waiting, clears resume, cancel, the
  /// transfer note, counting_albums and reading_changes; keeps the last
  /// message and the pass line.
  void reset();

  /// Who hears of the run's changes to counts and waiting (the record's
  /// watcher). REQUIRES: set before other threads use the record.
  void set_watcher(const RunWatcher* watcher) { watcher_ = watcher; }

 private:
  void recompute_percent();
  void tell(RunEvent event) const;

  std::atomic<long long> photos_count_{0};
  std::atomic<long long> photos_counter_{0};
  std::atomic<long long> photos_percent_{0};
  std::atomic<long long> waiting_{0};
  std::atomic<bool> resume_{false};
  std::atomic<bool> cancel_{false};
  std::atomic<bool> counting_albums_{false};
  std::atomic<bool> reading_changes_{false};
  mutable std::mutex text_mutex_;  // guards the text fields, each read whole
  std::string photos_last_message_;
  std::string transfer_note_;
  std::string pass_line_;
  std::string waiting_readable_;
  const RunWatcher* watcher_ = nullptr;
};

/// "H:MM:SS", preceded by "N day, " / "N days, " from one day on.
std::string readable_duration(long long seconds);

}  // namespace zelnor
