/*
 * Turns either settings record into name and value pairs for the status page, in the order
 * shown_fields yields them; one template serves both overloads.
 */
#include "app/web/config_fields.h"

#include "app/settings/options.h"

namespace zelnor {
namespace {

template <typename Config>
std::vector<ConfigField> fields_of(const Config& config) {
  std::vector<ConfigField> fields;
  for (auto& [name, value] : shown_fields(config)) fields.push_back({name, value});
  return fields;
}

}  // namespace

std::vector<ConfigField> config_fields(const GlobalConfig& config) { return fields_of(config); }

std::vector<ConfigField> config_fields(const UserConfig& config) { return fields_of(config); }

}  // namespace zelnor
