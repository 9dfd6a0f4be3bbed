#pragma once

#include <array>

#include "client/enum_table.h"

namespace zelnor {

/// Threshold of the program logger chosen on the command line.
enum class LogLevel { DEBUG, INFO, ERROR };

template <>
struct EnumTable<LogLevel> {
  static constexpr std::array<EnumEntry<LogLevel>, 3> entries{{
      {LogLevel::DEBUG, "DEBUG", "debug"},
      {LogLevel::INFO, "INFO", "info"},
      {LogLevel::ERROR, "ERROR", "error"},
  }};
};

}  // namespace zelnor
