#pragma once

// Byte-wise text helpers for protocol texts (header names, cookie attributes,
// form fields), where only ASCII letters fold and only ASCII white space
// counts. Unicode-aware text goes through string_utils.h instead.

#include <algorithm>
#include <string>
#include <string_view>

namespace zelnor::functional {

[[nodiscard]] constexpr bool is_ascii_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

[[nodiscard]] constexpr char ascii_lower_char(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

/// `text` without ASCII white space at either end.
[[nodiscard]] constexpr std::string_view ascii_trim(std::string_view text) {
  while (!text.empty() && is_ascii_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_ascii_space(text.back())) text.remove_suffix(1);
  return text;
}

/// `text` with A-Z folded to a-z; other bytes unchanged.
[[nodiscard]] inline std::string ascii_lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), ascii_lower_char);
  return out;
}

/// True when the texts are equal once A-Z are folded to a-z.
[[nodiscard]] constexpr bool ascii_iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return ascii_lower_char(x) == ascii_lower_char(y); });
}

}  // namespace zelnor::functional
