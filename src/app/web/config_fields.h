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
  std::string name;    // the record's field, as the templates know it
  std::string label;   // what a person reads: "Folder structure"
  std::string option;  // the option that sets it: "--folder-structure"
  std::optional<std::string> value;  // absent when the setting is not set
  friend bool operator==(const ConfigField&, const ConfigField&) = default;
};

/// The fields of the record in declaration order, each value as it was given
/// on the command line or defaulted: choices as the option takes them
/// ("console", "as-is"), lists joined by ", ", flags as "yes"/"no", creation
/// limits as a date and time or "N days", a default that applies when the
/// option is absent (the albums folder) as that default. --help and --version
/// are left out: neither is on while a run shows the page.
std::vector<ConfigField> config_fields(const GlobalConfig& config);
/// As above; `password` and `smtp_password` read HIDDEN_VALUE when set.
std::vector<ConfigField> config_fields(const UserConfig& config);

}  // namespace zelnor
