#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "client/datetime.h"

namespace zelnor {

/// Fills a folder template with an asset's creation date, the template's
/// only argument. "{}" and "{0}" give the date's default text form,
/// "{:%Y/%m}" or "{0:%B}" format it strftime-style, "{{" and "}}" are literal
/// braces; other text is kept as it is. Fields without an index are numbered
/// from 0, so a second one asks for an argument that does not exist.
/// Nothing when the template is malformed or asks for anything else.
std::optional<std::string> format_folder_template(std::string_view folder_template,
                                                  const DateTime& date);

/// The template to store: "none" for any spelling of none, else the value
/// unchanged when it formats the current local time. Throws
/// functional::ValueError "Format {value} specified in --folder-structure is incorrect".
std::string validate_folder_structure(const std::string& folder_structure);

}  // namespace zelnor
