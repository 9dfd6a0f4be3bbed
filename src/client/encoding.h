#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zelnor {

/// Standard base64 ("+" and "/", "=" padding) of the bytes.
std::string base64_encode(std::string_view bytes);

/// The bytes of standard base64 text. Padding may be left out; absent when the
/// text holds a character outside the alphabet or has an impossible length.
std::optional<std::string> base64_decode(std::string_view text);

/// True when the bytes are well-formed UTF-8 (no overlong forms, no surrogates).
bool is_valid_utf8(std::string_view bytes);

}  // namespace zelnor
