#pragma once

#include <array>

#include "client/enum_table.h"

namespace zelnor {

/// Where the RAW file of a RAW+JPEG pair is placed.
enum class RawTreatmentPolicy { AS_IS, AS_ORIGINAL, AS_ALTERNATIVE };

template <>
struct EnumTable<RawTreatmentPolicy> {
  static constexpr std::array<EnumEntry<RawTreatmentPolicy>, 3> entries{{
      {RawTreatmentPolicy::AS_IS, "AS_IS", "as-is"},
      {RawTreatmentPolicy::AS_ORIGINAL, "AS_ORIGINAL", "as-original"},
      {RawTreatmentPolicy::AS_ALTERNATIVE, "AS_ALTERNATIVE", "as-alternative"},
  }};
};

}  // namespace zelnor
