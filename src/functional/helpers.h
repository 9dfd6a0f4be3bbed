#pragma once

// Helpers used across the program's pipelines: decoding, error wrapping,
// merging maps and sifting pairs by whether their second element is null.

#include <cstdint>
#include <exception>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include <nlohmann/json.hpp>

#include "functional/errors.h"
#include "functional/optional.h"
#include "functional/seq.h"
#include "functional/string_utils.h"

namespace zelnor::functional {

/// The text between `quote` characters, with backslash escapes for the quote,
/// the backslash and control characters (the C1 ones of UTF-8 included).
inline std::string quoted_literal(std::string_view text, char quote) {
  std::string out;
  out.reserve(text.size() + 2);
  out += quote;
  static constexpr char kHex[] = "0123456789abcdef";
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const auto byte = static_cast<unsigned char>(c);
    // U+0080 to U+00A0 and the soft hyphen print nothing either: escaped like
    // the ASCII controls, by their code.
    if (byte == 0xC2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if ((next >= 0x80 && next <= 0xA0) || next == 0xAD) {
        out += "\\x";
        out += kHex[next >> 4];
        out += kHex[next & 0xF];
        ++i;
        continue;
      }
    }
    if (c == quote || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (byte < 0x20 || byte == 0x7F) {
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 0xF];
    } else {
      out += c;
    }
  }
  out += quote;
  return out;
}

/// Python-style quoted literal of a text: single quotes unless the text holds
/// a single quote and no double quote.
inline std::string quoted_literal(std::string_view text) {
  const bool has_single = text.find('\'') != std::string_view::npos;
  const bool has_double = text.find('"') != std::string_view::npos;
  return quoted_literal(text, has_single && !has_double ? '"' : '\'');
}

namespace detail {

template <typename T>
struct is_pair : std::false_type {};
template <typename A, typename B>
struct is_pair<std::pair<A, B>> : std::true_type {};

}  // namespace detail

/// A readable dump of a value for error messages: texts in quotes, maps with
/// their entries, sequences in brackets, null as None.
template <typename T>
std::string debug_repr(const T& value) {
  if constexpr (std::is_same_v<T, nlohmann::json> || std::is_same_v<T, nlohmann::ordered_json>) {
    return value.dump();
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return quoted_literal(std::string_view(value), '\'');
  } else if constexpr (std::is_same_v<T, bool>) {
    return value ? "True" : "False";
  } else if constexpr (std::is_arithmetic_v<T>) {
    std::ostringstream out;
    out << value;
    return out.str();
  } else if constexpr (std::is_null_pointer_v<T>) {
    return "None";
  } else if constexpr (detail::is_optional<T>::value) {
    return value ? debug_repr(*value) : "None";
  } else if constexpr (detail::is_pair<T>::value) {
    return "(" + debug_repr(value.first) + ", " + debug_repr(value.second) + ")";
  } else if constexpr (requires { typename T::mapped_type; }) {
    std::string out = "{";
    bool first = true;
    for (const auto& [key, mapped] : value) {
      if (!first) out += ", ";
      out += debug_repr(key) + ": " + debug_repr(mapped);
      first = false;
    }
    return out + "}";
  } else if constexpr (requires { std::begin(value); std::end(value); }) {
    std::string out = "[";
    bool first = true;
    for (const auto& element : value) {
      if (!first) out += ", ";
      out += debug_repr(element);
      first = false;
    }
    return out + "]";
  } else {
    return "<value>";
  }
}

/// bytes -> text decoded with the encoding ("utf-8", "ascii" or "latin-1",
/// spelled as usual). Invalid bytes and unknown encodings throw ValueError.
inline auto bytes_decode(std::string encoding) {
  std::string name = lower(encoding);
  for (char& c : name) {
    if (c == '_') c = '-';
  }
  enum class Codec { UTF8, ASCII, LATIN1 };
  Codec codec;
  if (name == "utf-8" || name == "utf8") {
    codec = Codec::UTF8;
  } else if (name == "ascii" || name == "us-ascii") {
    codec = Codec::ASCII;
  } else if (name == "latin-1" || name == "latin1" || name == "iso-8859-1" || name == "iso8859-1") {
    codec = Codec::LATIN1;
  } else {
    throw ValueError("unknown encoding: " + encoding);
  }
  return [codec, encoding](const auto& bytes) -> std::string {
    std::string_view data(reinterpret_cast<const char*>(std::data(bytes)), std::size(bytes));
    auto refuse = [&](std::size_t position) {
      auto byte = static_cast<unsigned>(static_cast<unsigned char>(data[position]));
      std::ostringstream message;
      message << "'" << encoding << "' codec can't decode byte 0x" << std::hex << byte
              << std::dec << " in position " << position;
      throw ValueError(message.str());
    };
    switch (codec) {
      case Codec::UTF8:
        if (auto bad = first_invalid_utf8(data)) refuse(*bad);
        return std::string(data);
      case Codec::ASCII:
        for (std::size_t i = 0; i < data.size(); ++i) {
          if (static_cast<unsigned char>(data[i]) >= 0x80) refuse(i);
        }
        return std::string(data);
      case Codec::LATIN1: {
        std::string out;
        for (char c : data) {
          auto byte = static_cast<unsigned char>(c);
          if (byte < 0x80) {
            out += c;
          } else {
            out += static_cast<char>(0xC0 | (byte >> 6));
            out += static_cast<char>(0x80 | (byte & 0x3F));
          }
        }
        return out;
      }
    }
    return {};
  };
}

/// x -> f(x). When f throws, throws instead ValueError
/// "Invalid Input ({caption}): {dump of x}" whose cause is the original error.
inline constexpr auto wrap_param_in_exception = [](std::string caption, auto f) {
  return [caption, f](const auto& x) {
    try {
      return f(x);
    } catch (...) {
      throw ValueError("Invalid Input (" + caption + "): " + debug_repr(x),
                       std::current_exception());
    }
  };
};

/// One map with the entries of all maps in turn. For a key in several maps
/// the last value wins; the key keeps the position where it first appeared.
template <typename R>
auto flat_dict(R&& maps) {
  using Map = std::remove_cvref_t<element_t<R>>;
  using Entry = std::remove_cvref_t<std::ranges::range_value_t<Map>>;
  using Key = std::remove_cvref_t<std::tuple_element_t<0, Entry>>;
  using Value = std::remove_cvref_t<std::tuple_element_t<1, Entry>>;
  nlohmann::ordered_map<Key, Value> out;
  for (const auto& map : as_seq(std::forward<R>(maps))) {
    for (const auto& [key, value] : map) out[key] = value;
  }
  return out;
}

/// Lazy sequence of the pairs whose second element is null.
template <typename R>
auto empty_pairs(R&& pairs) {
  return filter_([](const auto& p) { return is_none(std::get<1>(p)); }, std::forward<R>(pairs));
}

/// Lazy sequence of the pairs whose second element is not null.
template <typename R>
auto non_empty_pairs(R&& pairs) {
  return filter_([](const auto& p) { return is_not_none(std::get<1>(p)); },
                 std::forward<R>(pairs));
}

/// Lazy sequence of the first elements.
template <typename R>
auto keys_from_pairs(R&& pairs) {
  return map_([](const auto& p) { return std::get<0>(p); }, std::forward<R>(pairs));
}

/// Lazy sequence of the first elements of the pairs whose second element is null.
template <typename R>
auto keys_for_empty_values(R&& pairs) {
  return keys_from_pairs(empty_pairs(std::forward<R>(pairs)));
}

}  // namespace zelnor::functional
