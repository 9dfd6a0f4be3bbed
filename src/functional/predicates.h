#pragma once

// Predicate combinators. p, p1, p2 are functions of one argument returning
// truth values; the results are functions of one argument too.

#include <algorithm>
#include <iterator>
#include <utility>

namespace zelnor::functional {

/// x -> p1(x) && p2(x); p2 is not called when p1(x) is false.
inline constexpr auto and_ = [](auto p1, auto p2) {
  return [p1, p2](const auto& x) -> bool { return p1(x) && p2(x); };
};

/// x -> p1(x) || p2(x); p2 is not called when p1(x) is true.
inline constexpr auto or_ = [](auto p1, auto p2) {
  return [p1, p2](const auto& x) -> bool { return p1(x) || p2(x); };
};

/// x -> !p(x).
inline constexpr auto not_ = [](auto p) {
  return [p](const auto& x) -> bool { return !p(x); };
};

/// x -> whether p1(x) and p2(x) differ; both are always called.
inline constexpr auto xor_ = [](auto p1, auto p2) {
  return [p1, p2](const auto& x) -> bool {
    bool a = p1(x);
    bool b = p2(x);
    return a != b;
  };
};

inline constexpr auto always_true = [](const auto&) { return true; };
inline constexpr auto always_false = [](const auto&) { return false; };

/// x -> x == v.
inline constexpr auto eq_pred = [](auto v) {
  return [v](const auto& x) -> bool { return x == v; };
};

/// x -> x != v.
inline constexpr auto ne_pred = [](auto v) {
  return [v](const auto& x) -> bool { return !(x == v); };
};

namespace detail {

template <typename C, typename X>
bool contains_element(const C& c, const X& x) {
  if constexpr (requires { c.find(x) != c.end(); typename C::key_type; }) {
    return c.find(x) != c.end();  // sets and maps: look the key up
  } else {
    return std::find(std::begin(c), std::end(c), x) != std::end(c);
  }
}

}  // namespace detail

/// x -> whether x is an element of the collection c (kept by value).
inline constexpr auto in_pred = [](auto c) {
  return [c](const auto& x) -> bool { return detail::contains_element(c, x); };
};

/// x -> whether x is not an element of the collection c (kept by value).
inline constexpr auto not_in_pred = [](auto c) {
  return [c](const auto& x) -> bool { return !detail::contains_element(c, x); };
};

}  // namespace zelnor::functional
