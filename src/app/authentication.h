#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

#include "app/console.h"

namespace zelnor {

/// Letters that name the trusted phone numbers in the console 2FA dialogue.
inline constexpr std::string_view DEVICE_INDEX_ALPHABET = "abcdefghijklmnopqrstuvwxyz";

/// Standard input ended while an answer was awaited.
class EndOfInputError : public std::runtime_error {
 public:
  EndOfInputError() : std::runtime_error("End of input while waiting for an answer") {}
};

/// Writes "{message}: " and reads one line. Throws EndOfInputError at the end of input.
std::string prompt_string(const std::string& message, Console& console = standard_console());

/// Asks "{message} [{default}]: " until the answer (the default when empty) is
/// an integer in min_val..max_val. Throws EndOfInputError at the end of input.
long long prompt_int_range(const std::string& message, const std::string& default_value, long long min_val,
                           long long max_val, Console& console = standard_console());

/// Writes the message and a line end.
void echo(const std::string& message, Console& console = standard_console());

/// True exactly for the empty text.
[[nodiscard]] bool is_empty_string(std::string_view text);

/// True when `text` is one character of `alphabet` at a position below `device_count`.
[[nodiscard]] bool is_valid_device_index(std::string_view text, std::size_t device_count, std::string_view alphabet);

/// True when `text` is exactly six ASCII digits.
[[nodiscard]] bool is_valid_six_digit_code(std::string_view text);

}  // namespace zelnor
