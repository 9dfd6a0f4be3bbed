#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "functional/utf8.h"

namespace zelnor {

/// Standard base64 ("+" and "/", "=" padding) of the bytes.
std::string base64_encode(std::string_view bytes);

/// The bytes of standard base64 text. Padding may be left out; absent when the
/// text holds a character outside the alphabet or has an impossible length.
std::optional<std::string> base64_decode(std::string_view text);

using functional::is_valid_utf8;

/// True when every character is a word character (Unicode letters and
/// digits, "_"); false for an empty text. Bytes that are not UTF-8 are no
/// word characters.
bool is_word_text(std::string_view text);
/// The text with every character that is not a word character removed.
std::string word_chars_only(std::string_view text);

}  // namespace zelnor
