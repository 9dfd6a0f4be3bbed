#include "app/terminal/console.h"

#include <csignal>
#include <cstdio>
#include <iostream>

#include <termios.h>
#include <unistd.h>

namespace zelnor {
namespace {

std::optional<std::string> read_stream_line(std::istream& in) {
  std::string line;
  if (!std::getline(in, line)) {
    if (line.empty()) return std::nullopt;
    in.clear();  // a last line without a line end still counts
  }
  // Input "yes\r\n" arrives here as "yes\r" and returns as "yes"; a blank line returns an empty
  // string, not nullopt.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

// The terminal settings to put back if the person interrupts a hidden read;
// otherwise the shell would be left without echo.
termios saved_terminal{};
struct sigaction saved_interrupt {};

extern "C" void restore_terminal_and_reraise(int signal_number) {
  tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved_terminal);
  // The signal stays blocked while its handler runs, so the raise takes effect on return, under
  // the handling put back here.
  sigaction(signal_number, &saved_interrupt, nullptr);
  raise(signal_number);
}

class EchoOff {
 public:
  EchoOff() {
    if (tcgetattr(STDIN_FILENO, &saved_terminal) != 0) return;
    termios quiet = saved_terminal;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    // The line feed still shows, so later output starts on a fresh line.
    quiet.c_lflag |= ECHONL;
    struct sigaction on_interrupt {};
    on_interrupt.sa_handler = restore_terminal_and_reraise;
    sigemptyset(&on_interrupt.sa_mask);
    // Installed before echo goes off, so an interrupt in between still restores the terminal.
    sigaction(SIGINT, &on_interrupt, &saved_interrupt);
    active_ = tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) == 0;
    if (!active_) sigaction(SIGINT, &saved_interrupt, nullptr);
  }
  ~EchoOff() {
    if (!active_) return;
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved_terminal);
    sigaction(SIGINT, &saved_interrupt, nullptr);
  }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

 private:
  bool active_ = false;
};

class StandardConsole : public Console {
 public:
  void write(std::string_view text) override {
    std::cout << text;
    std::cout.flush();
  }
  std::optional<std::string> read_line() override { return read_stream_line(std::cin); }
  std::optional<std::string> read_secret_line() override {
    if (isatty(STDIN_FILENO) == 0) return read_stream_line(std::cin);
    EchoOff echo_off;
    return read_stream_line(std::cin);
  }
  [[nodiscard]] bool interactive() const override { return isatty(STDIN_FILENO) != 0; }
};

}  // namespace

Console& standard_console() {
  static StandardConsole console;
  return console;
}

void StreamConsole::write(std::string_view text) {
  out_ << text;
  out_.flush();
}

std::optional<std::string> StreamConsole::read_line() { return read_stream_line(in_); }

}  // namespace zelnor
