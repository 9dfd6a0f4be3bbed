#pragma once

// Unicode text basics on UTF-8 strings: white space, case mapping, emptiness.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace zelnor::functional {

namespace detail {

/// The code point starting at s[pos] and its length in bytes; nothing when the
/// bytes there are not well-formed UTF-8 (overlong forms and surrogates included).
inline std::optional<std::pair<char32_t, std::size_t>> decode_utf8(std::string_view s,
                                                                   std::size_t pos) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char lead = byte(pos);
  if (lead < 0x80) return std::pair{char32_t{lead}, std::size_t{1}};
  std::size_t length;
  char32_t cp;
  char32_t minimum;
  if ((lead & 0xE0) == 0xC0) {
    length = 2, cp = lead & 0x1F, minimum = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, cp = lead & 0x0F, minimum = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, cp = lead & 0x07, minimum = 0x10000;
  } else {
    return std::nullopt;
  }
  if (pos + length > s.size()) return std::nullopt;
  for (std::size_t i = 1; i < length; ++i) {
    unsigned char next = byte(pos + i);
    if ((next & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (next & 0x3F);
  }
  if (cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  return std::pair{cp, length};
}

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

/// Position of the first byte that is not well-formed UTF-8, or nothing.
inline std::optional<std::size_t> first_invalid_utf8(std::string_view s) {
  for (std::size_t pos = 0; pos < s.size();) {
    auto decoded = detail::decode_utf8(s, pos);
    if (!decoded) return pos;
    pos += decoded->second;
  }
  return std::nullopt;
}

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

}  // namespace zelnor::functional
