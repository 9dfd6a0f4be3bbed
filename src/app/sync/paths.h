#pragma once

#include <string>
#include <string_view>

namespace zelnor {

/// The path folded lexically: repeated separators and "." steps removed, a
/// step followed by ".." removed with it, no trailing separator; "" and a
/// path that folds to nothing give ".". No home-directory expansion.
std::string normalise_path(std::string_view path);

/// `folder` joined with `child`; an absolute `child` replaces `folder`.
std::string join_path(std::string_view folder, std::string_view child);

/// The path with "-<bytes>" inserted before the extension of its last
/// component; a last component without a dot gives the path unchanged.
std::string add_size_to_path(std::string_view path, long long bytes);

}  // namespace zelnor
