/*
 * Asks questions on a console and checks the answers. Both prompts write their question and read a
 * line through the Console they are given, throwing EndOfInputError when there is none. The
 * integer prompt trims the answer, brings it to a normal text form and only then converts it,
 * asking again until it fits.
 */
#include "app/authentication.h"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

namespace zelnor {
namespace {

constexpr std::string_view WHITESPACE = " \t\n\v\f\r";

std::string trim(std::string_view text) {
  const auto first = text.find_first_not_of(WHITESPACE);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(WHITESPACE);
  return std::string(text.substr(first, last - first + 1));
}

// A decimal integer with an optional sign, in the normal form an integer is
// printed in; nothing when the text is no integer. Kept as text so that a
// number too large for any machine integer still reads as out of range.
std::optional<std::string> normal_integer_text(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // The empty test is needed because all_of holds for an empty range, so a lone "-" would
  // otherwise pass and come out as "0".
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  // Leading zeros go, and the sign returns only for a nonzero value: "-007" becomes "-7", "+5"
  // becomes "5" and "-0" becomes "0".
  const auto digits = text.find_first_not_of('0');
  if (digits == std::string_view::npos) return "0";
  return (negative ? "-" : "") + std::string(text.substr(digits));
}

}  // namespace

std::string prompt_string(const std::string& message, Console& console) {
  console.write(message + ": ");
  std::optional<std::string> line = console.read_line();
  if (!line) throw EndOfInputError();
  return *line;
}

long long prompt_int_range(const std::string& message, const std::string& default_value, long long min_val,
                           long long max_val, Console& console) {
  for (;;) {
    console.write(fmt::format("{} [{}]: ", message, default_value));
    std::optional<std::string> line = console.read_line();
    if (!line) throw EndOfInputError();
    std::string response = trim(*line);
    // The default passes through the same checks as a typed answer, so an unusable default makes
    // an empty answer ask again.
    if (response.empty()) response = default_value;
    std::optional<std::string> number = normal_integer_text(response);
    if (!number) {
      echo(fmt::format("Invalid input: '{}' is not a valid integer", response), console);
      continue;
    }
    long long value = 0;
    const auto [end, error] = std::from_chars(number->data(), number->data() + number->size(), value);
    // The error test has to stand beside the range test: on overflow value remains 0, which may
    // lie inside the range.
    if (error != std::errc() || value < min_val || value > max_val) {
      echo(fmt::format("Invalid input: {} is not in the range {}-{}", *number, min_val, max_val), console);
      continue;
    }
    return value;
  }
}

void echo(const std::string& message, Console& console) { console.write(message + "\n"); }

bool is_empty_string(std::string_view text) { return text.empty(); }

bool is_valid_device_index(std::string_view text, std::size_t device_count, std::string_view alphabet) {
  if (text.size() != 1) return false;
  // With 3 devices and the alphabet "abc...", "c" at position 2 passes and "d" at position 3 does
  // not.
  const auto position = alphabet.find(text.front());
  return position != std::string_view::npos && position < device_count;
}

bool is_valid_six_digit_code(std::string_view text) {
  return text.size() == 6 && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace zelnor
