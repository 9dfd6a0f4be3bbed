#pragma once

#include <string>
#include <string_view>

#include "client/paths.h"  // normalise_path, which the client needs too

namespace zelnor {

/// `folder` joined with `child`; an absolute `child` replaces `folder`.
std::string join_path(std::string_view folder, std::string_view child);

/// The path with "-<bytes>" inserted before the extension of its last
/// component; a last component without a dot gives the path unchanged.
std::string add_size_to_path(std::string_view path, long long bytes);

}  // namespace zelnor
