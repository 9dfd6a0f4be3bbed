#pragma once

#include <optional>
#include <string>

namespace zelnor {

/// Why no file could be written below the download folder `root`, as the one
/// line a pass ends with: "Could not create folder ROOT: Not a directory" when
/// it is a file, or a folder on its way is one or cannot be written; "Could not
/// write in the download folder ROOT: Permission denied" (or "Read-only file
/// system", ...) when it is a folder that cannot be written. Nothing when files
/// can go there. Creates nothing: a missing folder is made by the first download.
std::optional<std::string> download_folder_problem(const std::string& root);

}  // namespace zelnor
