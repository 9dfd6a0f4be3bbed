#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "app/settings/config.h"

namespace zelnor {

class ProgressBar;

/// Where the progress display writes; the default is the process's real
/// standard output and standard error and the width of the terminal on
/// standard error.
struct ProgressOutput {
  std::function<void(std::string_view)> write_out;  // log lines
  std::function<void(std::string_view)> write_err;  // the bar
  std::function<int()> columns;                     // read again at every redraw
};

/// The real standard output, standard error and terminal width.
ProgressOutput standard_progress_output();

/// The last line of the terminal: at most one bar, with log lines passing
/// above it. One per process; thread-safe (log lines come from any thread).
class ProgressDisplay {
 public:
  static ProgressDisplay& instance();

  /// Replaces the outputs (tests). Not to be called while a bar is shown.
  void set_output(ProgressOutput output);
  /// Writes one line and a line feed to standard output; a bar on the screen
  /// is cleared first and drawn again after it. A line that `may_wait` (a
  /// DEBUG line) may sit in the buffer of a standard output that is not a
  /// terminal for a tenth of a second, or until the next line that may not.
  void write_line(std::string_view line, bool may_wait = false);

 private:
  friend class ProgressBar;
  ProgressDisplay();
  void show(const ProgressBar* bar);
  void redraw(const ProgressBar* bar);
  void remove(const ProgressBar* bar);
  void clear_locked();
  void draw_locked();
  void flush_later_locked();

  std::mutex mutex_;
  ProgressOutput output_;
  // The real standard output, not a terminal: lines may be held in its buffer.
  bool buffered_ = false;
  std::unique_ptr<char[]> stdout_buffer_;  // standard output's, when it is not a terminal
  bool flush_due_ = false;  // a flush of the held lines is on its way
  bool flusher_started_ = false;
  std::condition_variable flush_wanted_;
  const ProgressBar* active_ = nullptr;
  std::size_t drawn_length_ = 0;
};

/// A one-line ASCII bar on standard error with `total` steps. Drawn while it
/// lives (unless disabled) and removed from the screen when closed or destroyed.
/// Used by one thread.
class ProgressBar {
 public:
  ProgressBar(std::string label, long long total, bool enabled,
              ProgressDisplay& display = ProgressDisplay::instance());
  ~ProgressBar();
  ProgressBar(const ProgressBar&) = delete;
  ProgressBar& operator=(const ProgressBar&) = delete;

  void advance(long long steps = 1);
  void set_total(long long total);
  /// Shows the time taken, the time left and the rates after the count;
  /// `unit` names what a step is ("assets").
  void show_rates(std::string unit);
  /// Counts bytes received, for the byte rate. Any thread may call it.
  void add_bytes(long long bytes);
  /// Removes the bar from the screen; later calls do nothing.
  void close();
  /// Text shown before the count (a retry, a resume) from the next redraw
  /// on; empty removes it. Any thread may call it.
  void set_note(std::string note);

  [[nodiscard]] std::string render(int columns) const;

 private:
  std::string label_;
  std::atomic<long long> total_;  // read by whichever thread redraws
  std::atomic<long long> done_{0};
  std::atomic<long long> bytes_{0};
  mutable std::mutex note_mutex_;
  std::string note_;  // guarded by note_mutex_
  std::string unit_;  // empty: no rates
  std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
  bool shown_;
  ProgressDisplay& display_;
};

/// What a bar that shows rates adds after its count.
struct ProgressRates {
  double elapsed_seconds = 0;
  long long bytes = 0;    // 0: no byte rate shown
  std::string_view unit;  // what a step is
};

/// "label  40%|####      | 4/10", cut to fit in `columns` - 1 characters;
/// with `rates`, " [01:05<01:38, 0.06 assets/s, 1.2 MB/s]" follows when it fits
/// (time taken, time left, steps and bytes per second).
std::string render_progress_bar(std::string_view label, long long done, long long total,
                                int columns, const ProgressRates* rates = nullptr);

/// "42:05" below an hour, "3:02:05" above.
std::string clock_text(double seconds);
/// Bytes per second in decimal units: "512 B/s", "1.2 kB/s", "34.5 MB/s".
std::string byte_rate_text(double bytes_per_second);

/// Whether bars stay hidden: unless ZELNOR_FORCE_PROGRESS_BAR is set to
/// something, they do in print-only mode, with --no-progress-bar, or when
/// standard output is not a terminal.
bool progress_bars_suppressed(const GlobalConfig& global, bool stdout_is_terminal);

}  // namespace zelnor
