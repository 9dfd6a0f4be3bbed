#pragma once

// Unicode text basics on UTF-8 strings: white space, case mapping, emptiness.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "functional/utf8.h"

namespace zelnor::functional {

namespace detail {

using functional::decode_utf8;

// The code points that count as white space when stripping text.
inline bool is_unicode_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || (cp >= 0x1C && cp <= 0x20) || cp == 0x85 || cp == 0xA0 ||
         cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 ||
         cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

inline bool is_ascii(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

}  // namespace detail

/// s without white space (Unicode's) at both ends.
inline constexpr auto strip = [](std::string_view s) -> std::string {
  std::size_t begin = 0;
  while (begin < s.size()) {
    auto decoded = detail::decode_utf8(s, begin);
    if (!decoded || !detail::is_unicode_space(decoded->first)) break;
    begin += decoded->second;
  }
  std::size_t end = s.size();
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    auto decoded = detail::decode_utf8(s, start);
    if (!decoded || start + decoded->second != end || !detail::is_unicode_space(decoded->first)) {
      break;
    }
    end = start;
  }
  return std::string(s.substr(begin, end - begin));
};

/// s in lower case, with Unicode's full case mapping ("İ" becomes two code points).
inline constexpr auto lower = [](std::string_view s) -> std::string {
  std::string out(s);
  if (detail::is_ascii(s)) {
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
  }
  out.clear();
  icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<std::int32_t>(s.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
};

/// s in upper case, with Unicode's full case mapping ("ß" becomes "SS").
inline constexpr auto upper = [](std::string_view s) -> std::string {
  std::string out(s);
  if (detail::is_ascii(s)) {
    for (char& c : out) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
  }
  out.clear();
  icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<std::int32_t>(s.size())))
      .toUpper(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
};

inline constexpr auto is_empty = [](std::string_view s) { return s.empty(); };
inline constexpr auto is_not_empty = [](std::string_view s) { return !s.empty(); };

/// "1,234": thousands set apart with commas.
inline std::string grouped(long long number) {
  std::string digits = std::to_string(number < 0 ? -number : number);
  for (auto at = static_cast<long long>(digits.size()) - 3; at > 0; at -= 3) {
    digits.insert(static_cast<std::size_t>(at), ",");
  }
  return number < 0 ? "-" + digits : digits;
}

}  // namespace zelnor::functional
