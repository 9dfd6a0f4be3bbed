/*
 * Encodes and decodes base64, and tests or filters text by word characters. Both base64 directions
 * rest on one alphabet string: encoding indexes it, decoding uses a reverse table built from it at
 * compile time. The two word functions share one UTF-8 walk and differ only in what they do with
 * each character.
 */
#include "client/encoding.h"

#include <locale.h>
#include <wctype.h>

#include <array>
#include <cstdint>

namespace zelnor {
namespace {

constexpr std::string_view ALPHABET =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Maps a byte to its six-bit value, "A" to 0 and "/" to 63, with -1 for bytes outside the
// alphabet.
constexpr std::array<int8_t, 256> make_decode_table() {
  std::array<int8_t, 256> table{};
  table.fill(-1);
  for (size_t i = 0; i < ALPHABET.size(); ++i) {
    table[static_cast<unsigned char>(ALPHABET[i])] = static_cast<int8_t>(i);
  }
  return table;
}

constexpr auto DECODE = make_decode_table();

}  // namespace

std::string base64_encode(std::string_view bytes) {
  std::string out;
  // Rounds up to whole groups: 4 bytes need 8 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // Three bytes form 24 bits, cut into four six-bit indexes: "Man" becomes "TWFu".
    uint32_t n = static_cast<unsigned char>(bytes[i]) << 16 |
                 static_cast<unsigned char>(bytes[i + 1]) << 8 |
                 static_cast<unsigned char>(bytes[i + 2]);
    out += ALPHABET[n >> 18 & 63];
    out += ALPHABET[n >> 12 & 63];
    out += ALPHABET[n >> 6 & 63];
    out += ALPHABET[n & 63];
  }
  size_t rest = bytes.size() - i;
  if (rest == 1) {
    // Eight bits fill one character and part of a second, whose low four bits are zero: "M"
    // becomes "TQ==".
    uint32_t n = static_cast<unsigned char>(bytes[i]) << 16;
    out += ALPHABET[n >> 18 & 63];
    out += ALPHABET[n >> 12 & 63];
    out += "==";
  } else if (rest == 2) {
    uint32_t n = static_cast<unsigned char>(bytes[i]) << 16 |
                 static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += ALPHABET[n >> 18 & 63];
    out += ALPHABET[n >> 12 & 63];
    out += ALPHABET[n >> 6 & 63];
    out += '=';
  }
  return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
  size_t padding = 0;
  // At most two "=" are removed; a third stays and fails the table lookup.
  while (!text.empty() && text.back() == '=' && padding < 2) {
    text.remove_suffix(1);
    ++padding;
  }
  // One leftover character holds six bits, too few for a byte.
  if (text.size() % 4 == 1) return std::nullopt;
  // Padding is optional but must complete the group if given: "TQ" and "TQ==" pass, "TQ=" does
  // not.
  if (padding > 0 && (text.size() + padding) % 4 != 0) return std::nullopt;
  // Every character holds six bits; the bits short of a whole byte at the end are dropped.
  std::string out(text.size() * 3 / 4, '\0');
  size_t at = 0;
  uint32_t buffer = 0;
  int bits = 0;
  for (char c : text) {
    int8_t value = DECODE[static_cast<unsigned char>(c)];
    if (value < 0) return std::nullopt;
    // Old bits shift out at the top; at most 13 are pending, so none still needed are lost.
    buffer = buffer << 6 | static_cast<uint32_t>(value);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out[at++] = static_cast<char>(buffer >> bits & 0xFF);
    }
  }
  return out;
}

namespace {

bool is_word_codepoint(char32_t cp) {
  if (cp < 0x80) return (cp >= U'a' && cp <= U'z') || (cp >= U'A' && cp <= U'Z') || (cp >= U'0' && cp <= U'9') || cp == U'_';
  // Letters and digits of every script count, as in the services' clients.
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  // Without this locale only ASCII word characters count.
  if (utf8 == static_cast<locale_t>(nullptr)) return false;
  return iswalnum_l(static_cast<wint_t>(cp), utf8) != 0;
}

// Calls `visit(bytes, is_word)` for each character; a byte that does not
// start well-formed UTF-8 is a character of its own and never a word character.
template <typename Visit>
void for_each_character(std::string_view text, Visit visit) {
  for (std::size_t pos = 0; pos < text.size();) {
    const auto decoded = functional::decode_utf8(text, pos);
    const std::size_t length = decoded ? decoded->second : 1;
    visit(text.substr(pos, length), decoded && is_word_codepoint(decoded->first));
    pos += length;
  }
}

}  // namespace

bool is_word_text(std::string_view text) {
  // Empty text is not a word; one non-word character makes the result false for good.
  bool all = !text.empty();
  for_each_character(text, [&](std::string_view, bool is_word) { all = all && is_word; });
  return all;
}

std::string word_chars_only(std::string_view text) {
  std::string out;
  for_each_character(text, [&](std::string_view character, bool is_word) {
    // Copies the character's original bytes, so "a-b c" becomes "abc".
    if (is_word) out += character;
  });
  return out;
}

}  // namespace zelnor
