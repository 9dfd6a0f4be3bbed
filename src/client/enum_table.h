#pragma once

#include <optional>
#include <string_view>

namespace zelnor {

/// One member of an enumeration with its text form (the member name) and value.
template <typename E>
struct EnumEntry {
  E member;
  std::string_view name;
  std::string_view value;
};

/// Specialised next to each enumeration: `static constexpr std::array<EnumEntry<E>, N> entries`.
template <typename E>
struct EnumTable;

/// The member's value, for example "original".
template <typename E>
constexpr std::string_view enum_value(E member) {
  for (const auto& entry : EnumTable<E>::entries) {
    if (entry.member == member) return entry.value;
  }
  return {};
}

/// The member's text form, its name in capitals, for example "ORIGINAL".
template <typename E>
constexpr std::string_view enum_name(E member) {
  for (const auto& entry : EnumTable<E>::entries) {
    if (entry.member == member) return entry.name;
  }
  return {};
}

/// The member whose value equals `value`, or nothing.
template <typename E>
constexpr std::optional<E> enum_from_value(std::string_view value) {
  for (const auto& entry : EnumTable<E>::entries) {
    if (entry.value == value) return entry.member;
  }
  return std::nullopt;
}

}  // namespace zelnor
