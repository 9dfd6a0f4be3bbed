/*
 * Finds the width for text output, asking the environment before the device, and tells whether a
 * descriptor is a terminal.
 */
#include "app/terminal/terminal.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace zelnor {

int terminal_columns(int fd) {
  if (const char* env = std::getenv("COLUMNS"); env != nullptr && *env != '\0') {
    char* end = nullptr;
    long columns = std::strtol(env, &end, 10);
    // The whole value must be a number: "120" is taken, "120x" falls to the device's width.
    if (end != nullptr && *end == '\0' && columns > 0 && columns < 100000) return static_cast<int>(columns);
  }
  winsize size{};
  if (ioctl(fd, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  return 80;
}

bool is_terminal(int fd) { return isatty(fd) == 1; }

}  // namespace zelnor
