#pragma once

namespace zelnor {

/// Width of the terminal for text written to `fd`: the COLUMNS environment
/// variable when it holds a positive number, else the terminal's own width,
/// else 80.
int terminal_columns(int fd);

/// Whether `fd` is a terminal.
bool is_terminal(int fd);

}  // namespace zelnor
