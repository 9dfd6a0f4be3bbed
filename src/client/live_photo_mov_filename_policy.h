#pragma once

#include <array>

#include "client/enum_table.h"

namespace zelnor {

/// How the video file of a live photo is named.
enum class LivePhotoMovFilenamePolicy { SUFFIX, ORIGINAL };

template <>
struct EnumTable<LivePhotoMovFilenamePolicy> {
  static constexpr std::array<EnumEntry<LivePhotoMovFilenamePolicy>, 2> entries{{
      {LivePhotoMovFilenamePolicy::SUFFIX, "SUFFIX", "suffix"},
      {LivePhotoMovFilenamePolicy::ORIGINAL, "ORIGINAL", "original"},
  }};
};

}  // namespace zelnor
