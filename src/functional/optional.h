#pragma once

// Optional values. Two absence tests are used on purpose: fromMaybe, is_none
// and is_not_none test for null only, while bind and lift treat every
// false-like value (null, false, zero, empty text, empty collection) as absent.

#include <optional>
#include <type_traits>
#include <utility>

namespace zelnor::functional {

namespace detail {

template <typename T>
struct is_optional : std::false_type {};
template <typename T>
struct is_optional<std::optional<T>> : std::true_type {};

template <typename T>
concept NullTestable = requires(const T& x) { x.is_null(); };

template <typename T>
auto unwrap(T&& x) -> decltype(auto) {
  if constexpr (is_optional<std::remove_cvref_t<T>>::value) {
    return *std::forward<T>(x);
  } else {
    return std::forward<T>(x);
  }
}

// std::optional<R> for a plain R; an optional result is passed on as it is.
template <typename R>
using as_optional_t =
    std::conditional_t<is_optional<std::decay_t<R>>::value, std::decay_t<R>, std::optional<std::decay_t<R>>>;

}  // namespace detail

/// Whether x is null: an empty optional, a null pointer, nullptr, or a value
/// that says so itself (a JSON null). Zero and empty texts are not null.
inline constexpr auto is_none = [](const auto& x) -> bool {
  using T = std::remove_cvref_t<decltype(x)>;
  if constexpr (detail::is_optional<T>::value) {
    return !x.has_value();
  } else if constexpr (std::is_null_pointer_v<T>) {
    return true;
  } else if constexpr (std::is_pointer_v<T>) {
    return x == nullptr;
  } else if constexpr (detail::NullTestable<T>) {
    return x.is_null();
  } else {
    return false;
  }
};

inline constexpr auto is_not_none = [](const auto& x) -> bool { return !is_none(x); };

namespace detail {

template <typename T>
bool is_falsy_value(const T& x) {
  if constexpr (std::is_null_pointer_v<T>) {
    return true;
  } else if constexpr (std::is_pointer_v<T>) {
    return x == nullptr;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return x == T{};
  } else if constexpr (detail::NullTestable<T> && requires { x.empty(); }) {
    return x.is_null() || x.empty();
  } else if constexpr (requires { x.empty(); }) {
    return x.empty();
  } else {
    return false;
  }
}

}  // namespace detail

/// Whether x counts as absent for bind and lift: null, false, zero, or empty.
inline constexpr auto is_falsy = [](const auto& x) -> bool {
  using T = std::remove_cvref_t<decltype(x)>;
  if constexpr (detail::is_optional<T>::value) {
    return !x.has_value() || detail::is_falsy_value(*x);
  } else {
    return detail::is_falsy_value(x);
  }
};

/// x -> f(x) when x is present and not false-like, else null (f not called).
inline constexpr auto bind = [](auto f) {
  return [f]<typename X>(X&& x) {
    using R = detail::as_optional_t<decltype(f(detail::unwrap(std::forward<X>(x))))>;
    if (is_falsy(x)) return R{};
    return R{f(detail::unwrap(std::forward<X>(x)))};
  };
};

/// (a, b) -> f(a, b) when both are present and not false-like, else null.
inline constexpr auto lift2 = [](auto f) {
  return [f]<typename A, typename B>(A&& a, B&& b) {
    using R = detail::as_optional_t<decltype(f(detail::unwrap(std::forward<A>(a)),
                                               detail::unwrap(std::forward<B>(b))))>;
    if (is_falsy(a) || is_falsy(b)) return R{};
    return R{f(detail::unwrap(std::forward<A>(a)), detail::unwrap(std::forward<B>(b)))};
  };
};

/// (a, b, c) -> f(a, b, c) when all are present and not false-like, else null.
inline constexpr auto lift3 = [](auto f) {
  return [f]<typename A, typename B, typename C>(A&& a, B&& b, C&& c) {
    using R = detail::as_optional_t<decltype(f(detail::unwrap(std::forward<A>(a)),
                                               detail::unwrap(std::forward<B>(b)),
                                               detail::unwrap(std::forward<C>(c))))>;
    if (is_falsy(a) || is_falsy(b) || is_falsy(c)) return R{};
    return R{f(detail::unwrap(std::forward<A>(a)), detail::unwrap(std::forward<B>(b)),
               detail::unwrap(std::forward<C>(c)))};
  };
};

/// x -> x when x is not null (zero and empty included), else the default.
inline constexpr auto fromMaybe = [](auto fallback) {
  return [fallback](const auto& x) {
    using T = std::remove_cvref_t<decltype(x)>;
    if constexpr (detail::is_optional<T>::value) {
      using R = std::common_type_t<typename T::value_type, decltype(fallback)>;
      return x.has_value() ? R(*x) : R(fallback);
    } else {
      return is_none(x) ? fallback : decltype(fallback)(x);
    }
  };
};

}  // namespace zelnor::functional
