#include "app/terminal/progress_bar.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <fmt/format.h>

#include "app/terminal/terminal.h"

namespace zelnor {
namespace {

void write_stream(std::FILE* stream, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

// How long a held DEBUG line may wait for the lines after it.
constexpr std::chrono::milliseconds HOLD_TIME{100};
constexpr std::size_t STDOUT_BUFFER_SIZE = 64 * 1024;

}  // namespace

ProgressDisplay& ProgressDisplay::instance() {
  // Never destroyed, like the loggers that write through it.
  static auto* display = new ProgressDisplay();
  return *display;
}

ProgressOutput standard_progress_output() {
  return {[](std::string_view text) { write_stream(stdout, text); },
          [](std::string_view text) { write_stream(stderr, text); },
          [] { return terminal_columns(STDERR_FILENO); }};
}

ProgressDisplay::ProgressDisplay()
    : output_(standard_progress_output()), buffered_(!is_terminal(STDOUT_FILENO)) {
  if (buffered_) {
    // The held DEBUG lines of a pass go out in fewer, larger writes than the
    // default buffer of a block allows. Set before they come (it flushes what
    // is waiting); the display and the buffer live as long as the process.
    stdout_buffer_ = std::make_unique<char[]>(STDOUT_BUFFER_SIZE);
    std::setvbuf(stdout, stdout_buffer_.get(), _IOFBF, STDOUT_BUFFER_SIZE);
  }
}

void ProgressDisplay::set_output(ProgressOutput output) {
  std::lock_guard lock(mutex_);
  if (buffered_) std::fflush(stdout);
  output_ = std::move(output);
  // Only the real standard output holds lines back.
  buffered_ = false;
}

void ProgressDisplay::write_line(std::string_view line, bool may_wait) {
  std::lock_guard lock(mutex_);
  if (buffered_ && may_wait && active_ == nullptr) {
    // A pass over a library on disk logs a line per file: one write per line
    // would be most of its system time when the log goes to a file or a pipe.
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    flush_later_locked();
    return;
  }
  clear_locked();
  std::string text(line);
  text += '\n';
  output_.write_out(text);  // flushes the held lines too: the order stays
  draw_locked();
}

void ProgressDisplay::flush_later_locked() {
  if (flush_due_) return;
  flush_due_ = true;
  if (!flusher_started_) {
    flusher_started_ = true;
    // One helper thread for the life of the process (never joined; the
    // display and what it waits on are never destroyed) writes held lines
    // out once they have waited long enough.
    std::thread([this] {
      std::unique_lock lock(mutex_);
      for (;;) {
        flush_wanted_.wait(lock, [this] { return flush_due_; });
        lock.unlock();
        std::this_thread::sleep_for(HOLD_TIME);
        lock.lock();
        std::fflush(stdout);
        flush_due_ = false;
      }
    }).detach();
  }
  flush_wanted_.notify_one();
}

void ProgressDisplay::show(const ProgressBar* bar) {
  std::lock_guard lock(mutex_);
  clear_locked();
  active_ = bar;
  draw_locked();
}

void ProgressDisplay::redraw(const ProgressBar* bar) {
  std::lock_guard lock(mutex_);
  if (active_ != bar) return;
  clear_locked();
  draw_locked();
}

void ProgressDisplay::remove(const ProgressBar* bar) {
  std::lock_guard lock(mutex_);
  if (active_ != bar) return;
  clear_locked();
  active_ = nullptr;
}

void ProgressDisplay::clear_locked() {
  if (drawn_length_ == 0) return;
  // Blanks over the old bar, the cursor back at the start of the line.
  std::size_t width = std::min<std::size_t>(drawn_length_, static_cast<std::size_t>(
                                                                 std::max(output_.columns() - 1, 1)));
  output_.write_err("\r" + std::string(width, ' ') + "\r");
  drawn_length_ = 0;
}

void ProgressDisplay::draw_locked() {
  if (active_ == nullptr) return;
  // The width is read at every redraw, so the bar follows a resized terminal.
  std::string text = active_->render(output_.columns());
  output_.write_err("\r" + text);
  drawn_length_ = text.size();
}

ProgressBar::ProgressBar(std::string label, long long total, bool enabled, ProgressDisplay& display)
    : label_(std::move(label)), total_(total), shown_(enabled), display_(display) {
  if (shown_) display_.show(this);
}

ProgressBar::~ProgressBar() { close(); }

void ProgressBar::advance(long long steps) {
  done_ += steps;
  if (shown_) display_.redraw(this);
}

void ProgressBar::set_total(long long total) {
  total_ = total;
  if (shown_) display_.redraw(this);
}

void ProgressBar::show_rates(std::string unit) {
  unit_ = std::move(unit);
  if (shown_) display_.redraw(this);
}

void ProgressBar::add_bytes(long long bytes) { bytes_ += bytes; }

void ProgressBar::close() {
  if (!shown_) return;
  shown_ = false;
  display_.remove(this);
}

void ProgressBar::set_note(std::string note) {
  {
    std::lock_guard lock(note_mutex_);
    note_ = std::move(note);
  }
  // Drawn at the next step: shown_ belongs to the bar's own thread.
}

std::string ProgressBar::render(int columns) const {
  std::string label;
  {
    std::lock_guard lock(note_mutex_);
    label = note_.empty() ? label_ : label_.empty() ? note_ : label_ + " " + note_;
  }
  if (unit_.empty()) return render_progress_bar(label, done_, total_, columns);
  std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - started_;
  ProgressRates rates{elapsed.count(), bytes_, unit_};
  return render_progress_bar(label, done_, total_, columns, &rates);
}

std::string clock_text(double seconds) {
  auto whole = static_cast<long long>(std::max(seconds, 0.0));
  if (whole >= 3600) return fmt::format("{}:{:02}:{:02}", whole / 3600, whole / 60 % 60, whole % 60);
  return fmt::format("{:02}:{:02}", whole / 60, whole % 60);
}

std::string byte_rate_text(double bytes_per_second) {
  static constexpr const char* UNITS[] = {"kB/s", "MB/s", "GB/s", "TB/s"};
  if (bytes_per_second < 1000) return fmt::format("{:.0f} B/s", std::max(bytes_per_second, 0.0));
  double value = bytes_per_second / 1000;
  std::size_t unit = 0;
  while (value >= 999.95 && unit + 1 < std::size(UNITS)) {
    value /= 1000;
    ++unit;
  }
  return fmt::format("{:.1f} {}", value, UNITS[unit]);
}

namespace {

// " [elapsed<left, N unit/s, N B/s]"; the time left is "?" until a step is
// done and when the total is unknown. `done` is the real count, also past the total.
std::string rates_text(const ProgressRates& rates, long long done, long long total) {
  double elapsed = std::max(rates.elapsed_seconds, 0.0);
  std::string left = "?";
  if (done > 0 && total >= done) {
    left = clock_text(elapsed * static_cast<double>(total - done) / static_cast<double>(done));
  }
  double per_second = elapsed > 0 ? static_cast<double>(done) / elapsed : 0;
  std::string text = " [" + clock_text(elapsed) + "<" + left + ", " +
                     fmt::format("{:.2f} {}/s", per_second, rates.unit);
  if (rates.bytes > 0 && elapsed > 0) {
    text += ", " + byte_rate_text(static_cast<double>(rates.bytes) / elapsed);
  }
  return text + "]";
}

}  // namespace

std::string render_progress_bar(std::string_view label, long long done, long long total,
                                int columns, const ProgressRates* rates) {
  // Stay clear of the last column so that the terminal never wraps the line.
  auto available = static_cast<std::size_t>(std::max(columns - 1, 1));
  std::string ascii_label;
  for (char c : label) {
    auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x80) {
      if ((byte & 0xC0) == 0xC0) ascii_label += '?';  // one mark per non-ASCII character
    } else {
      ascii_label += (byte < 0x20 || byte == 0x7F) ? ' ' : c;
    }
  }
  long long shown_done = std::clamp(done, 0LL, std::max(total, 0LL));
  long long percent = total > 0 ? shown_done * 100 / total : 0;
  std::string head = ascii_label + " " + std::string(percent < 10 ? 2 : percent < 100 ? 1 : 0, ' ') +
                     std::to_string(percent) + "%|";
  std::string tail = "| " + std::to_string(shown_done) + "/" + std::to_string(std::max(total, 0LL));
  // The rates go first when the line is short: the count matters more.
  constexpr std::size_t MIN_BAR = 10;
  if (rates != nullptr) {
    std::string extra = rates_text(*rates, std::max(done, 0LL), total);
    if (head.size() + tail.size() + extra.size() + MIN_BAR <= available) tail += extra;
  }
  std::string line;
  if (head.size() + tail.size() + 1 <= available) {
    std::size_t bar_width = available - head.size() - tail.size();
    std::size_t filled = total > 0 ? static_cast<std::size_t>(
                                         static_cast<long double>(bar_width) * shown_done / total)
                                   : 0;
    line = head + std::string(filled, '#') + std::string(bar_width - filled, ' ') + tail;
  } else {
    line = head + tail;
  }
  if (line.size() > available) line.resize(available);
  return line;
}

bool progress_bars_suppressed(const GlobalConfig& global, bool stdout_is_terminal) {
  const char* force = std::getenv("ZELNOR_FORCE_PROGRESS_BAR");
  if (force != nullptr && *force != '\0') return false;
  return global.only_print_filenames || global.no_progress_bar || !stdout_is_terminal;
}

}  // namespace zelnor
