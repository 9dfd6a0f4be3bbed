#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zelnor::standin {

/// Standard Base64 with padding.
std::string base64_encode(std::string_view bytes);
/// Nothing when the text is not standard Base64.
std::optional<std::string> base64_decode(std::string_view text);
/// Lower-case hexadecimal.
std::string hex_encode(std::string_view bytes);
/// A fresh random token of `bytes` random bytes, as URL-safe text.
std::string random_token(std::size_t bytes);

/// Form-decoding of one component ("+" is a blank, %XX a byte).
std::string form_decode(std::string_view text);
/// The pairs of a query string, in order.
std::vector<std::pair<std::string, std::string>> parse_query(std::string_view query);
/// The name=value pairs of a Cookie header, in order; quoted values keep
/// their quotes, as a browser would send them back.
std::vector<std::pair<std::string, std::string>> parse_cookie_header(std::string_view header);

}  // namespace zelnor::standin
