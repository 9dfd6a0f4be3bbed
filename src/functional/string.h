#pragma once

// Text functions built for pipelines: each takes its settings and returns a
// function of the text.

#include <concepts>
#include <string>
#include <string_view>
#include <vector>

#include "functional/core.h"
#include "functional/errors.h"
#include "functional/string_utils.h"

namespace zelnor::functional {

/// s -> lower(strip(s)).
inline constexpr auto strip_and_lower = compose(lower, strip);

/// s -> whether s begins with prefix.
inline constexpr auto startswith = [](std::string prefix) {
  return [prefix](std::string_view s) { return s.starts_with(prefix); };
};

/// s -> whether s ends with suffix, or with any of a collection of alternatives.
inline constexpr auto endswith = []<typename S>(S suffix) {
  if constexpr (std::convertible_to<const S&, std::string_view>) {
    return [suffix = std::string(std::string_view(suffix))](std::string_view s) {
      return s.ends_with(suffix);
    };
  } else {
    std::vector<std::string> alternatives(std::begin(suffix), std::end(suffix));
    return [alternatives](std::string_view s) {
      for (const auto& alternative : alternatives) {
        if (s.ends_with(alternative)) return true;
      }
      return false;
    };
  }
};

/// s -> whether sub occurs in s.
inline constexpr auto contains = [](std::string sub) {
  return [sub](std::string_view s) { return s.find(sub) != std::string_view::npos; };
};

/// s -> whether s equals expected exactly.
inline constexpr auto eq = [](std::string expected) {
  return [expected](std::string_view s) { return s == expected; };
};

/// s -> s with every occurrence of old replaced by replacement, left to
/// right, without overlaps. An empty old matches between every code point.
inline constexpr auto replace = [](std::string old, std::string replacement) {
  return [old, replacement](std::string_view s) -> std::string {
    std::string out;
    if (old.empty()) {
      out += replacement;
      for (std::size_t pos = 0; pos < s.size();) {
        auto decoded = decode_utf8(s, pos);
        std::size_t length = decoded ? decoded->second : 1;
        out += s.substr(pos, length);
        out += replacement;
        pos += length;
      }
      return out;
    }
    std::size_t start = 0;
    for (std::size_t found; (found = s.find(old, start)) != std::string_view::npos;
         start = found + old.size()) {
      out += s.substr(start, found - start);
      out += replacement;
    }
    out += s.substr(start);
    return out;
  };
};

/// s -> the pieces between occurrences of sep, empty pieces kept.
/// Throws ValueError at once for an empty separator.
inline constexpr auto split = [](std::string sep) {
  if (sep.empty()) throw ValueError("empty separator");
  return [sep](std::string_view s) {
    std::vector<std::string> pieces;
    std::size_t start = 0;
    for (std::size_t found; (found = s.find(sep, start)) != std::string_view::npos;
         start = found + sep.size()) {
      pieces.emplace_back(s.substr(start, found - start));
    }
    pieces.emplace_back(s.substr(start));
    return pieces;
  };
};

/// list -> its pieces joined with sep between them.
inline constexpr auto join = [](std::string sep) {
  return [sep](const auto& pieces) {
    std::string out;
    bool first = true;
    for (const auto& piece : pieces) {
      if (!first) out += sep;
      out += piece;
      first = false;
    }
    return out;
  };
};

/// name -> the name with its extension replaced by new_ext (which carries its
/// own full stop), or unchanged when it has none. The extension starts at the
/// last full stop of the last path component, unless that full stop belongs
/// to the leading run of full stops (".profile" has no extension).
inline constexpr auto replace_extension = [](std::string new_ext) {
  return [new_ext](std::string_view name) -> std::string {
    std::size_t slash = name.rfind('/');
    std::size_t component = slash == std::string_view::npos ? 0 : slash + 1;
    std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot < component) return std::string(name);
    bool leading_dots_only = true;
    for (std::size_t i = component; i < dot; ++i) {
      if (name[i] != '.') {
        leading_dots_only = false;
        break;
      }
    }
    if (leading_dots_only) return std::string(name);
    return std::string(name.substr(0, dot)) + new_ext;
  };
};

}  // namespace zelnor::functional
