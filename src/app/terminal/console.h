#pragma once

#include <istream>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

namespace zelnor {

/// Where the dialogues talk to a person: standard input and output in the
/// program, scripted streams in tests. Used by the run thread only.
class Console {
 public:
  virtual ~Console() = default;
  /// Writes the text as it is and flushes it.
  virtual void write(std::string_view text) = 0;
  /// One line without its line end; nothing at the end of input.
  virtual std::optional<std::string> read_line() = 0;
  /// Like read_line, but a terminal does not show what is typed.
  virtual std::optional<std::string> read_secret_line() = 0;
  /// Whether a person types the answers (a terminal): prompts are for them.
  [[nodiscard]] virtual bool interactive() const { return true; }
};

/// The process's standard input and output; echo is switched off for secrets
/// when standard input is a terminal.
Console& standard_console();

/// A console over two streams; secrets are read like any other line.
class StreamConsole : public Console {
 public:
  StreamConsole(std::istream& in, std::ostream& out) : in_(in), out_(out) {}
  void write(std::string_view text) override;
  std::optional<std::string> read_line() override;
  std::optional<std::string> read_secret_line() override { return read_line(); }

 private:
  std::istream& in_;
  std::ostream& out_;
};

}  // namespace zelnor
