#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/settings/options.h"  // HIDDEN_VALUE
#include "app/settings/config.h"

namespace zelnor {

/// One setting as the status page shows it.
struct ConfigField {
  std::string name;
  std::optional<std::string> value;  // absent when the setting is not set
  friend bool operator==(const ConfigField&, const ConfigField&) = default;
};

/// The fields of the record in declaration order, each value as text: enumeration
/// members by their text form, sequences joined by ", ", flags as "true"/"false",
/// creation limits as a date and time or "N days". The option table says which
/// fields there are and how each is shown.
std::vector<ConfigField> config_fields(const GlobalConfig& config);
/// As above; `password` and `smtp_password` read HIDDEN_VALUE when set.
std::vector<ConfigField> config_fields(const UserConfig& config);

}  // namespace zelnor
