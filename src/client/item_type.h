#pragma once

#include <array>

#include "client/enum_table.h"

namespace zelnor {

/// The kind of an asset.
enum class AssetItemType { MOVIE, IMAGE };

template <>
struct EnumTable<AssetItemType> {
  static constexpr std::array<EnumEntry<AssetItemType>, 2> entries{{
      {AssetItemType::MOVIE, "MOVIE", "movie"},
      {AssetItemType::IMAGE, "IMAGE", "image"},
  }};
};

}  // namespace zelnor
