#pragma once

// Composition and argument shaping. Every combinator returns a plain function
// object that captures its arguments by value and keeps no state between calls.

#include <tuple>
#include <type_traits>
#include <utility>

namespace zelnor::functional {

/// x -> f(g(x)): g runs first.
inline constexpr auto compose = [](auto f, auto g) {
  return [f, g](auto&&... x) -> decltype(auto) { return f(g(std::forward<decltype(x)>(x)...)); };
};

/// x -> g(f(x)): f runs first.
inline constexpr auto pipe = [](auto f, auto g) {
  return [f, g](auto&&... x) -> decltype(auto) { return g(f(std::forward<decltype(x)>(x)...)); };
};

/// Returns its argument (as a value).
inline constexpr auto identity = []<typename T>(T&& x) -> std::decay_t<T> {
  return std::forward<T>(x);
};

/// A function that ignores its argument and returns v.
inline constexpr auto constant = [](auto v) {
  return [v](auto&&...) { return v; };
};

/// A function that takes f and returns f(x).
inline constexpr auto apply_reverse = [](auto x) {
  return [x](auto&& f) -> decltype(auto) { return f(x); };
};

/// For f of two arguments: (a, b) -> g(f(a, b)).
inline constexpr auto pipe2 = [](auto f, auto g) {
  return [f, g](auto&& a, auto&& b) -> decltype(auto) {
    return g(f(std::forward<decltype(a)>(a), std::forward<decltype(b)>(b)));
  };
};

/// The pair (f1(first), f2(second)).
inline constexpr auto arrow = [](auto f1, auto f2, const auto& pair) {
  return std::pair{f1(std::get<0>(pair)), f2(std::get<1>(pair))};
};

/// For f of two arguments: x -> f(p1, x).
inline constexpr auto partial_1_1 = [](auto f, auto p1) {
  return [f, p1](auto&& x) -> decltype(auto) { return f(p1, std::forward<decltype(x)>(x)); };
};

/// For f of three arguments: x -> f(p1, p2, x).
inline constexpr auto partial_2_1 = [](auto f, auto p1, auto p2) {
  return [f, p1, p2](auto&& x) -> decltype(auto) {
    return f(p1, p2, std::forward<decltype(x)>(x));
  };
};

/// a -> (b -> f(a, b)).
inline constexpr auto curry2 = [](auto f) {
  return [f](auto a) {
    return [f, a](auto&& b) -> decltype(auto) { return f(a, std::forward<decltype(b)>(b)); };
  };
};

/// For f returning functions: (a, b) -> f(a)(b).
inline constexpr auto uncurry2 = [](auto f) {
  return [f](auto&& a, auto&& b) -> decltype(auto) {
    return f(std::forward<decltype(a)>(a))(std::forward<decltype(b)>(b));
  };
};

/// a -> (b -> (c -> f(a, b, c))).
inline constexpr auto curry3 = [](auto f) {
  return [f](auto a) {
    return [f, a](auto b) {
      return [f, a, b](auto&& c) -> decltype(auto) {
        return f(a, b, std::forward<decltype(c)>(c));
      };
    };
  };
};

/// (x, y) -> f(y, x).
inline constexpr auto flip = [](auto f) {
  return [f](auto&& x, auto&& y) -> decltype(auto) {
    return f(std::forward<decltype(y)>(y), std::forward<decltype(x)>(x));
  };
};

/// For f of two arguments: pair -> f(first, second).
inline constexpr auto compact2 = [](auto f) {
  return [f](const auto& pair) -> decltype(auto) { return f(std::get<0>(pair), std::get<1>(pair)); };
};

/// For f of one pair: (a, b) -> f(pair(a, b)).
inline constexpr auto expand2 = [](auto f) {
  return [f](auto&& a, auto&& b) -> decltype(auto) {
    return f(std::pair{std::forward<decltype(a)>(a), std::forward<decltype(b)>(b)});
  };
};

/// The pair (k, v).
inline constexpr auto two_tuple = [](auto k, auto v) { return std::pair{std::move(k), std::move(v)}; };

/// First element of a pair.
inline constexpr auto fst = [](const auto& pair) { return std::get<0>(pair); };

/// Second element of a pair.
inline constexpr auto snd = [](const auto& pair) { return std::get<1>(pair); };

}  // namespace zelnor::functional
