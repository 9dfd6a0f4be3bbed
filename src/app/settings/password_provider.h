/*
 * Pairs each password source with an upper-case and a lower-case text in a table fixed at compile
 * time.
 */
#pragma once

#include <array>

#include "client/enum_table.h"

namespace zelnor {

/// The sources a password can come from.
enum class PasswordProvider { CONSOLE, WEBUI, PARAMETER, KEYRING };

template <>
struct EnumTable<PasswordProvider> {
  // The size is spelled out, so a fifth source needs a larger number here too.
  static constexpr std::array<EnumEntry<PasswordProvider>, 4> entries{{
      {PasswordProvider::CONSOLE, "CONSOLE", "console"},
      {PasswordProvider::WEBUI, "WEBUI", "webui"},
      {PasswordProvider::PARAMETER, "PARAMETER", "parameter"},
      {PasswordProvider::KEYRING, "KEYRING", "keyring"},
  }};
};

}  // namespace zelnor
