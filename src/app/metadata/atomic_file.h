#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace zelnor {

/// Reads the whole file. Throws std::filesystem::filesystem_error when it
/// cannot be opened or read.
std::string read_file_bytes(const std::filesystem::path& path);

/// Replaces the file at `path` with `contents` so that readers see either the
/// old or the new file, never a part of it: the bytes go to "<path>.tmp" in the
/// same folder, are flushed to disk and renamed over `path`. `permissions`
/// (when not `unknown`) are given to the new file. Throws
/// std::filesystem::filesystem_error on failure and then leaves `path` as it was.
void replace_file_atomically(const std::filesystem::path& path, std::string_view contents,
                             std::filesystem::perms permissions = std::filesystem::perms::unknown);

}  // namespace zelnor
