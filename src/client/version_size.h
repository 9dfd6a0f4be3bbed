#pragma once

#include <array>
#include <string_view>
#include <variant>

#include "client/enum_table.h"

namespace zelnor {

/// Renditions of a photo or video that can be requested.
enum class AssetVersionSize { ORIGINAL, ADJUSTED, ALTERNATIVE, MEDIUM, THUMB };

/// Renditions of a live photo's video part. THUMB's value is "small".
enum class LivePhotoVersionSize { ORIGINAL, MEDIUM, THUMB };

template <>
struct EnumTable<AssetVersionSize> {
  static constexpr std::array<EnumEntry<AssetVersionSize>, 5> entries{{
      {AssetVersionSize::ORIGINAL, "ORIGINAL", "original"},
      {AssetVersionSize::ADJUSTED, "ADJUSTED", "adjusted"},
      {AssetVersionSize::ALTERNATIVE, "ALTERNATIVE", "alternative"},
      {AssetVersionSize::MEDIUM, "MEDIUM", "medium"},
      {AssetVersionSize::THUMB, "THUMB", "thumb"},
  }};
};

template <>
struct EnumTable<LivePhotoVersionSize> {
  static constexpr std::array<EnumEntry<LivePhotoVersionSize>, 3> entries{{
      {LivePhotoVersionSize::ORIGINAL, "ORIGINAL", "original"},
      {LivePhotoVersionSize::MEDIUM, "MEDIUM", "medium"},
      {LivePhotoVersionSize::THUMB, "THUMB", "small"},
  }};
};

/// Either kind of size; the two ORIGINALs are distinct keys.
using VersionSize = std::variant<AssetVersionSize, LivePhotoVersionSize>;

/// Value of either kind of size ("original", "small", ...).
constexpr std::string_view version_size_value(const VersionSize& size) {
  return std::visit([](auto member) { return enum_value(member); }, size);
}

/// Member name of either kind of size ("ORIGINAL", "THUMB", ...).
constexpr std::string_view version_size_name(const VersionSize& size) {
  return std::visit([](auto member) { return enum_name(member); }, size);
}

}  // namespace zelnor
