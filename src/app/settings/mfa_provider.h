/*
 * Pairs each MFAProvider member with its name and its option text, which must match the
 * --mfa-provider choices in options.cc.
 */
#pragma once

#include <array>

#include "client/enum_table.h"

namespace zelnor {

/// Where verification codes come from.
enum class MFAProvider { CONSOLE, WEBUI };

template <>
struct EnumTable<MFAProvider> {
  static constexpr std::array<EnumEntry<MFAProvider>, 2> entries{{
      {MFAProvider::CONSOLE, "CONSOLE", "console"},
      {MFAProvider::WEBUI, "WEBUI", "webui"},
  }};
};

}  // namespace zelnor
