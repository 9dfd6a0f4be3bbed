/*
 * Ties each naming policy to its two spellings, so that the enum_table.h lookups turn "name-id7"
 * into NAME_ID7 and back.
 */
#pragma once

#include <array>

#include "client/enum_table.h"

namespace zelnor {

/// How base file names are made unique.
enum class FileMatchPolicy { NAME_SIZE_DEDUP_WITH_SUFFIX, NAME_ID7 };

template <>
struct EnumTable<FileMatchPolicy> {
  static constexpr std::array<EnumEntry<FileMatchPolicy>, 2> entries{{
      {FileMatchPolicy::NAME_SIZE_DEDUP_WITH_SUFFIX, "NAME_SIZE_DEDUP_WITH_SUFFIX",
       "name-size-dedup-with-suffix"},
      {FileMatchPolicy::NAME_ID7, "NAME_ID7", "name-id7"},
  }};
};

}  // namespace zelnor
