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

}  // namespace zelnor
