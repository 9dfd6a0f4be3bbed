#pragma once

#include <filesystem>
#include <optional>
#include <vector>

namespace zelnor {

/// Where the program may find its data files (templates/, static/), best first:
/// the share/zelnor directory beside the running executable, the configured
/// install location, then the source tree the program was built from.
std::vector<std::filesystem::path> data_directory_candidates();

/// The first candidate that holds templates/index.html, or nothing.
std::optional<std::filesystem::path> find_data_directory();

}  // namespace zelnor
