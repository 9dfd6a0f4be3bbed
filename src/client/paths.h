#pragma once

#include <string>
#include <string_view>

namespace zelnor {

/// The path folded lexically: repeated separators and "." steps removed, a
/// step followed by ".." removed with it, no trailing separator; "" and a
/// path that folds to nothing give ".". No home-directory expansion.
std::string normalise_path(std::string_view path);

/// True when normalise_path(path) would give `path` back unchanged.
[[nodiscard]] bool is_normal_path(std::string_view path);

/// Whether the file system holding `folder` takes two names that differ only
/// in letter case for the same name (FAT, exFAT, many NAS shares): a probe
/// file is made in `folder`, or in its nearest parent that exists, and looked
/// up under its other-case name, then removed. False when no probe can be
/// made there (nothing is written then either).
[[nodiscard]] bool folder_ignores_case(const std::string& folder);

}  // namespace zelnor
