#pragma once

#include <string>
#include <vector>

namespace zelnor {

/// Every spelling of every option ("-d", "--directory", ...), in the order of
/// the help screen.
std::vector<std::string> option_forms();

/// A bash completion script for the program, made from the option table:
/// options, the fixed values of options with choices, folders after the
/// options that name a folder.
std::string bash_completion_script();

}  // namespace zelnor
