#pragma once

// The one UTF-8 decoder: strict (no overlong forms, no surrogates, nothing
// beyond U+10FFFF), so every caller agrees on what well-formed text is.

#include <cstddef>
#include <optional>
#include <string_view>
#include <utility>

namespace zelnor::functional {

/// The code point starting at s[pos] and its length in bytes; nothing when the
/// bytes there are not well-formed UTF-8 (overlong forms and surrogates included).
[[nodiscard]] inline std::optional<std::pair<char32_t, std::size_t>> decode_utf8(std::string_view s,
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

/// Position of the first byte that is not well-formed UTF-8, or nothing.
[[nodiscard]] inline std::optional<std::size_t> first_invalid_utf8(std::string_view s) {
  for (std::size_t pos = 0; pos < s.size();) {
    auto decoded = decode_utf8(s, pos);
    if (!decoded) return pos;
    pos += decoded->second;
  }
  return std::nullopt;
}

/// True when the bytes are well-formed UTF-8.
[[nodiscard]] inline bool is_valid_utf8(std::string_view s) { return !first_invalid_utf8(s); }

}  // namespace zelnor::functional
